// SPDX-License-Identifier: MIT
// The user file on a real disk: the built kestam in a temporary host, and
// the scan through the real file layer where a limit must be set first.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bulletin/bulletin_writer.h"
#include "chart_layout.h"
#include "core/run_error.h"
#include "forwarding_file_system.h"
#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "protocols/protocol_table.h"
#include "report_text.h"
#include "run_errors.h"
#include "spawn.h"
#include "tally/user_file_scan.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::holesKnownIn;
using testing::HostDir;
using testing::kNobody;
using testing::runKestam;
using testing::writeAt;
using tools::userRecords;

const std::string kBulletin = "CHART.BBS";

void writeSettings(const HostDir& host, const std::string& userDir) {
  host.write("KESTAM.CFG", "Test host\r\n" + userDir + "\r\n\r\nCHART\r\n");
}

/// Whether `bulletin` holds the whole row line of `row`.
bool holdsRow(const std::string& bulletin, const layout::Row& row) {
  return bulletin.find(layout::rowLine(row) + "\r\n") != std::string::npos;
}

/// Three users, two on Zmodem: bars 37 and 18.
const std::string kThreeUsers = userRecords(std::vector<std::int16_t>{'Z', 0, 'Z'});

void expectThreeUsersCharted(const HostDir& host) {
  ASSERT_TRUE(host.exists(kBulletin));
  const std::string bulletin = host.read(kBulletin);
  EXPECT_TRUE(holdsRow(bulletin, {" Zmodem     ", "     2", "  66.67", 37}));
  EXPECT_TRUE(holdsRow(bulletin, {" No Default ", "     1", "  33.33", 18}));
  EXPECT_TRUE(holdsRow(bulletin, {" Xmodem     ", "     0", "   0.00", 0}));
}

TEST(UserFileRun, LeavesTheUserFileAsItWas) {
  HostDir host;
  writeSettings(host, "");
  host.write("USERS.DAT", kThreeUsers);
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (host / "USERS.DAT").c_str(), old, 0), 0);

  const auto run = runKestam(host.path());

  EXPECT_EQ(run.output, testing::banner());
  expectThreeUsersCharted(host);
  struct stat after {};
  ASSERT_EQ(stat((host / "USERS.DAT").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, old[1].tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, old[1].tv_nsec);
  EXPECT_EQ(host.read("USERS.DAT"), kThreeUsers);
}

TEST(UserFileRun, LeavesAMissingUserFileMissingAndStopsWithOverflow) {
  HostDir host;
  writeSettings(host, "");
  const auto run = runKestam(host.path());
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Overflow")) << run.output;
  EXPECT_EQ(run.errors, "kestam: USERS.DAT: does not exist, so there is no user record\n");
  EXPECT_FALSE(host.exists("USERS.DAT"));
  EXPECT_FALSE(host.exists(kBulletin));
}

TEST(UserFileRun, StopsWithOverflowWhenNoRecordMatches) {
  HostDir host;
  writeSettings(host, "");
  host.write("USERS.DAT",
             userRecords(std::vector<std::int16_t>{346, -1, 'W'}) + "1023 bytes short");
  host.write(kBulletin, "an earlier bulletin");
  const auto run = runKestam(host.path());
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Overflow")) << run.output;
  EXPECT_EQ(host.read(kBulletin), "an earlier bulletin");
}

TEST(UserFileRun, StopsWhenTheDirectoryIsMissing) {
  HostDir host;
  writeSettings(host, "NOWHERE\\");
  const auto run = runKestam(host.path());
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Path not found")) << run.output;
  EXPECT_FALSE(host.exists("NOWHERE"));
}

// --- sparse user files ----------------------------------------------------------

/// The built-in rows, each as its count and share fields and bar.
std::string builtInBulletin(const std::vector<layout::Row>& fields) {
  return layout::bulletin(layout::builtInRows(fields), layout::signOff());
}

// Reading the holes below would take minutes, and hours: a run that does
// not skip them meets the hang guard.
constexpr unsigned kHangGuardSeconds = 5;

