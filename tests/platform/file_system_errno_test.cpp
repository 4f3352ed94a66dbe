// SPDX-License-Identifier: MIT
// Errors of the system, brought about for real and met through the file
// layer: the fault and the reason each one gives, and the message a run
// stops with for a few of them. Only the errors that no test can make a
// working machine give are checked against the table itself.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_layer_probes.h"
#include "host_dir.h"
#include "platform/dos_path.h"
#include "platform/errno_faults.h"
#include "platform/posix_fd.h"
#include "platform/posix_file_system.h"
#include "platform/posix_io.h"
#include "refusal_texts.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using testing::failureInChild;
using testing::failureOf;
using testing::HostDir;
using testing::kNobody;
using testing::openByPath;
using testing::replaceByPath;
using enum FileFault;

std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

/// Opens `path` to replace it and writes `bytes`; the file is closed
/// whatever the write meets.
void replaceWith(FileSystem& files, std::string_view path, std::string_view bytes) {
  PendingReplacement file = replaceByPath(files, path);
  const auto failure = failureOf([&] { file.write(bytesOf(bytes)); });
  file.commit();
  if (failure) throw *failure;
}

/// The failure must be `fault`, with `reason` as its reason.
void expectFailure(const std::optional<FileFailure>& failure, FileFault fault,
                   const std::string& reason) {
  ASSERT_TRUE(failure) << "it did not fail";
  EXPECT_EQ(failure->fault, fault)
      << "fault " << static_cast<int>(failure->fault) << ", not " << static_cast<int>(fault);
  EXPECT_EQ(failure->reason, reason);
}

/// One error brought about: what is planted in the host directory, what
/// the file layer is asked to do there, and what it must say.
struct ErrnoCase {
  const char* what;
  std::function<void(const HostDir&)> plant;
  std::function<void(FileSystem&)> action;
  FileFault fault;
  std::string reason;  // the system's text for the errno, or the layer's rule
};

// A host directory that is also the current directory, and the file layer
// by the kernel's rules alone, whoever runs the tests: each error is the
// kernel's own.
class RealErrno : public ::testing::Test {
 protected:
  void expectEach(const std::vector<ErrnoCase>& cases,
                  const std::function<bool()>& prepareChild = nullptr) {
    for (const ErrnoCase& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.plant) c.plant(host);
      const auto act = [&] { c.action(files); };
      expectFailure(prepareChild ? failureInChild(prepareChild, act) : failureOf(act), c.fault,
                    c.reason);
    }
  }

  HostDir host;
  testing::WorkingDirectory inHost{host.path()};
  PosixFileSystem files{Trust::kernel};
};

void readOnly(FileSystem& files, std::string_view path) {
  openByPath(files, path, OpenMode::readOnly).close();
}

TEST_F(RealErrno, PathsTheSystemRefuses) {
  const HostDir programs;
  const std::string busy = programs / "SLEEP";
  const testing::ImageRunner runner(busy);
  ASSERT_TRUE(runner.running());
  expectEach({
      {"a missing file", nullptr, [](FileSystem& f) { readOnly(f, "MISSING.DAT"); }, notFound,
       std::strerror(ENOENT)},
      // Its name is there, the directory it leads to is not.
      {"a missing directory behind a link",
       [](const HostDir& h) { fs::create_symlink("NOWHERE", h / "GONE"); },
       [](FileSystem& f) { readOnly(f, "GONE\\USERS.DAT"); }, pathNotFound, std::strerror(ENOENT)},
      {"a file used as a directory", [](const HostDir& h) { h.write("USERS.DAT", ""); },
       [](FileSystem& f) { readOnly(f, "USERS.DAT\\X"); }, pathNotFound, std::strerror(ENOTDIR)},
      {"a loop of symbolic links", [](const HostDir& h) { fs::create_symlink("LOOP", h / "LOOP"); },
       [](FileSystem& f) { readOnly(f, "LOOP"); }, pathNotFound, std::strerror(ELOOP)},
      // The path as given is short; the name the link leads to is longer
      // than any the system holds.
      {"a link to a name too long",
       [](const HostDir& h) { fs::create_symlink(std::string(300, 'N'), h / "LONG"); },
       [](FileSystem& f) { readOnly(f, "LONG"); }, badName, std::strerror(ENAMETOOLONG)},
      {"a directory opened to be written",
       [](const HostDir& h) { fs::create_directory(h / "NEWS.BBS"); },
       [](FileSystem& f) { replaceByPath(f, "NEWS.BBS"); }, accessDenied, std::strerror(EISDIR)},
      {"a running program's image", nullptr, [&](FileSystem& f) { replaceByPath(f, busy); },
       sharingViolation, std::strerror(ETXTBSY)},
      // Opened without a reader, a FIFO gives ENXIO, which is no missing
      // device here: the layer refuses it as no file.
      {"a FIFO with no reader",
       [](const HostDir& h) { ASSERT_EQ(::mkfifo((h / "PROTOCOL.BBS").c_str(), 0644), 0); },
       [](FileSystem& f) { replaceByPath(f, "PROTOCOL.BBS"); }, accessDenied,
       "a FIFO, neither a regular file nor a character device"},
  });
}

