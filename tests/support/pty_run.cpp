// SPDX-License-Identifier: MIT
#include "pty_run.h"
#include "platform/posix_fd.h"
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestam::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Pty::Pty() {
  winsize size{};
  // A new terminal would otherwise report 0 rows and 0 columns, so the size is fixed at 80 by 25
  // for every run.
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
    throw std::runtime_error("openpty failed");
  master_.reset(master);
  slave_.reset(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
}

termios Pty::settings() const {
  termios now{};
  if (::tcgetattr(slave_.get(), &now) != 0) throw std::runtime_error("tcgetattr failed");
  return now;
}

// The condition is asked before any reading, so text collected earlier counts, and one that
// already holds succeeds even with a zero timeout. A condition that never holds makes this a plain
// "keep the terminal read for this long", which is how waitForExit and waitFor use it.
bool Pty::readUntil(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done(output_)) {
    // Cut down to whole milliseconds: with 0.9 ms to go this is 0, and the wait ends.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{master_.get(), POLLIN, 0};
    // A timeout (0) and an interrupted poll (-1) both go back to the top, where the time left is
    // worked out anew, so interruptions do not stretch the wait.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char bytes[4096];
    const ssize_t got = ::read(master_.get(), bytes, sizeof bytes);
    if (got > 0)
      output_.append(bytes, static_cast<size_t>(got));
    else if (got < 0 && errno != EINTR && errno != EAGAIN)
      return done(output_);
  }
  return true;
}

void Pty::drain() {
  // The line discipline hands output to the master later, in order: what
  // comes before the mark has come once the mark has.
  constexpr std::string_view kMark = "<kestam test: drained>";
  // The search starts where the earlier text ended. With 100 bytes already read and 40 still
  // pending, from is 100 and the mark turns up at 140; the same words in older output cannot
  // match.
  const std::size_t from = output_.size();
  // The mark holds no line end, so a terminal that puts a CR before every LF still passes it on
  // unchanged and the search can match it byte for byte.
  if (::write(slave_.get(), kMark.data(), kMark.size()) != static_cast<ssize_t>(kMark.size()))
    throw std::runtime_error("writing the drain mark failed");
  const auto marked = [from, kMark](const std::string& out) {
    return out.find(kMark, from) != std::string::npos;
  };
  // A guard, generous for sanitizers on a small machine; not a measure.
  if (!readUntil(marked, std::chrono::seconds(60)))
    throw std::runtime_error("the drain mark never came");
  output_.erase(output_.find(kMark, from), kMark.size());
}

// A write may take only some of the keys, so the accepted part is dropped and the rest sent again.
// The bytes pass the line discipline as input: the slave's settings decide whether they are
// echoed, held until a line end or, like Ctrl-C, turned into a signal.
void Pty::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t put =
        posix::retryOnInterrupt([&] { return ::write(master_.get(), keys.data(), keys.size()); });
    if (put < 0) throw std::runtime_error("typing on the pty failed");
    keys.remove_prefix(static_cast<size_t>(put));
  }
}

namespace {

// What the process that becomes kestam needs, made before fork: after it,
// only async-signal-safe calls.
struct ChildPlan {
  // The pointers are borrowed from the arguments of PtyRun's constructor. The child may use them
  // because fork copies the memory they point into.
  const char* binary;
  // Null in any of the three paths leaves that descriptor on the terminal.
  const char* stdinPath;
  const char* stdoutPath;
  const char* stderrPath;
  const char* dir;
  int slave;
  const int* ignored;
  size_t ignoredCount;
  const int* closed;
  size_t closedCount;
  rlim_t stackLimit;
};

// Signal dispositions and mask as a shell hands them to a command, not as
// the test runner may have set them for itself.
void resetSignals(const ChildPlan& plan) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  // The numbers are not picked out: the system refuses a change for SIGKILL and SIGSTOP, and the
  // loop simply goes on.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  // This must follow the reset to defaults, which would undo it. Ignored signals stay ignored
  // across exec, so the program starts with them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (size_t i = 0; i < plan.ignoredCount; ++i) ::sigaction(plan.ignored[i], &ignore, nullptr);
  // The mask survives exec as well; a signal the test runner had blocked would otherwise stay
  // pending in the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void leadSessionOn(int slave) {
  // Only a session leader can take a controlling terminal, so setsid comes first. The failing
  // setup steps leave with different statuses, 120 here and 121 for standard input, so that
  // waitForExit shows where a start broke off.
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) _exit(120);
}

