// SPDX-License-Identifier: MIT
#include "spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix_fd.h"
#include "target_emulator.h"

namespace kestam::testing {

namespace {

namespace fs = std::filesystem;

/// The copy of the binary for other users, removed by the process that
/// made it; a forked child that exits normally leaves it alone.
class SharedCopy {
 public:
  // The pid is kept because forked children inherit this object and would run its destructor too.
  SharedCopy() : owner_(::getpid()) {
    std::string pattern = temporaryPattern("bin");
    // mkdtemp writes the chosen name over the X's in place, so the pattern is a string that can be
    // changed.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    // mkdtemp gives the directory to its owner alone (0700). Other users need 0755 on it and on
    // the binary to reach and run the copy.
    constexpr auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(directory_, open);
    path_ = (directory_ / "kestam").string();
    fs::copy_file(KESTAM_BINARY, path_);
    fs::permissions(path_, open);
  }
  ~SharedCopy() {
    if (::getpid() != owner_) return;
    // The form with an error code is used because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
  SharedCopy(const SharedCopy&) = delete;
  SharedCopy& operator=(const SharedCopy&) = delete;

  const char* path() const { return path_.c_str(); }

 private:
  pid_t owner_;
  fs::path directory_;
  std::string path_;
};

}  // namespace

std::string temporaryPattern(std::string_view what, const std::string& base) {
  const fs::path in = base.empty() ? fs::temp_directory_path() : fs::path(base);
  // The six X's must stay at the end, where mkdtemp replaces them. The tree name is joined at
  // compile time, so the macro has to be a string literal.
  return (in / ("kestam-" KESTAM_TEST_TREE "-" + std::string(what) + "-XXXXXX")).string();
}

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin:/bin" : path;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry in PATH means the current directory: "/usr/bin::/bin" tries /usr/bin, then
    // ".", then /bin.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    std::error_code ignored;
    // Directories can pass the X_OK check as well, so only regular files are considered.
    if (std::filesystem::is_regular_file(candidate, ignored) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    // No colon left means that this was the last entry; an empty string tells the caller that
    // nothing was found.
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// The emulator's words end with a null, so a null in first place means that programs run directly.
bool underEmulator() { return kTargetEmulator[0] != nullptr; }

// Returns only when the program could not be started; after fork the caller must then leave with
// _exit, as execKestam does.
void execTarget(const char* program, char* const argv[]) {
  if (!underEmulator()) {
    ::execv(program, argv);
    return;
  }
  // Built on the stack: after fork, no allocation. qemu's -0 hands the
  // program the argv[0] it would have had.
  constexpr size_t kMost = 64;
  const char* args[kMost];
  size_t n = 0;
  // The result is the emulator's words, "-0", argv[0], the program's path, then argv[1] onwards.
  for (const char* const* arg = kTargetEmulator; *arg != nullptr; ++arg) args[n++] = *arg;
  args[n++] = "-0";
  args[n++] = argv[0];
  args[n++] = program;
  for (char* const* arg = argv + 1; *arg != nullptr; ++arg) {
    // One place is kept for the closing null: at n = 63 with an argument still to add, this gives
    // up and the caller sees a failed exec.
    if (n + 1 == kMost) return;
    args[n++] = *arg;
  }
  args[n] = nullptr;
  ::execv(args[0], const_cast<char* const*>(args));
}

std::vector<std::string> targetCommand(const std::string& program) {
  std::vector<std::string> command;
  for (const char* const* word = kTargetEmulator; *word != nullptr; ++word)
    command.emplace_back(*word);
  command.push_back(program);
  return command;
}

std::string withoutEmulatorNotes(std::string text) {
  if (!underEmulator()) return text;
  constexpr std::string_view kNote = "qemu: uncaught target signal ";
  // The search goes on from the same position, because the text behind an erased note has moved up
  // to it.
  for (size_t at = text.find(kNote); at != std::string::npos; at = text.find(kNote, at)) {
    const size_t end = text.find('\n', at);
    // Takes the line end along, so "a", a note and "b" on three lines become "a" and "b" on two. A
    // note without a line end goes up to the end of the text.
    text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return text;
}

ImageRunner::ImageRunner(const std::string& image) : image_(image) {
  fs::copy_file(kProgramImage, image_);
  fs::permissions(image_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The constructor does not wait for the exec; running() does that.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::execl(image_.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
}

ImageRunner::~ImageRunner() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ImageRunner::running() const {
  std::error_code error;
  // Until the exec is done, the link names the test's own program, so it is asked again every 10
  // ms, up to 500 times or about 5 seconds.
  for (int tries = 0; tries < 500; ++tries) {
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    if (!error && fs::equivalent(exe, image_, error)) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

bool canSwitchUser() { return ::geteuid() == 0; }

bool becomeUser(int uid) {
  // The user id must change last, since without root's rights the groups could no longer be
  // changed.
  return ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(uid)) == 0 &&
         ::setuid(static_cast<uid_t>(uid)) == 0;
}

int exitStatusFrom(int waitStatus) {
  // Meant for a child that has ended, not one that is stopped. An exit with 3 gives 3, an end by
  // SIGKILL 128 + 9 = 137.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

ChildProcess::~ChildProcess() {
  // kill takes 0 and negative numbers as whole groups of processes, so no such pid may reach it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  exitStatusOf(pid_);
}

int exitStatusOf(pid_t child) {
  int status = 0;
  if (posix::retryOnInterrupt([&] { return ::waitpid(child, &status, 0); }) != child) return -1;
  return exitStatusFrom(status);
}

int exitStatusOf(pid_t child, std::chrono::seconds guard) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + guard;
  // A pidfd becomes readable when the child ends; without one (an old
  // kernel), the child is asked for now and then.
  const posix::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  // The child is asked before the time is checked, so one that has already ended gives its status
  // even when the guard is used up.
  for (;;) {
    int status = 0;
    const pid_t got = posix::retryOnInterrupt([&] { return ::waitpid(child, &status, WNOHANG); });
    if (got == child) return exitStatusFrom(status);
    if (got < 0) return -1;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    if (ended.valid()) {
      pollfd wanted{ended.get(), POLLIN, 0};
      // The cast cuts 0.4 ms down to 0, which would make poll return at once and the loop spin;
      // the extra millisecond prevents that.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms;
      ::poll(&wanted, 1, static_cast<int>(wait.count()));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::kill(child, SIGKILL);
  // Reaps the killed child, so no zombie is left; its status is dropped in favour of kHung.
  exitStatusOf(child);
  return kHung;
}

bool showsSystemCalls() {
  std::ifstream in("/proc/self/syscall");
  std::string first;
  // A word must really be read, since a file that opens may still refuse the reading.
  return static_cast<bool>(in >> first);
}

int statusInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Stays 126 if the body throws; no exception gets past the child into the test's own code.
    int status = 126;
    try {
      status = body();
    } catch (...) {
    }
    // Skips the exit handlers and static destructors inherited from the test, and does not write
    // out its buffered output a second time.
    _exit(status);
  }
  return exitStatusOf(child);
}

bool succeedsAsUser(int uid, const std::function<bool()>& action) {
  // The switch cannot be taken back, so it is made in a child. A throw (126) or a fatal signal
  // (128 and up) counts as failure too.
  return statusInChild([&] { return becomeUser(uid) && action() ? 0 : 1; }) == 0;
}

const char* kestamBinaryFor(int asUser) {
  if (asUser < 0) return KESTAM_BINARY;
  // Made on the first call that names a user, and shared by later ones. That call copies files and
  // allocates, so it belongs before a fork.
  static const SharedCopy copy;
  return copy.path();
}

void execKestam(const char* binary, int asUser) {
  if (asUser >= 0 && !becomeUser(asUser)) _exit(125);
  char name[] = "kestam";
  char* const argv[] = {name, nullptr};
  execTarget(binary, argv);
  _exit(127);
}

void detachInto(const char* dir, int out, int err) {
  // Opened once for all three descriptors; a negative out or err means /dev/null.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(err >= 0 ? err : null, 2);
  ::setsid();
  if (::chdir(dir) != 0) _exit(126);
}

void execKestamIn(const char* dir, const char* binary, int asUser, int out, int err) {
  // The directory is entered before the user changes, so the new user's rights do not decide
  // whether it can be.
  detachInto(dir, out, err);
  execKestam(binary, asUser);
}

}  // namespace kestam::testing
