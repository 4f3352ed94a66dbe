// SPDX-License-Identifier: MIT
// The real binary writing its bulletin in a temporary host directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bulletin/bulletin_writer.h"
#include "chart_layout.h"
#include "host_dir.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::banner;
using testing::HostDir;
using testing::kNobody;
using testing::runKestam;

// Each test fills a temporary directory with settings and user records, starts the program there,
// and then compares its output, its exit status and the files left on disk with what is expected.
// Host writes the input files, and usersOf turns a table of counts into the record keys it stores.
// A good run is held to the exact bytes of the chart, laid out by the layout helpers, while a
// failed one must report its message, exit with 1 and leave the directory as the case demands. The
// input has to be complete before the run starts, and a failing case spoils it last, on top of a
// valid set.
const std::string kBulletin = "NEWS.BBS";

/// A host whose settings name the current directory for the user file and
/// the menu (there is none), and `bulletinBase` for the bulletin. Every
/// file is readable by the unprivileged user.
struct Host {
  HostDir dir;

  explicit Host(const std::string& bulletinBase = "NEWS") {
    // The bulletin's path is the fourth line of the settings. It carries no extension: the base
    // "NEWS" leads to the file NEWS.BBS.
    write("KESTAM.CFG", "Bulletin test host\r\n\r\n\r\n" + bulletinBase + "\r\n");
  }
  void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    dir.write(name, bytes);
    // The mode is set after the bytes are written, so a file meant to be 0444 can still be filled
    // first. chmod is also not subject to the umask, so the mode is exactly the one asked for.
    EXPECT_EQ(::chmod((dir / name).c_str(), mode), 0);
  }
  void users(const std::vector<std::int16_t>& values) const {
    write("USERS.DAT", tools::userRecords(values));
  }
};

/// Records with `count` users of each key, the keys taken in turn so that
/// no row's users lie together.
std::vector<std::int16_t> usersOf(std::vector<std::pair<std::int16_t, int>> counts) {
  // Each pass takes one user from every key that still has some, and a pass that adds nothing ends
  // the loop. For {0, 3}, {'A', 1}, {'G', 2} the passes give 0 A G, then 0 G, then 0. A count must
  // not be negative, as only zero retires a key.
  std::vector<std::int16_t> values;
  for (bool any = true; any;) {
    any = false;
    // The reference lets the loop count down `left` in the table itself, which is why the function
    // takes its own copy of the counts.
    for (auto& [key, left] : counts) {
      if (left == 0) continue;
      values.push_back(key);
      --left;
      any = true;
    }
  }
  return values;
}

// --- whole bulletins -----------------------------------------------------------

struct ChartRun {
  // Names the case in the test's name as well as in failure messages, so it has to be unique in
  // the suite and made of letters, digits and underscores.
  const char* what;
  std::vector<std::pair<std::int16_t, int>> counts;
  // One entry per chart row, in the order of the keys 0, A, X, K, Y, G, Z: name, count,
  // percentage, bar length. Rows without users are listed too, with a bar of 0.
  std::vector<layout::Row> rows;  // the built-in rows, names filled in
};

// GoogleTest finds this through the type's namespace and prints the case's name instead of the
// object's raw bytes.
void PrintTo(const ChartRun& c, std::ostream* out) { *out << c.what; }

class BulletinRun : public ::testing::TestWithParam<ChartRun> {};

TEST_P(BulletinRun, WritesTheWholeChart) {
  const ChartRun& c = GetParam();
  Host host;
  host.users(usersOf(c.counts));

  const auto run = runKestam(host.dir.path());

  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(run.exitStatus, 0);
  const std::string bulletin = host.dir.read(kBulletin);
  // The size is the same for each table here, whatever the bars' lengths. The literal checks it
  // independently of the layout helpers that build the expected text below.
  EXPECT_EQ(bulletin.size(), 1498u);
  EXPECT_EQ(bulletin, layout::bulletin(layout::builtInRows(c.rows), layout::signOff()));
}

// Keys that match no row: a lower-case letter, a key past 255 whose low
// byte is "A", a negative one.
constexpr std::int16_t kNoRowKeys[] = {'B', 'a', 0x141, -1};