[[noreturn]] void becomeKestam(const ChildPlan& plan) {
  // The copies made by dup2 do not carry close-on-exec, so they outlive the exec while the
  // original slave descriptor does not.
  for (int fd = 0; fd <= 2; ++fd) ::dup2(plan.slave, fd);
  if (plan.stdinPath != nullptr) {
    // The redirections are opened before the chdir below, so a relative path counts from the
    // test's directory, not from plan.dir.
    const int in = ::open(plan.stdinPath, O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) _exit(121);
  }
  if (plan.stdoutPath != nullptr) {
    const int out = ::open(plan.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0) _exit(122);
  }
  if (plan.stderrPath != nullptr) {
    // Without O_CREAT the target must exist already. On a FIFO this open sleeps until someone
    // opens the other end for reading.
    const int err = ::open(plan.stderrPath, O_WRONLY);
    if (err < 0 || ::dup2(err, 2) < 0) _exit(119);
  }
  // Closing comes after the redirections, which would otherwise fill the gaps again.
  for (size_t i = 0; i < plan.closedCount; ++i) ::close(plan.closed[i]);
  // SIGABRT and SIGXCPU dump core by default; the tests want no core files.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (plan.stackLimit != 0) {
    // The hard limit is lowered too, so an unprivileged program cannot raise its stack limit back.
    const rlimit stack{plan.stackLimit, plan.stackLimit};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0) _exit(118);
  }
  if (::chdir(plan.dir) != 0) _exit(126);
  execKestam(plan.binary);
}

// The stand-in shell of a background run: it leads the session, keeps the
// foreground, and mirrors the run.
[[noreturn]] void runInBackground(const ChildPlan& plan, int pidPipe) {
  // Taking the terminal puts the shell's own process group in the foreground. The run, moved to
  // another group after the fork, is thereby in the background.
  leadSessionOn(plan.slave);
  const pid_t run = ::fork();
  if (run < 0) _exit(123);
  if (run == 0) {
    ::setpgid(0, 0);
    becomeKestam(plan);
  }
  ::setpgid(run, run);  // before the pid is handed on, whoever runs first
  // So few bytes go through a pipe in one piece, so the reader gets the whole pid or none of it.
  if (::write(pidPipe, &run, sizeof run) != sizeof run) _exit(124);
  for (;;) {
    int status = 0;
    // WUNTRACED makes a stop of the run wake the shell too, not only its end.
    if (::waitpid(run, &status, WUNTRACED) != run) _exit(125);
    // The shell stops itself so that PtyRun, which can wait only for the shell, sees the stop.
    // After a SIGCONT the loop waits for the run again.
    if (WIFSTOPPED(status))
      ::raise(SIGSTOP);
    else
      _exit(exitStatusFrom(status));
  }
}

}  // namespace

PtyRun::PtyRun(Pty& pty, const std::string& dir, const PtyRunOptions& options) : pty_(pty) {
  const ChildPlan plan{kestamBinaryFor(),
                       options.stdinPath.empty() ? nullptr : options.stdinPath.c_str(),
                       options.stdoutPath.empty() ? nullptr : options.stdoutPath.c_str(),
                       options.stderrPath.empty() ? nullptr : options.stderrPath.c_str(),
                       dir.c_str(),
                       pty.slave(),
                       options.ignoredSignals.data(),
                       options.ignoredSignals.size(),
                       options.closedDescriptors.data(),
                       options.closedDescriptors.size(),
                       options.stackLimit};
  int pidPipe[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the program that the run becomes.
  if (options.background && ::pipe2(pidPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  // Nothing in this branch returns: each path ends in an exec or an _exit, so the child never runs
  // on into the test.
  if (child_ == 0) {
    resetSignals(plan);
    if (options.background) runInBackground(plan, pidPipe[1]);
    leadSessionOn(plan.slave);
    becomeKestam(plan);
  }
  // In the foreground both pids are the same. In the background pid_ is replaced below, and the
  // destructor tells by the difference that a shell stands between.
  pid_ = child_;
  if (options.background) {
    ::close(pidPipe[1]);
    // The parent's write end is closed by now, so a shell that dies before writing gives an end of
    // file, and the size check throws instead of the read waiting forever.
    const ssize_t got = ::read(pidPipe[0], &pid_, sizeof pid_);
    ::close(pidPipe[0]);
    if (got != sizeof pid_) throw std::runtime_error("the stand-in shell gave no pid");
  }
}

PtyRun::~PtyRun() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // A stopped shell must go on to see its child end.
    if (child_ != pid_) ::kill(child_, SIGCONT);
    // In the background only the run was killed; the shell sees that, exits with 137 (128 + 9) and
    // is reaped here.
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
}

bool PtyRun::running() {
  // Once the child is reaped its pid may be given to another process, so the stored status answers
  // from then on.
  if (status_ >= 0) return false;
  int status = 0;
  // Takes every change of state that is waiting, so stopped_ shows the latest one. WNOHANG gives 0
  // when there is none, which ends the loop.
  while (::waitpid(child_, &status, WNOHANG | WUNTRACED | WCONTINUED) == child_) {
    if (WIFSTOPPED(status)) {
      stopped_ = true;
    } else if (WIFCONTINUED(status)) {
      stopped_ = false;
    } else {
      status_ = exitStatusFrom(status);
      return false;
    }
  }
  return true;
}

// The call to running() must come first, since it brings stopped_ up to date.
bool PtyRun::stopped() { return running() && stopped_; }

int PtyRun::waitForExit(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= end) return -1;
    // Reading on between the checks is needed: a run that fills the terminal's buffer would block
    // in its write and never end.
    pty_.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(20));
  }
  // The child is reaped by now, which drain needs for its mark to come last.
  pty_.drain();
  return status_;
}

