// The user file on a real disk: the built kestam in a temporary host, and
// the scan through the real file layer where a limit must be set first.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "protocols/protocol_table.h"
#include "run/run_error.h"
#include "spawn.h"
#include "tally/user_file_scan.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;
using testing::kNobody;
using testing::runKestam;
using tools::userRecords;

const std::string kBulletin = "CHART.BBS";

void writeSettings(const HostDir& host, const std::string& userDir) {
  host.write("KESTAM.CFG", "Test host\r\n" + userDir + "\r\n\r\nCHART\r\n");
}

/// The report line of a run stopped by `message`.
std::string reportOf(const std::string& message) {
  return "\r\n" + message + " in module KESTAM10 at address ";
}

/// A row line of the bulletin from its count, share field and bar, up to
/// the end of the bar area.
std::string rowLine(const std::string& displayName, int count, const std::string& share, int bar) {
  char countField[8];
  std::snprintf(countField, sizeof countField, "%6d", count);
  return "@X1B" + displayName + "@X19\xB3@X10\xB3@X1B" + countField + " @X19\xB3@X10\xB3@X1B" +
         share + " @X1A" + std::string(static_cast<std::size_t>(bar), '\xDF') +
         std::string(static_cast<std::size_t>(37 - bar), ' ') + " @X19\xB3";
}

/// Three users, two on Zmodem: bars 37 and 18.
const std::string kThreeUsers = userRecords(std::vector<std::int16_t>{'Z', 0, 'Z'});

void expectThreeUsersCharted(const HostDir& host) {
  ASSERT_TRUE(host.exists(kBulletin));
  const std::string bulletin = host.read(kBulletin);
  EXPECT_NE(bulletin.find(rowLine(" Zmodem     ", 2, "  66.67", 37)), std::string::npos);
  EXPECT_NE(bulletin.find(rowLine(" No Default ", 1, "  33.33", 18)), std::string::npos);
  EXPECT_NE(bulletin.find(rowLine(" Xmodem     ", 0, "   0.00", 0)), std::string::npos);
}

TEST(UserFileRun, LeavesTheUserFileAsItWas) {
  HostDir host;
  writeSettings(host, "");
  host.write("USERS.DAT", kThreeUsers);
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (host / "USERS.DAT").c_str(), old, 0), 0);

  const auto run = runKestam(host.path());

  EXPECT_EQ(run.output.find(" in module "), std::string::npos) << run.output;
  expectThreeUsersCharted(host);
  struct stat after {};
  ASSERT_EQ(stat((host / "USERS.DAT").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, old[1].tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, old[1].tv_nsec);
  EXPECT_EQ(host.read("USERS.DAT"), kThreeUsers);
}

TEST(UserFileRun, CreatesAMissingUserFileAndStopsWithOverflow) {
  HostDir host;
  writeSettings(host, "");
  const auto run = runKestam(host.path());
  EXPECT_NE(run.output.find(reportOf("Overflow")), std::string::npos) << run.output;
  ASSERT_TRUE(host.exists("USERS.DAT"));
  EXPECT_EQ(host.read("USERS.DAT"), "");
  EXPECT_FALSE(host.exists(kBulletin));
}

TEST(UserFileRun, StopsWithOverflowWhenNoRecordMatches) {
  HostDir host;
  writeSettings(host, "");
  host.write("USERS.DAT", userRecords(std::vector<std::int16_t>{346, -1, 'W'}) + "1023 bytes short");
  host.write(kBulletin, "an earlier bulletin");
  const auto run = runKestam(host.path());
  EXPECT_NE(run.output.find(reportOf("Overflow")), std::string::npos) << run.output;
  EXPECT_EQ(host.read(kBulletin), "an earlier bulletin");
}

TEST(UserFileRun, StopsWhenTheDirectoryIsMissing) {
  HostDir host;
  writeSettings(host, "NOWHERE\\");
  const auto run = runKestam(host.path());
  EXPECT_NE(run.output.find(reportOf("Path not found")), std::string::npos) << run.output;
  EXPECT_FALSE(host.exists("NOWHERE"));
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
    EXPECT_NE(run.output.find(reportOf(*c.stoppedBy)), std::string::npos) << run.output;
    EXPECT_FALSE(host.exists(kBulletin));
  } else {
    EXPECT_EQ(run.output.find(" in module "), std::string::npos) << run.output;
    expectThreeUsersCharted(host);
  }
  EXPECT_EQ(host.read("USERS.DAT"), kThreeUsers);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UserFileAccess,
    ::testing::Values(AccessCase{"read_only", 0444, std::nullopt},
                      // Writing would be granted, but it is only ever read.
                      AccessCase{"write_only", 0222, "Path/File access error"},
                      AccessCase{"no_access", 0000, "Path/File access error"}),
    [](const auto& info) { return std::string(info.param.what); });

// --- out of file handles ----------------------------------------------------

/// Scans `dir`'s user file in a child that may open no further file, and
/// gives the number of the RunErrorKind raised, 0 for none.
int scanWithoutAFreeHandle(const std::string& dir) {
  const pid_t child = fork();
  if (child == 0) {
    PosixFileSystem files;
    // UBSan checks each virtual call's object once, with a pipe that it
    // could not make once the limit is set; one call here lets it check now.
    try {
      static_cast<FileSystem&>(files).size(-1);
    } catch (const FileFailure&) {
    }
    const int lowestFree = dup(0);
    if (lowestFree < 0) _exit(200);
    close(lowestFree);
    const rlimit none{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(201);
    ProtocolTable table;
    addBuiltInProtocols(table);
    try {
      scanUserFile(files, RunSettings{dir + "/", "", ""}, table);
    } catch (const RunError& error) {
      _exit(static_cast<int>(error.kind()));
    } catch (...) {
      _exit(202);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
