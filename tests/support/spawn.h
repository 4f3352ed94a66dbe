// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestam::testing {

/// The uid that unprivileged runs use.
inline constexpr int kNobody = 65534;

/// A pattern for mkdtemp or mkstemp: "kestam-<tree>-<what>-XXXXXX" in the
/// temporary directory (TMPDIR, else /tmp), or in `base`. <tree> names this
/// build tree, so that what a test cut short leaves in the temporary
/// directory is removed once the CTest run is over
/// (tests/remove_leftovers.cmake).
std::string temporaryPattern(std::string_view what, const std::string& base = {});

/// Whether this process may act as another user: it runs as root.
bool canSwitchUser();

/// Skips the current test unless canSwitchUser(). For a test that acts as
/// kNobody, or plants files as another user; an ordinary user can do
/// neither. An argument, if given, says more of why.
#define KESTAM_SKIP_UNLESS_ROOT(...)             \
  if (::kestam::testing::canSwitchUser()) {      \
  } else                                         \
    GTEST_SKIP() << "needs root, to act as uid " \
                 << ::kestam::testing::kNobody __VA_OPT__(<< ": " << __VA_ARGS__)

/// Whether the programs under test run through an emulator (qemu-user in a
/// cross build) rather than on this machine's own processor.
bool underEmulator();

/// Whether the tests, and so the programs they start, are built with
/// AddressSanitizer, which handles SIGSEGV and needs its address space.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

/// Skips the current test under an emulator, which cannot give what the
/// test needs; the argument says what and why. Such a test carries a
/// label in tests/CMakeLists.txt.
#define KESTAM_SKIP_UNDER_EMULATOR(why)      \
  if (!::kestam::testing::underEmulator()) { \
  } else                                     \
    GTEST_SKIP() << "under qemu-user: " << why

/// The command that runs `program` of the target: the emulator's words
/// first in a cross build.
std::vector<std::string> targetCommand(const std::string& program);

/// Lines the emulator itself writes when its program ends by a signal that
/// dumps core ("qemu: uncaught target signal ..."), taken out of `text`;
/// `text` as it is in a native build.
std::string withoutEmulatorNotes(std::string text);

/// In a forked child: execv(program, argv), where program is one of the
/// target's, through the emulator in a cross build. Returns only if the
/// program cannot be run.
void execTarget(const char* program, char* const argv[]);

/// Where the PATH finds the program `name`, as a shell would, or "" when
/// it finds none: the optional tools the tests use (strace, setfacl, GNU
/// time) are looked for there, so that a tool hidden from the PATH is
/// missing to the tests too.
std::string onPath(const std::string& name);

/// A program of this machine, whose copies ImageRunner runs.
inline constexpr const char* kProgramImage = "/bin/sleep";

/// A copy of kProgramImage made at `image`, of mode 0755, and run from
/// there until the object goes: a file the kernel runs, which it then lets
/// no one write (ETXTBSY), and which this process's user owns. The kernel
/// runs it itself, also when the tests run under an emulator.
class ImageRunner {
 public:
  explicit ImageRunner(const std::string& image);
  ~ImageRunner();
  ImageRunner(const ImageRunner&) = delete;
  ImageRunner& operator=(const ImageRunner&) = delete;

  /// Waits until the child runs the image, not the test program any more.
  bool running() const;

 private:
  std::string image_;
  pid_t pid_ = -1;
};

/// A forked child of this process, killed (SIGKILL) and waited for when
/// the object goes; none for -1.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid = -1) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_;
};

/// Drops every supplementary group and takes `uid` as uid and gid;
/// false if any step is refused.
bool becomeUser(int uid);

/// The exit status in a status from waitpid, or 128 + the number of the
/// signal that ended the process.
int exitStatusFrom(int waitStatus);

/// Waits for `child` to end and gives exitStatusFrom its status; -1 if
/// it cannot be waited for.
int exitStatusOf(pid_t child);

/// What exitStatusOf gives for a child that did not end within its guard.
inline constexpr int kHung = -2;

/// As exitStatusOf(child), but a child still running after `guard` is
/// killed (SIGKILL) and gives kHung: a guard against hangs, generous, not a
/// measure of time.
int exitStatusOf(pid_t child, std::chrono::seconds guard);

/// Whether /proc shows which system call a task is in.
bool showsSystemCalls();

/// Runs `body` in a forked child and gives its exit status: what `body`
/// returns (0 to 125), 126 if it throws, or 128 + the number of the
/// signal that ended it.
int statusInChild(const std::function<int()>& body);

/// Runs `action` in a forked child that has become `uid` by becomeUser;
/// true when the user could be taken and `action` returned true. For
/// planting files as another user, which needs canSwitchUser().
bool succeedsAsUser(int uid, const std::function<bool()>& action);

/// A path of the built kestam that `asUser` can run, or this process's
/// user for -1. Another user gets a copy in a directory of mode 0755 in the
/// temporary directory, since the build tree may lie where only its owner
/// can reach; the copy is made once, on first use, and removed when this
/// process exits. Call it before fork.
const char* kestamBinaryFor(int asUser = -1);

/// In a forked child: becomes `asUser` unless it is -1 and runs `binary`,
/// from kestamBinaryFor(asUser), with no arguments. Exits 125 if the user
/// cannot be taken and 127 if the binary does not run.
[[noreturn]] void execKestam(const char* binary, int asUser = -1);

/// In a forked child, as a job started from cron: standard input from
/// /dev/null, standard output and error to `out` and `err` (/dev/null for
/// -1), no controlling terminal, `dir` the working directory. Exits 126 if
/// `dir` cannot be entered.
void detachInto(const char* dir, int out = -1, int err = -1);

/// In a forked child: detachInto(dir, out, err), then execKestam(binary,
/// asUser).
[[noreturn]] void execKestamIn(const char* dir, const char* binary, int asUser = -1, int out = -1,
                               int err = -1);

}  // namespace kestam::testing
