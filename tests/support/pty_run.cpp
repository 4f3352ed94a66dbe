#include "pty_run.h"
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace kestam::testing {

namespace {

using Clock = std::chrono::steady_clock;

int statusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Pty::Pty() {
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0)
    throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  ::close(master_);
  ::close(slave_);
}

termios Pty::settings() const {
  termios now{};
  if (::tcgetattr(slave_, &now) != 0) throw std::runtime_error("tcgetattr failed");
  return now;
}

bool Pty::readUntil(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done(output_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char bytes[4096];
    const ssize_t got = ::read(master_, bytes, sizeof bytes);
    if (got > 0) output_.append(bytes, static_cast<size_t>(got));
    else if (got < 0 && errno != EINTR && errno != EAGAIN) return done(output_);
  }
  return true;
}

void Pty::drain(std::chrono::milliseconds quiet) {
  for (;;) {
    const size_t before = output_.size();
    readUntil([before](const std::string& out) { return out.size() > before; }, quiet);
    if (output_.size() == before) return;
  }
}

void Pty::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t put = ::write(master_, keys.data(), keys.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("typing on the pty failed");
    }
    keys.remove_prefix(static_cast<size_t>(put));
  }
}

PtyRun::PtyRun(Pty& pty, const std::string& dir, const PtyRunOptions& options) : pty_(pty) {
  // Everything the child needs is made before fork.
  const char* const stdinPath = options.stdinPath.empty() ? nullptr : options.stdinPath.c_str();
  const char* const stdoutPath =
      options.stdoutPath.empty() ? nullptr : options.stdoutPath.c_str();
  const int slave = pty.slave();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Undo what the test runner may have set up for itself.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGHUP, SIGPIPE})
      ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) _exit(120);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
    if (stdinPath != nullptr) {
      const int in = ::open(stdinPath, O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0) _exit(121);
    }
    if (stdoutPath != nullptr) {
      const int out = ::open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0) _exit(122);
    }
    if (::chdir(dir.c_str()) != 0) _exit(126);
    execKestam(kestamBinaryFor());
  }
}

PtyRun::~PtyRun() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool PtyRun::running() {
  if (status_ >= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return true;
  status_ = statusOf(status);
  return false;
}

int PtyRun::waitForExit(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= end) return -1;
    pty_.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(20));
  }
  pty_.drain();
  return status_;
}

bool PtyRun::waitForKeyWait(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while ((pty_.settings().c_lflag & ICANON) != 0) {
    if (!running() || Clock::now() >= end) return false;
    pty_.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestam::testing
