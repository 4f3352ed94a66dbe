// SPDX-License-Identifier: MIT
// The real binary with a host protocol menu, in a temporary host directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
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

// --- the bulletin as its layout describes it --------------------------------

struct ChartRow {
  std::string displayName;
  int count;
  int sharePercentTimes100;  // the share, exact in hundredths
  int bar;
};

std::string countField(int count) {
  char text[16];
  std::snprintf(text, sizeof text, "%6d", count);
  return text;
}

std::string shareField(int hundredths) {
  char text[16];
  std::snprintf(text, sizeof text, "%4d.%02d", hundredths / 100, hundredths % 100);
  return text;
}

std::string expectedBulletin(const std::vector<ChartRow>& rows) {
  std::vector<layout::Row> lines;
  for (const ChartRow& row : rows) {
    lines.push_back(
        {row.displayName, countField(row.count), shareField(row.sharePercentTimes100), row.bar});
  }
  return layout::bulletin(lines, layout::signOff());
}

// --- the host ---------------------------------------------------------------

// 20 users, so a count c is a share of exactly 5c percent. The largest
// count is 8 (40 %), whose scale 40/37 is stored just below its exact value:
// every quotient lands a hair above 37c/8, and the bar is floor(37c/8).
const std::vector<std::int16_t> kUsers = {
    0,   0,                                  // No Default
    'A',                                     // Ascii
    'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X',  // Xmodem, and the menu's X row
    'Y', 'Y', 'Y',                           // Ymodem
    'Z', 'Z',                                // Zmodem
    'E', 'E',                                // menu row E
    'z',                                     // menu row z, not the Zmodem row
    346,                                     // matches no row
};

ChartRow rowOf(const std::string& name, int count) {
  return ChartRow{name, count, count * 500, 37 * count / 8};
}

std::vector<ChartRow> builtInRows() {
  return {rowOf(" No Default ", 2), rowOf(" Ascii      ", 1), rowOf(" Xmodem     ", 8),
          rowOf(" Xmodem-1K  ", 0), rowOf(" Ymodem     ", 3), rowOf(" Ymodem-G   ", 0),
          rowOf(" Zmodem     ", 2)};
}

const char* const kEarlier = "an earlier bulletin\r\n";

/// A host whose menu lies in MENUS/. Both directories are root's, so that
/// a run as root trusts them, until handed to the user a run is made as.
struct Host {
  HostDir dir;
  std::string menu = dir / "MENUS/EXTPROT.MNU";

  explicit Host(const std::string& menuDir = "MENUS/") {
    dir.write("KESTAM.CFG", "Sample host\r\n\r\n" + menuDir + "\r\nBULLETIN\r\n");
    dir.write("USERS.DAT", tools::userRecords(kUsers));
    std::filesystem::create_directory(dir / "MENUS");
  }
  /// Lets `user` write both directories, as the host's own user may.
  void handTo(int user) const {
    dir.giveTo(user);
    EXPECT_EQ(::chown((dir / "MENUS").c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)),
              0);
  }
  void writeMenu(const std::string& bytes, mode_t mode = 0644) const {
    dir.write("MENUS/EXTPROT.MNU", bytes);
    EXPECT_EQ(::chmod(menu.c_str(), mode), 0);
  }
};

// --- runs that chart the menu -------------------------------------------------

struct MenuRun {
  const char* what;
  std::string menu;
  std::vector<ChartRow> menuRows;
  std::string errors = {};  // all of standard error
};

const std::string kBareLineFeedWarning =
    "kestam: MENUS/EXTPROT.MNU: its lines end in bare line feeds, so it reads as one line; the "
    "host's files end them with CR LF\n";

void PrintTo(const MenuRun& run, std::ostream* out) { *out << run.what; }

class MenuCharted : public ::testing::TestWithParam<MenuRun> {};

TEST_P(MenuCharted, BulletinHoldsTheMenuRowsAfterTheBuiltInOnes) {
  const MenuRun& c = GetParam();
  Host host;
  host.writeMenu(c.menu);

  const auto run = runKestam(host.dir.path());

  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(run.errors, c.errors);
  EXPECT_EQ(run.exitStatus, 0);
  std::vector<ChartRow> rows = builtInRows();
  rows.insert(rows.end(), c.menuRows.begin(), c.menuRows.end());
  const std::string bulletin = host.dir.read("BULLETIN.BBS");
  EXPECT_EQ(bulletin.size(), 497 + 143 * rows.size());
  EXPECT_EQ(bulletin, expectedBulletin(rows));
  EXPECT_EQ(host.dir.read("MENUS/EXTPROT.MNU"), c.menu);
}