// A bar is the row's count scaled so that the largest comes to about 37, with the fraction
// dropped: against 80 users, 50 give 23.125 and so 23, and 10 give 4.625 and so 4. Rounding in the
// scale can leave the largest at 36. Percentages are of all records, including those on no row: in
// the last case 1 + 200 + 200 + 200 + 199 = 800, and 1 of 800 is 0.125 percent.
INSTANTIATE_TEST_SUITE_P(
    Tables, BulletinRun,
    ::testing::Values(
        // The worked example of the shares: 200 records.
        ChartRun{"worked_example_200",
                 {{0, 0}, {'A', 10}, {'X', 50}, {'K', 80}, {'Y', 20}, {'G', 0}, {'Z', 40}},
                 {{"", "     0", "   0.00", 0},
                  {"", "    10", "   5.00", 4},
                  {"", "    50", "  25.00", 23},
                  {"", "    80", "  40.00", 37},
                  {"", "    20", "  10.00", 9},
                  {"", "     0", "   0.00", 0},
                  {"", "    40", "  20.00", 18}}},
        // Its second example: 6 records, the largest bar 36.
        ChartRun{"six_records",
                 {{0, 3}, {'A', 1}, {'G', 2}},
                 {{"", "     3", "  50.00", 36},
                  {"", "     1", "  16.67", 12},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     2", "  33.33", 24},
                  {"", "     0", "   0.00", 0}}},
        ChartRun{"three_records",
                 {{'A', 2}, {'X', 1}},
                 {{"", "     0", "   0.00", 0},
                  {"", "     2", "  66.67", 37},
                  {"", "     1", "  33.33", 18},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0}}},
        ChartRun{"one_record_no_default",
                 {{0, 1}},
                 {{"", "     1", " 100.00", 36},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0}}},
        // 1 user of 800, the exact tie 0.125 shown as 0.13. Its scale is
        // 1/8 of the float nearest 1/37, which lies above 1/37: bar 36.
        ChartRun{"one_of_800_others_on_no_row",
                 {{'Z', 1},
                  {kNoRowKeys[0], 200},
                  {kNoRowKeys[1], 200},
                  {kNoRowKeys[2], 200},
                  {kNoRowKeys[3], 199}},
                 {{"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     0", "   0.00", 0},
                  {"", "     1", "   0.13", 36}}}),
    [](const auto& info) { return std::string(info.param.what); });

// These rows belong to workedExampleUsers() below, so a change to one needs the matching change to
// the other.
const std::vector<layout::Row> kWorkedRows = layout::builtInRows({{"", "     0", "   0.00", 0},
                                                                  {"", "    10", "   5.00", 4},
                                                                  {"", "    50", "  25.00", 23},
                                                                  {"", "    80", "  40.00", 37},
                                                                  {"", "    20", "  10.00", 9},
                                                                  {"", "     0", "   0.00", 0},
                                                                  {"", "    40", "  20.00", 18}});

// Gives 200 records that make a valid chart. The failure tests start from them too, so that a run
// fails for the fault a case sets up and not for want of users.
std::vector<std::int16_t> workedExampleUsers() {
  return usersOf({{0, 0}, {'A', 10}, {'X', 50}, {'K', 80}, {'Y', 20}, {'G', 0}, {'Z', 40}});
}

