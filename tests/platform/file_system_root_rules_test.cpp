// SPDX-License-Identifier: MIT
// Root's rules where what they ask of the system fails or changes under
// them: the working directory whose path cannot be had, lies outside the
// process's root or no longer leads to it, and a directory whose ACL
// cannot be read. Failures are staged through the system-call seam, and
// the working directory is removed for real under a run of the binary.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "file_layer_probes.h"
#include "host_dir.h"
#include "platform/errno_faults.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "report_text.h"
#include "spawn.h"
#include "system_call_hook.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using posix::SystemCall;
using testing::HostDir;
using testing::kNobody;
using testing::SystemCallHook;
using enum FileFault;

// A guard, not a figure: how many calls a test lets fail before it lets
// one through, so that a walk that kept asking grows its buffer to 1 MiB at
// most instead of taking all memory.
constexpr int kFailuresLetThrough = 8;

/// Limits this process's memory to 1 GiB, a guard for the machine against
/// a walk that would not stop asking for the path; none for a sanitizer's
/// or an emulator's run, which need their address space. False if the
/// limit cannot be set.
bool guardMemory() {
  if (testing::kAddressSanitized || testing::underEmulator()) return true;
  const rlimit memory{rlim_t{1} << 30, rlim_t{1} << 30};
  return ::setrlimit(RLIMIT_AS, &memory) == 0;
}

// A root run's working directory is walked by its own path, which getcwd
// gives: when getcwd keeps failing (the directory was removed, or a
// directory above it may not be read), the run stops with that failure at
// the first call. Only a buffer too small for the path is tried again.
TEST(RootsWorkingDirectory, AGetcwdThatKeepsFailingStopsTheRunAtOnce) {
  HostDir host;
  const testing::WorkingDirectory inHost(host.path());
  for (const int error : {ENOENT, EACCES, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    PosixFileSystem files(Trust::rootOnly);
    int calls = 0;
    const SystemCallHook hook([&](SystemCall call) {
      if (call != SystemCall::getcwd) return 0;
      return ++calls <= kFailuresLetThrough ? error : 0;
    });
    const auto failure = testing::failureOf([&] { files.locate("KESTAM.CFG"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fault, faultForErrno(error, FileOperation::openOrCreate, false));
    EXPECT_EQ(failure->reason, std::strerror(error));
    EXPECT_EQ(calls, 1);
  }
}

// The same for real, end to end: a run started in a directory that was
// removed meanwhile, as root and as another user, says the settings are
// not found and ends with status 1, under guardMemory().
TEST(RootsWorkingDirectory, ARemovedWorkingDirectoryEndsTheRunWithFileNotFound) {
  for (const int user : {-1, kNobody}) {
    if (user >= 0 && !testing::canSwitchUser()) continue;
    SCOPED_TRACE(user < 0 ? "as this user" : "as nobody");
    HostDir host;
    const std::string gone = host / "GONE";
    fs::create_directory(gone);
    const char* binary = testing::kestamBinaryFor(user);
    const posix::Fd out = testing::unlinkedTemporaryFile();
    const posix::Fd err = testing::unlinkedTemporaryFile();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::detachInto(gone.c_str(), out.get(), err.get());
      if (::rmdir(gone.c_str()) != 0) _exit(124);
      if (!guardMemory()) _exit(123);
      testing::execKestam(binary, user);
    }
    const int status = testing::exitStatusOf(child, std::chrono::minutes(2));
    const std::string output = testing::readFromStart(out.get());
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(testing::isBannerAndReport(output, "File not found")) << output;
    EXPECT_EQ(testing::readFromStart(err.get()),
              std::string("kestam: KESTAM.CFG: ") + std::strerror(ENOENT) + "\n");
  }
}

// A working directory outside the process's root (a chroot made after the
// run's directory was entered) has no path from "/": root does not trust
// it. The kernel names such a path "(unreachable)/...", which the C
// library turns into ENOENT, as if the directory had gone; the rule's own
// refusal is there for a C library that does not.
TEST(RootsWorkingDirectory, OneOutsideTheProcesssRootIsRefused) {
  KESTAM_SKIP_UNLESS_ROOT("to change the process's root");
  HostDir host;
  fs::create_directory(host / "ROOT");
  host.write("KESTAM.CFG", "Outside\r\n\r\n\r\nPROTOCOL\r\n");
  const auto failure = testing::failureInChild(
      [&] {
        return guardMemory() && ::chdir(host.path().c_str()) == 0 &&
               ::chroot((host / "ROOT").c_str()) == 0;
      },
      [] {
        PosixFileSystem files(Trust::rootOnly);
        files.locate("KESTAM.CFG");
      });
  ASSERT_TRUE(failure) << "trusted";
  if (failure->fault == accessDenied) {
    EXPECT_EQ(failure->reason,
              "the working directory lies outside this process's root, so root does not trust it");
  } else {
    EXPECT_EQ(failure->fault, pathNotFound);
    EXPECT_EQ(failure->reason, std::strerror(ENOENT));
  }
}

// The path getcwd gave is walked from "/", and must lead to the very
// directory the run holds: one moved away while its path is walked, and
// another put at its name, is refused.
TEST(RootsWorkingDirectory, APathThatNoLongerLeadsToItIsRefused) {
  KESTAM_SKIP_UNLESS_ROOT("root's rule needs directories of root's");
  HostDir host;
  const std::string shown = fs::canonical(host.path()).string() + "/CWD";
  fs::create_directory(host / "CWD");
  const testing::WorkingDirectory inCwd(host / "CWD");
  PosixFileSystem files(Trust::rootOnly);
  bool asked = false, swapped = false;
  const SystemCallHook hook([&](SystemCall call) {
    if (call == SystemCall::getcwd) asked = true;
    // The walk of the path begins: the directory is moved away, and
    // another takes its name.
    if (call == SystemCall::openat && asked && !swapped) {
      swapped = true;
      fs::rename(host / "CWD", host / "MOVED");
      fs::create_directory(host / "CWD");
    }
    return 0;
  });
  const auto failure = testing::failureOf([&] { files.locate("KESTAM.CFG"); });
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(failure) << "trusted";
  EXPECT_EQ(failure->fault, accessDenied);
  EXPECT_EQ(failure->subject, shown);
  EXPECT_EQ(failure->reason, "no longer leads to the working directory, so root does not trust it");
}

// A directory whose mode shows that its group may write it is trusted only
// by what its ACL says; an ACL that cannot be read (an error other than
// "none here") fails the run with that error: it neither passes for "no
// ACL" nor lets the directory be trusted.
TEST(RootsRuleOnDirectories, AnAclThatCannotBeReadFailsTheRun) {
  KESTAM_SKIP_UNLESS_ROOT("root's rule needs directories of root's");
  HostDir host;
  const testing::WorkingDirectory inHost(host.path());
  fs::create_directory(host / "DATA");
  ASSERT_EQ(::chmod((host / "DATA").c_str(), 0775), 0);
  host.write("DATA/USERS.DAT", "");
  PosixFileSystem files(Trust::rootOnly);
  for (const int error : {EIO, EACCES}) {
    SCOPED_TRACE(std::strerror(error));
    const SystemCallHook hook(
        [error](SystemCall call) { return call == SystemCall::fgetxattr ? error : 0; });
    const auto failure = testing::failureOf([&] { files.locate("DATA/USERS.DAT"); });
    ASSERT_TRUE(failure) << "trusted";
    EXPECT_EQ(failure->fault, faultForErrno(error, FileOperation::openOrCreate));
    EXPECT_EQ(failure->reason, std::strerror(error));
  }
}

}  // namespace
}  // namespace kestam