TEST_F(RealErrno, FilesTheSystemRefusesToWrite) {
  expectEach({
      {"a device that is always full", nullptr,
       [](FileSystem& f) { replaceWith(f, "\\dev\\full", "@X0F"); }, diskFull,
       std::strerror(ENOSPC)},
  });
}

TEST_F(RealErrno, LimitsOfTheProcess) {
  host.write("USERS.DAT", "u");
  // The sanitizer checks a virtual call's object the first time with a
  // pipe, which a child at its limit could not make: here it is checked.
  readOnly(files, "USERS.DAT");
  expectEach({{"no descriptor left", nullptr, [](FileSystem& f) { readOnly(f, "USERS.DAT"); },
               noHandle, std::strerror(EMFILE)}},
             testing::useUpDescriptors);
  // Ignored, SIGXFSZ leaves the write to fail, as the run has it.
  expectEach({{"past the file-size limit", nullptr,
               [](FileSystem& f) { replaceWith(f, "BIG.BBS", std::string(100, 'x')); }, diskFull,
               std::strerror(EFBIG)}},
             [] {
               rlimit limit{};
               if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
               limit.rlim_cur = 10;
               return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR &&
                      ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
             });
  EXPECT_EQ(fs::file_size(host / "BIG.BBS"), 10u);
}

TEST_F(RealErrno, RefusalsToAnotherUser) {
  KESTAM_SKIP_UNLESS_ROOT();
  host.write("PRIVATE", "p");
  ASSERT_EQ(::chmod((host / "PRIVATE").c_str(), 0600), 0);
  fs::create_directory(host / "TMP");
  ASSERT_EQ(::chmod((host / "TMP").c_str(), 01777), 0);
  host.write("TMP/F", "");
  expectEach(
      {
          {"reading refused by the permission bits", nullptr,
           [](FileSystem& f) { readOnly(f, "PRIVATE"); }, accessDenied, std::strerror(EACCES)},
          // In a sticky directory only the file's owner may delete it.
          {"deleting another user's file in a sticky directory", nullptr,
           [](FileSystem& f) {
             Location at = f.locate("TMP\\F");
             f.removeProbed(at, f.open(at, OpenMode::readOnly));
           },
           accessDenied, std::strerror(EPERM)},
      },
      [] { return testing::becomeUser(kNobody); });
  EXPECT_TRUE(host.exists("TMP/F"));
}

TEST_F(RealErrno, TerminalThatHasHungUp) {
  int masterEnd = -1, slaveEnd = -1;
  ASSERT_EQ(::openpty(&masterEnd, &slaveEnd, nullptr, nullptr, nullptr), 0);
  posix::Fd master(masterEnd);
  const posix::Fd slave(slaveEnd);
  const char* const name = ::ttyname(slave.get());
  ASSERT_NE(name, nullptr);

  // A character device may take the bulletin; this one goes away with the
  // other end of the pseudo-terminal.
  PendingReplacement file = replaceByPath(files, name);
  master.reset();
  expectFailure(failureOf([&] { file.write(bytesOf("x")); }), deviceError, std::strerror(EIO));
  file.commit();
}

TEST_F(RealErrno, FileUnderAnotherProgramsLease) {
  std::ifstream enabled("/proc/sys/fs/leases-enable");
  int leases = 0;
  if (!(enabled >> leases) || leases == 0) GTEST_SKIP() << "leases are off on this system";
  host.write("LEASED.BBS", "an earlier bulletin");
  // The lease holder is told of an open for writing with SIGIO, and the
  // open itself, without blocking, is told to try again.
  expectEach({{"a file another program holds a lease on", nullptr,
               [](FileSystem& f) { replaceByPath(f, "LEASED.BBS"); }, sharingViolation,
               testing::refusals::kLeaseHeld}},
             [] {
               const int held = ::open("LEASED.BBS", O_RDONLY | O_CLOEXEC);
               return ::signal(SIGIO, SIG_IGN) != SIG_ERR && held >= 0 &&
                      ::fcntl(held, F_SETLEASE, F_RDLCK) == 0;
             });
  EXPECT_EQ(host.read("LEASED.BBS"), "an earlier bulletin");
}

// --- what a run makes of them ---------------------------------------------------

/// A host with users, a bulletin BULLETIN.BBS and `userDir` for the user
/// file.
void plainHost(const HostDir& dir, const std::string& userDir = "") {
  dir.write("KESTAM.CFG", "Errno host\r\n" + userDir + "\r\n\r\nBULLETIN\r\n");
  dir.write("USERS.DAT", tools::userRecords(std::vector<std::int16_t>{'Z', 0, 'Z'}));
}