bool PtyRun::waitFor(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  // Asked before running(), so a condition that holds counts even if the run has just ended.
  while (!holds()) {
    if (!running() || Clock::now() >= end) return false;
    pty_.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(10));
  }
  return true;
}

bool PtyRun::waitForKeyWait(std::chrono::milliseconds timeout) {
  // A new terminal starts with ICANON set, so a cleared bit means that the run has changed the
  // settings.
  return waitFor([this] { return (pty_.settings().c_lflag & ICANON) == 0; }, timeout);
}

namespace {

// /proc/PID/syscall names the call a process sleeps in, and its first
// argument; it says "running" while the process runs.
bool sleepsIn(pid_t pid, long* number, long* firstArgument) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  // The number is decimal, the argument hexadecimal: on x86-64 "0 0x3 ..." gives 0 and 3. The word
  // "running" fails to parse and may leave 0 in *number, so callers must look at the result before
  // the values.
  return static_cast<bool>(in >> *number >> std::hex >> *firstArgument);
}

// The number that file shows for a process of the target asleep in
// read(): SYS_read, or under an emulator the host's number of the read it
// makes for its program. Found once, from a child asleep in reading a pipe
// on a descriptor of its own.
long blockedReadNumber() {
  // If the search throws, the static stays unset and the next call tries again.
  static const long number = [] {
    constexpr int kDescriptor = 987;
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0 || ::dup2(ends[0], kDescriptor) != kDescriptor)
      throw std::runtime_error("no pipe for the read to sleep in");
    const pid_t reader = ::fork();
    if (reader < 0) throw std::runtime_error("fork failed");
    if (reader == 0) {
      char byte;
      // This read cannot finish: nobody writes, and the child holds a write end itself, so no end
      // of file comes either. The SIGKILL below ends it.
      _exit(::read(kDescriptor, &byte, 1) == 1 ? 0 : 1);
    }
    ::close(kDescriptor);
    ::close(ends[0]);
    long found = -1;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (found < 0 && Clock::now() < end) {
      long call = -1, descriptor = -1;
      // A process asleep outside a system call shows -1, hence the check for call >= 0. The
      // descriptor (987, shown as 0x3db) tells this read from another call that the child may
      // sleep in first.
      if (sleepsIn(reader, &call, &descriptor) && call >= 0 && descriptor == kDescriptor)
        found = call;
      else
        ::usleep(1000);
    }
    ::close(ends[1]);
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    if (found < 0) throw std::runtime_error("no child was seen asleep in read()");
    return found;
  }();
  return number;
}

}  // namespace

bool PtyRun::waitForBlockedRead(std::chrono::milliseconds timeout) {
  // Worked out before waitFor starts its clock, so the first search does not use up the timeout.
  const long read = blockedReadNumber();
  return waitFor(
      [&] {
        long number = -1, descriptor = -1;
        return sleepsIn(pid_, &number, &descriptor) && number == read;
      },
      timeout);
}

bool PtyRun::waitForOpenFile(const std::string& name, std::chrono::milliseconds timeout) {
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid_) + "/fd";
  return waitFor(
      [&] {
        std::error_code error;
        // If the directory cannot be listed, the loop has no entries and the condition is asked
        // again later.
        for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
          const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
          // The size check guards the unsigned subtraction. For "log.txt" and "/tmp/a/log.txt" the
          // 7 characters from position 14 - 7 = 7 are compared; "/tmp/a/mylog.txt" matches as
          // well.
          if (!error && target.size() >= name.size() &&
              target.compare(target.size() - name.size(), name.size(), name) == 0)
            return true;
        }
        return false;
      },
      timeout);
}

bool PtyRun::waitForStop(std::chrono::milliseconds timeout) {
  return waitFor([this] { return stopped(); }, timeout);
}

}  // namespace kestam::testing