INSTANTIATE_TEST_SUITE_P(
    Menus, MenuCharted,
    ::testing::Values(
        MenuRun{"one_line", "E Ext-One,E1.EXE\r\n", {rowOf(" Ext-One    ", 2)}},
        MenuRun{"two_lines_one_with_a_built_in_key",
                "E Ext-One,E1.EXE\r\nX X-Again,XA.EXE\r\n",
                {rowOf(" Ext-One    ", 2), rowOf(" X-Again    ", 8)}},
        MenuRun{"three_lines_the_last_without_line_end",
                "E Ext-One,E1.EXE\r\nX X-Again,XA.EXE\r\nz zed small,ZS.EXE",
                {rowOf(" Ext-One    ", 2), rowOf(" X-Again    ", 8), rowOf(" zed small  ", 1)}},
        MenuRun{"five_lines_only_three_read",
                "E Ext-One,E1.EXE\r\nX X-Again,XA.EXE\r\nz zed small,ZS.EXE\r\n"
                "A Ascii-Two,A2.EXE\r\nno comma on this line\r\n",
                {rowOf(" Ext-One    ", 2), rowOf(" X-Again    ", 8), rowOf(" zed small  ", 1)}},
        // One line up to the end, which passes: charted, and the sysop told.
        MenuRun{"bare_line_feeds",
                "E Ext-One,E1.EXE\nX X-Again,XA.EXE\n",
                {rowOf(" Ext-One    ", 2)},
                kBareLineFeedWarning}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(MenuCharted, ALineOf256MiBIsChartedLikeAShortOne) {
  Host host;
  {
    std::ofstream menu(host.menu, std::ios::binary);
    menu << "E Ext-One,";
    const std::string mebibyte(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) menu << mebibyte;
    menu << "\r\nX X-Again,XA.EXE\r\n";
    ASSERT_TRUE(menu.good());
  }

  const auto run = runKestam(host.dir.path());

  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exitStatus, 0);
  std::vector<ChartRow> rows = builtInRows();
  rows.push_back(rowOf(" Ext-One    ", 2));
  rows.push_back(rowOf(" X-Again    ", 8));
  EXPECT_EQ(host.dir.read("BULLETIN.BBS"), expectedBulletin(rows));
}

TEST(MenuCharted, NoMenuFileChartsTheBuiltInRowsAndLeavesNone) {
  Host host;
  const auto run = runKestam(host.dir.path());
  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(host.dir.read("BULLETIN.BBS"), expectedBulletin(builtInRows()));
  EXPECT_TRUE(std::filesystem::is_empty(host.dir / "MENUS"));
}

TEST(MenuCharted, EmptyMenuIsDeleted) {
  Host host;
  host.writeMenu("");
  const auto run = runKestam(host.dir.path());
  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(host.dir.read("BULLETIN.BBS"), expectedBulletin(builtInRows()));
  EXPECT_FALSE(host.dir.exists("MENUS/EXTPROT.MNU"));
}

TEST(MenuCharted, ReadOnlyMenuIsReadByAnUnprivilegedUser) {
  KESTAM_SKIP_UNLESS_ROOT();
  Host host;
  host.handTo(kNobody);
  host.writeMenu("E Ext-One,E1.EXE\r\n", 0444);
  const auto run = runKestam(host.dir.path(), kNobody);
  EXPECT_EQ(run.output, banner());
  std::vector<ChartRow> rows = builtInRows();
  rows.push_back(rowOf(" Ext-One    ", 2));
  EXPECT_EQ(host.dir.read("BULLETIN.BBS"), expectedBulletin(rows));
}

// --- runs that stop -----------------------------------------------------------

/// Runs the host, which holds an earlier bulletin, and checks that the run
/// stopped with `message` and left that bulletin as it was.
void expectStop(const Host& host, const std::string& message, int asUser = -1) {
  host.dir.write("BULLETIN.BBS", kEarlier);
  const auto run = runKestam(host.dir.path(), asUser);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, message)) << run.output;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(host.dir.read("BULLETIN.BBS"), kEarlier);
}

/// Runs the host, which stops with "Path/File access error" and keeps the
/// empty menu, and gives what it said on standard error.
std::string keptMenuDiagnostic(const Host& host, int asUser = -1) {
  host.dir.write("BULLETIN.BBS", kEarlier);
  const auto run = runKestam(host.dir.path(), asUser);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Path/File access error")) << run.output;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(host.dir.read("BULLETIN.BBS"), kEarlier);
  EXPECT_TRUE(host.dir.exists("MENUS/EXTPROT.MNU"));
  return run.errors;
}