TEST(UserFileRun, AHoleOf256GiBIsCountedNotRead) {
  HostDir host;
  if (!holesKnownIn(host.path())) GTEST_SKIP() << "the file system here does not tell holes apart";
  writeSettings(host, "");
  constexpr off_t kHole = off_t{256} << 30;
  writeAt(host / "USERS.DAT", 0, userRecords(std::vector<std::int16_t>(1000, 'Z')));
  writeAt(host / "USERS.DAT", 1000 * 1024 + kHole,
          userRecords(std::vector<std::int16_t>(1000, 'X')));

  const auto run = runKestam(host.path(), -1, nullptr, std::chrono::seconds(kHangGuardSeconds));

  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  // 2^28 records in the hole, all "no default"; 2^28 + 2000 records round
  // to the float 268437440, of which 2^28 is 99.99925994873046875 %.
  EXPECT_EQ(host.read(kBulletin), builtInBulletin({{"", "%268435456", " 100.00", 36},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "  1000", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "  1000", "   0.00", 0}}));
}

TEST(UserFileRun, A4EiBSparseFileOnTmpfsIsCountedNotRead) {
  constexpr const char* kTmpfs = "/dev/shm";
  struct statfs mounted {};
  if (::statfs(kTmpfs, &mounted) != 0 || mounted.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << kTmpfs << " is no tmpfs here";
  HostDir host;
  HostDir users(kTmpfs);
  writeSettings(host, users.path() + "/");
  constexpr off_t k4EiB = off_t{1} << 62;
  writeAt(users / "USERS.DAT", 0, "");
  ASSERT_EQ(::truncate((users / "USERS.DAT").c_str(), k4EiB), 0);

  const auto run = runKestam(host.path(), -1, nullptr, std::chrono::seconds(kHangGuardSeconds));

  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  // 2^52 records, every one "no default".
  EXPECT_EQ(host.read(kBulletin), builtInBulletin({{"", "%4503599627370496", " 100.00", 36},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0},
                                                   {"", "     0", "   0.00", 0}}));
}

// --- a file cut short while it is scanned -------------------------------------

/// Cuts the user file to `size` bytes after the first read it passes on.
class CutAfterFirstRead final : public testing::ForwardingFileSystem {
 public:
  CutAfterFirstRead(FileSystem& inner, std::string path, off_t size)
      : ForwardingFileSystem(inner), path_(std::move(path)), size_(size) {}
  std::size_t readAt(ReadFile& file, std::uint64_t offset, std::span<std::byte> buffer) override {
    const std::size_t got = ForwardingFileSystem::readAt(file, offset, buffer);
    if (!cut_ && ::truncate(path_.c_str(), size_) != 0)
      throw std::runtime_error("cannot cut " + path_);
    cut_ = true;
    return got;
  }

 private:
  std::string path_;
  off_t size_;
  bool cut_ = false;
};

TEST(UserFileScan, AFileCutShortMidScanGainsNoPhantomUsers) {
  // 8,168 Zmodem users when the scan starts, 1,000 and part of one more
  // once the first block is read.
  HostDir host;
  host.write("USERS.DAT", userRecords(std::vector<std::int16_t>(8168, 'Z')));
  PosixFileSystem real;
  CutAfterFirstRead files(real, host / "USERS.DAT", 1000 * 1024 + 500);
  ProtocolTable table;
  addBuiltInProtocols(table);

  EXPECT_EQ(scanUserFile(locateUserFile(files, RunSettings{host.path() + "/", "", ""}), table)
                .recordCount,
            1000.0f);
  EXPECT_EQ(table.rows()[0].userCount, 0.0f) << "records that vanished counted as no default";
  EXPECT_EQ(table.rows()[6].userCount, 1000.0f);
}

/// The user file to cut, and the calls of lseek made so far, for the hook.
const char* cutPath = nullptr;
int lseeksMade = 0;

/// Cuts the user file to its first four records just before the third lseek.
int cutBeforeThirdLseek(posix::SystemCall call) {
  if (call == posix::SystemCall::lseek && ++lseeksMade == 3 && ::truncate(cutPath, 4 * 1024) != 0)
    return EIO;
  return 0;
}