/// The run stopped with `message`, and standard error says which file and
/// the system's text for `error`.
void expectStop(const testing::BinaryRun& run, const std::string& message, const std::string& path,
                int error) {
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isReport(run.output, message, testing::banner())) << run.output;
  EXPECT_EQ(run.errors, "kestam: " + path + ": " + std::strerror(error) + "\n");
}

TEST(RealErrnoRun, StopsWithThePhasesMessage) {
  const struct {
    const char* what;
    std::function<void(const HostDir&)> plant;
    const char* message;
    const char* path;
    int error;
  } cases[] = {
      {"the user directory is a file",
       [](const HostDir& h) {
         plainHost(h, "DATA\\");
         h.write("DATA", "");
       },
       "Path not found", "DATA\\USERS.DAT", ENOTDIR},
      {"the bulletin is a loop of links",
       [](const HostDir& h) {
         plainHost(h);
         fs::create_symlink("BULLETIN.BBS", h / "BULLETIN.BBS");
       },
       "Path not found", "BULLETIN.BBS", ELOOP},
      {"the menu is a link to a name too long",
       [](const HostDir& h) {
         plainHost(h);
         fs::create_symlink(std::string(300, 'M'), h / "EXTPROT.MNU");
       },
       "Bad file name", "EXTPROT.MNU", ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostDir dir;
    c.plant(dir);
    expectStop(testing::runKestam(dir.path()), c.message, c.path, c.error);
  }
}

TEST(RealErrnoRun, DeviceWithNoDriver) {
  KESTAM_SKIP_UNLESS_ROOT("to make a device file");
  HostDir dir;
  plainHost(dir);
  // Major 60 is kept for local use, and no driver is given it.
  const std::string node = dir / "BULLETIN.BBS";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0644, makedev(60, 0)), 0);
  const int probe = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const int error = errno;
  if (probe >= 0) ::close(probe);
  if (probe >= 0 || error != ENXIO)
    GTEST_SKIP() << "a device file here gives no ENXIO: " << std::strerror(error);

  PosixFileSystem files;
  expectFailure(failureOf([&] { replaceByPath(files, node); }), unknownUnit, std::strerror(ENXIO));
  expectStop(testing::runKestam(dir.path()), "Device unavailable", "BULLETIN.BBS", ENXIO);
}

// --- the rest of the table --------------------------------------------------------

// The errors no test here can bring about for real: a read-only or
// removable medium, a device that fails or does not answer, the system's
// full tables, a spent quota or a full directory, errors of a path that
// an open file never meets, and a write told to try again. They are checked against the table
// itself, for want of a system that would say them, as is the fallback
// for an errno the table does not know.
TEST(FaultForErrno, ErrorsNoTestCanBringAbout) {
  struct Rows {
    FileOperation operation;
    FileFault fault;
    std::vector<int> errors;
  };
  using enum FileOperation;
  const Rows groups[] = {
      {openOrCreate, writeProtected, {EROFS}},
      {openOrCreate, sharingViolation, {EBUSY}},
      {openOrCreate, noHandle, {ENFILE}},
      {openOrCreate, noDirectoryEntry, {ENOSPC, EDQUOT}},
      {openOrCreate, unknownUnit, {ENODEV}},
      {openOrCreate, notReady, {ENOMEDIUM}},
      {openOrCreate, unknownMedium, {EMEDIUMTYPE}},
      {openOrCreate, deviceTimeout, {ETIMEDOUT}},
      {openOrCreate, deviceError, {EFBIG, EBADF, EIO, 0, -1, EINVAL, ESPIPE, 100000}},
      {readOrWrite,
       deviceError,
       {ENOENT, ENOTDIR, ELOOP, EEXIST, EBADF, 0, -1, EINVAL, ESPIPE, 100000}},
      {readOrWrite, badName, {ENAMETOOLONG}},
      {readOrWrite, accessDenied, {EACCES, EPERM, EISDIR}},
      {readOrWrite, writeProtected, {EROFS}},
      // A device is written blocking, so never asked to try again.
      {readOrWrite, sharingViolation, {EBUSY, ETXTBSY, EAGAIN}},
      {readOrWrite, noHandle, {EMFILE, ENFILE}},
      {readOrWrite, diskFull, {EDQUOT}},
      {readOrWrite, unknownUnit, {ENXIO, ENODEV}},
      {readOrWrite, notReady, {ENOMEDIUM}},
      {readOrWrite, unknownMedium, {EMEDIUMTYPE}},
      {readOrWrite, deviceTimeout, {ETIMEDOUT}},
  };
  for (const Rows& group : groups) {
    for (const int error : group.errors) {
      SCOPED_TRACE(std::to_string(error) +
                   (group.operation == openOrCreate ? " opening" : " reading"));
      EXPECT_EQ(faultForErrno(error, group.operation), group.fault);
      // A missing directory changes nothing but a missing name.
      EXPECT_EQ(faultForErrno(error, group.operation, false), group.fault);
    }
  }
}

}  // namespace
}  // namespace kestam