TEST(MenuStops, ReadOnlyEmptyMenuIsNotDeleted) {
  KESTAM_SKIP_UNLESS_ROOT();
  // The directory would let the user delete it; the file's being read-only
  // is what refuses.
  Host host;
  host.handTo(kNobody);
  host.writeMenu("", 0444);
  EXPECT_EQ(keptMenuDiagnostic(host, kNobody),
            "kestam: MENUS/EXTPROT.MNU: empty, and read-only, so it is not deleted\n");
}

// Root may delete it, but the host marked it to be kept.
TEST(MenuStops, ReadOnlyEmptyMenuIsNotDeletedByRootEither) {
  Host host;
  host.writeMenu("", 0444);
  EXPECT_EQ(keptMenuDiagnostic(host),
            "kestam: MENUS/EXTPROT.MNU: empty, and read-only, so it is not deleted\n");
}

// A writable menu on a file system mounted read-only (as a service's
// ProtectSystem= makes it): the message names the file system.
TEST(MenuStops, EmptyMenuOnAReadOnlyFileSystemSaysSo) {
  KESTAM_SKIP_UNLESS_ROOT("to mount");
  Host host;
  host.writeMenu("", 0644);
  const std::string menus = host.dir.path() + "/MENUS";
  if (std::system(("mount --bind " + menus + " " + menus + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no bind mount here";
  const bool readOnly =
      std::system(("mount -o remount,bind,ro " + menus + " 2>/dev/null").c_str()) == 0;
  std::string said;
  if (readOnly) said = keptMenuDiagnostic(host);
  EXPECT_EQ(std::system(("umount " + menus).c_str()), 0) << "a bind mount is left on " << menus;
  if (!readOnly) GTEST_SKIP() << "a bind mount cannot be made read-only here";
  EXPECT_EQ(said,
            "kestam: MENUS/EXTPROT.MNU: empty, and its file system is read-only, so it is not "
            "deleted\n");
}

TEST(MenuStops, MalformedLine) {
  Host host;
  host.writeMenu("E Ext-One,E1.EXE\r\nE Twelve-chars,E2.EXE\r\n");
  expectStop(host, "Illegal function call");
}

TEST(MenuStops, BareLineFeedsThatFailAreWarnedOfBeforeTheFailure) {
  Host host;
  host.writeMenu("E Ext\nX Xa\n");
  host.dir.write("BULLETIN.BBS", kEarlier);
  const auto run = runKestam(host.dir.path());
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Illegal function call")) << run.output;
  EXPECT_EQ(run.errors,
            kBareLineFeedWarning + "kestam: MENUS/EXTPROT.MNU line 1: no comma after the name\n");
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(MenuStops, MenuDirectoryMissing) {
  Host host("NOWHERE/");
  expectStop(host, "Path not found");
}

TEST(MenuStops, BadMenuName) {
  Host host("MEN?S/");
  expectStop(host, "Bad file name");
}

TEST(MenuStops, MissingMenuCannotBeCreated) {
  KESTAM_SKIP_UNLESS_ROOT();
  // MENUS is root's, and only root may write it.
  Host host;
  expectStop(host, "Path/File access error", kNobody);
  EXPECT_FALSE(host.dir.exists("MENUS/EXTPROT.MNU"));
}

TEST(MenuStops, MenuThatMayNotEvenBeRead) {
  KESTAM_SKIP_UNLESS_ROOT();
  Host host;
  host.writeMenu("E Ext-One,E1.EXE\r\n", 0);
  expectStop(host, "Path/File access error", kNobody);
}

TEST(MenuRead, RunningProgramImageIsReadLikeAnyFile) {
  // The menu is opened for reading only, and a program's image being run
  // may be read (only writing it is refused), so being run makes no
  // difference: the run does with it what it does with the same bytes in
  // a file nobody runs. What that is depends on the image's bytes.
  Host busy;
  Host idle;
  std::filesystem::copy_file(testing::kProgramImage, idle.menu);
  const auto idleRun = runKestam(idle.dir.path());

  const testing::ImageRunner runner(busy.menu);
  ASSERT_TRUE(runner.running());
  const auto busyRun = runKestam(busy.dir.path());

  EXPECT_FALSE(testing::isBannerAndReport(busyRun.output, "Permission denied")) << busyRun.output;
  EXPECT_EQ(busyRun.output, idleRun.output);
  EXPECT_EQ(busyRun.exitStatus, idleRun.exitStatus);
  EXPECT_EQ(busy.dir.exists("BULLETIN.BBS"), idle.dir.exists("BULLETIN.BBS"));
  if (idle.dir.exists("BULLETIN.BBS")) {
    EXPECT_EQ(busy.dir.read("BULLETIN.BBS"), idle.dir.read("BULLETIN.BBS"));
  }
}

}  // namespace
}  // namespace kestam