TEST(UserFileScan, ASparseFileCutShortBeforeItsHoleIsSoughtGainsNoPhantomUsers) {
  // Four Zmodem users and a hole of 100 records when the scan starts; the
  // hole is gone when the scan looks for data after the first four.
  HostDir host;
  if (!holesKnownIn(host.path())) GTEST_SKIP() << "the file system here does not tell holes apart";
  const std::string path = host / "USERS.DAT";
  writeAt(path, 0, userRecords(std::vector<std::int16_t>(4, 'Z')));
  ASSERT_EQ(::truncate(path.c_str(), 104 * 1024), 0);
  PosixFileSystem files;
  ProtocolTable table;
  addBuiltInProtocols(table);
  cutPath = path.c_str();
  lseeksMade = 0;
  float recordCount = 0;
  {
    const struct Hooked {
      Hooked() { posix::systemCallFault = cutBeforeThirdLseek; }
      ~Hooked() { posix::systemCallFault = nullptr; }
    } hooked;
    recordCount = scanUserFile(locateUserFile(files, RunSettings{host.path() + "/", "", ""}), table)
                      .recordCount;
  }

  ASSERT_GE(lseeksMade, 3) << "the scan never looked past the first data";
  EXPECT_EQ(recordCount, 4.0f);
  EXPECT_EQ(table.rows()[0].userCount, 0.0f) << "records that vanished counted as no default";
  EXPECT_EQ(table.rows()[6].userCount, 4.0f);
}

// --- as a user whom permission bits can stop --------------------------------

struct AccessCase {
  const char* what;
  mode_t mode;
  std::optional<std::string> stoppedBy;  // nothing: charted
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.what; }

class UserFileAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(UserFileAccess, IsChartedWhenReadingIsGranted) {
  KESTAM_SKIP_UNLESS_ROOT();
  const AccessCase& c = GetParam();
  HostDir host;
  // The user's own host, where the bulletin may be written.
  host.giveTo(kNobody);
  writeSettings(host, "");
  host.write("USERS.DAT", kThreeUsers);
  ASSERT_EQ(chmod((host / "USERS.DAT").c_str(), c.mode), 0);

  const auto run = runKestam(host.path(), kNobody);

  if (c.stoppedBy) {
    EXPECT_TRUE(testing::isBannerAndReport(run.output, *c.stoppedBy)) << run.output;
    EXPECT_FALSE(host.exists(kBulletin));
  } else {
    EXPECT_EQ(run.output, testing::banner());
    expectThreeUsersCharted(host);
  }
  EXPECT_EQ(host.read("USERS.DAT"), kThreeUsers);
}

INSTANTIATE_TEST_SUITE_P(Modes, UserFileAccess,
                         ::testing::Values(AccessCase{"read_only", 0444, std::nullopt},
                                           // Writing would be granted, but it is only ever read.
                                           AccessCase{"write_only", 0222, "Path/File access error"},
                                           AccessCase{"no_access", 0000, "Path/File access error"}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- out of file handles ----------------------------------------------------

/// Scans `dir`'s user file in a child that may open no further file, and
/// gives the number of the RunErrorKind raised, 0 for none.
int scanWithoutAFreeHandle(const std::string& dir) {
  return testing::statusInChild([&] {
    PosixFileSystem files;
    // UBSan checks each member call's object once, with a pipe that it
    // could not make once the limit is set; a walk that hands out a handle
    // and lets it go again lets it check now.
    static_cast<FileSystem&>(files).locate("NO.SUCH");
    const int lowestFree = dup(0);
    if (lowestFree < 0) return 120;
    close(lowestFree);
    rlimit before{};
    if (getrlimit(RLIMIT_NOFILE, &before) != 0) return 121;
    const rlimit none{static_cast<rlim_t>(lowestFree), before.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 121;
    ProtocolTable table;
    addBuiltInProtocols(table);
    const auto error = testing::raisedBy([&] {
      scanUserFile(locateUserFile(files, RunSettings{dir + "/", "", ""}), table);
    });
    // Put back before `files` goes, whose destructor UBSan checks too.
    if (setrlimit(RLIMIT_NOFILE, &before) != 0) return 122;
    return error ? static_cast<int>(error->kind()) : 0;
  });
}

TEST(UserFileHandles, NoFreeHandleIsAnAccessError) {
  const int accessError = static_cast<int>(RunErrorKind::pathFileAccessError);
  HostDir host;
  host.write("USERS.DAT", kThreeUsers);
  EXPECT_EQ(scanWithoutAFreeHandle(host.path()), accessError);

  HostDir empty;
  EXPECT_EQ(scanWithoutAFreeHandle(empty.path()), accessError);
  EXPECT_FALSE(empty.exists("USERS.DAT"));
}

}  // namespace
}  // namespace kestam