TEST(BulletinRunFile, ReplacesALongerEarlierBulletinCompletely) {
  Host host;
  host.users(workedExampleUsers());
  // At 10,002 bytes this is far longer than a chart of 1498, so a run that wrote over the start
  // without dropping the rest would leave a tail of x's.
  host.write(kBulletin, std::string(10'000, 'x') + "\r\n");

  const auto run = runKestam(host.dir.path());

  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(host.dir.read(kBulletin), layout::bulletin(kWorkedRows, layout::signOff()));
}

TEST(BulletinRunFile, MillionUsersShowTheirCountWholeBehindPercent) {
  Host host;
  // A sparse file of all-zero records, which all say "no default".
  const std::string users = host.dir / "USERS.DAT";
  const int fd = ::open(users.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing the file this way leaves a hole that reads as zeros, so 1,000,000 records of 1024
  // bytes need hardly any disk space.
  ASSERT_EQ(::ftruncate(fd, off_t{1'000'000} * 1024), 0);
  ASSERT_EQ(::close(fd), 0);

  const auto run = runKestam(host.dir.path());

  EXPECT_EQ(run.output, banner());
  const std::string bulletin = host.dir.read(kBulletin);
  // Two more than the usual 1498: "%1000000" takes eight characters where a count normally takes
  // six, and the row grows instead of cutting the number.
  EXPECT_EQ(bulletin.size(), 1500u);
  EXPECT_EQ(bulletin, layout::bulletin(layout::builtInRows({{"", "%1000000", " 100.00", 36},
                                                            {"", "     0", "   0.00", 0},
                                                            {"", "     0", "   0.00", 0},
                                                            {"", "     0", "   0.00", 0},
                                                            {"", "     0", "   0.00", 0},
                                                            {"", "     0", "   0.00", 0},
                                                            {"", "     0", "   0.00", 0}}),
                                       layout::signOff()));
}

// --- failed runs ---------------------------------------------------------------

const std::string kEarlier = "an earlier bulletin\r\n";

struct FailedRun {
  const char* what;
  const char* bulletinBase;
  // Runs after the settings and a valid user file are in place, so it may overwrite either of
  // them.
  std::function<void(const Host&)> setUp;
  // The user to run as; -1 keeps the tests' own user.
  int asUser;
  const char* message;
  std::function<void(const Host&)> check;  // what is left afterwards
};

void PrintTo(const FailedRun& c, std::ostream* out) { *out << c.what; }

class BulletinRunFails : public ::testing::TestWithParam<FailedRun> {};

TEST_P(BulletinRunFails, ReportsAndExitsWithStatusOne) {
  const FailedRun& c = GetParam();
  // Switching to another user takes root, so without it these cases are skipped rather than
  // failed.
  if (c.asUser >= 0) {
    KESTAM_SKIP_UNLESS_ROOT();
  }
  Host host(c.bulletinBase);
  host.users(workedExampleUsers());
  c.setUp(host);

  const auto run = runKestam(host.dir.path(), c.asUser);

  EXPECT_TRUE(testing::isReport(run.output, c.message, banner())) << run.output;
  EXPECT_EQ(run.exitStatus, 1);
  c.check(host);
}

// For cases where the bulletin's path alone makes the run fail.
void nothing(const Host&) {}

void earlierBulletin(const Host& host) { host.write(kBulletin, kEarlier); }

void earlierBulletinKept(const Host& host) { EXPECT_EQ(host.dir.read(kBulletin), kEarlier); }

// Root may write it, but the host marked it to be kept: whoever runs is
// told the same.
TEST(ReadOnlyBulletin, IsKeptWhoeverRuns) {
  for (const int user : {-1, kNobody}) {
    // Only the second round needs the right to switch users; the first one still runs without it.
    if (user >= 0 && !testing::canSwitchUser()) continue;
    SCOPED_TRACE(user < 0 ? "the tests' own user" : "another user, who owns the bulletin");
    Host host;
    host.users(workedExampleUsers());
    host.write(kBulletin, kEarlier, 0444);
    if (user >= 0) {
      host.dir.giveTo(user);
      // As the owner, the user could change the mode itself, so being refused here does not come
      // from the file belonging to someone else.
      ASSERT_EQ(::chown((host.dir / kBulletin).c_str(), user, user), 0);
    }

    const auto run = runKestam(host.dir.path(), user);

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(testing::isReport(run.output, "Path/File access error", banner())) << run.output;
    // The exact comparison also shows that nothing else reaches the error stream. The general
    // message goes to the output, and the file and its mode are named here.
    EXPECT_EQ(run.errors,
              "kestam: " + kBulletin + ": read-only (mode 0444), so it is not written\n");
    EXPECT_EQ(host.dir.read(kBulletin), kEarlier);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BulletinRunFails,
    ::testing::Values(
        FailedRun{"missing_directory", "NOSUCH\\NEWS", nothing, -1, "Path not found",
                  [](const Host& host) { EXPECT_FALSE(host.dir.exists("NOSUCH")); }},
        FailedRun{"wildcard_in_name", "NE?WS", nothing, -1, "Bad file name",
                  [](const Host& host) {
                    // Counting the entries catches a file left under whatever name, which a check
                    // for one expected name would miss.
                    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.dir.path()),
                                            std::filesystem::directory_iterator()),
                              2);  // KESTAM.CFG and USERS.DAT
                  }},
        FailedRun{"read_only_bulletin", "NEWS",
                  [](const Host& host) { host.write(kBulletin, kEarlier, 0444); }, kNobody,
                  "Path/File access error", earlierBulletinKept},
        FailedRun{"directory_refuses_a_new_file", "BBS\\NEWS",
                  [](const Host& host) {
                    std::filesystem::create_directory(host.dir / "BBS");
                    // Set explicitly because the umask may have narrowed the new directory's mode.
                    // With 0755 the other user can enter and list it but not create a file in it,
                    // and root would not be held back by the mode, hence kNobody.
                    EXPECT_EQ(::chmod((host.dir / "BBS").c_str(), 0755), 0);
                  },
                  kNobody, "Path/File access error",
                  [](const Host& host) { EXPECT_FALSE(host.dir.exists("BBS/NEWS.BBS")); }},
        // A disk that fills, for real.
        FailedRun{"disk_full", "NEWS",
                  [](const Host& host) {
                    // Writes to /dev/full fail with "no space left on device", so the error comes
                    // from the system without filling a real disk.
                    std::filesystem::create_symlink("/dev/full", host.dir / kBulletin);
                  },
                  -1, "Disk full",
                  [](const Host& host) {
                    // The link must still be there: the run has neither removed it nor put a
                    // regular file in its place.
                    EXPECT_EQ(std::filesystem::read_symlink(host.dir / kBulletin), "/dev/full");
                  }},
        // Runs that stop before the bulletin leave an earlier one as it was.
        FailedRun{"no_user_records", "NEWS",
                  [](const Host& host) {
                    // Replaces the valid user file with an empty one, so there are zero records to
                    // take shares of.
                    host.write("USERS.DAT", "");
                    earlierBulletin(host);
                  },
                  -1, "Overflow", earlierBulletinKept},
        FailedRun{"no_record_on_any_row", "NEWS",
                  [](const Host& host) {
                    // There are records, but each row's count is 0, so there is no largest bar to
                    // scale by. 0x141 must not be taken for 'A' (0x41), or the run would succeed.
                    host.users({'B', 'B', 0x141});
                    earlierBulletin(host);
                  },
                  -1, "Overflow", earlierBulletinKept}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kestam
