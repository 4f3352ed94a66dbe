// SPDX-License-Identifier: MIT
// The real binary in a temporary host directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "host_dir.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;
using testing::kNobody;
using testing::runKestam;

// The host directory is left empty, so the run stops at its first need, the settings file. The
// failure is reported after the banner on standard output and shows in the exit status.
TEST(KestamBinary, WithoutSettingsFileReportsFileNotFound) {
  HostDir dir;
  // No prompt, no pause and no wait at a redirected console: the output
  // ends with the report, and the run ends without a key (runKestam's
  // hang guard would end a run that waited).
  const auto run = runKestam(dir.path());
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "File not found")) << run.output;
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(KestamBinary, CompleteSettingsFileWritesOnlyTheBanner) {
  HostDir dir;
  dir.write("KESTAM.CFG", "Host\r\n\r\n\r\nPROTO\r\nnot read\r\n");
  const std::int16_t users[] = {0, 'A', 'X', 'Z', 'Z'};
  dir.write("USERS.DAT", tools::userRecords(users));
  const auto run = runKestam(dir.path());
  // Exact equality, so a report line after the banner would fail the test too.
  EXPECT_EQ(run.output, testing::banner());
  EXPECT_EQ(run.errors, "") << "a good run writes nothing to standard error";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(dir.exists("PROTO.BBS"));
}

TEST(KestamBinary, UnreadableSettingsFileIsPathFileAccessError) {
  // Root is needed to start the run as another user. That user matters because permission bits
  // don't stop root from reading a file of mode 0.
  KESTAM_SKIP_UNLESS_ROOT();
  HostDir dir;
  dir.write("KESTAM.CFG", "Host\r\n\r\n\r\nPROTO\r\n");
  ASSERT_EQ(::chmod((dir / "KESTAM.CFG").c_str(), 0), 0);
  const auto run = runKestam(dir.path(), kNobody);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Path/File access error")) << run.output;
  EXPECT_EQ(run.errors, "kestam: KESTAM.CFG: Permission denied\n");
  EXPECT_EQ(run.exitStatus, 1);
}

// A failed run's one line on standard error: "kestam: what: why", before the
// report, which stays as it was on standard output.
TEST(KestamBinary, EachKindOfFailureTellsWhatAndWhyOnStandardError) {
  // Without a menu file these records still match a protocol, so the bad bulletin name case gets
  // past the matching and fails at the name.
  const std::int16_t matching[] = {0, 'Z'};
  const std::int16_t nobodyMatches[] = {346, -1, 'Q'};
  // Each case spoils one input and leaves sound what is checked before it. Settings lines count
  // only when ended by CR LF, so four lines with bare line feeds count as 1, and byte 26 ends the
  // text, so a PROTO after it leaves the count at 3.
  const struct {
    const char* name;
    std::string settings;
    std::string menu;  // none when empty
    // Written even when empty, since an empty USERS.DAT is a case of its own, unlike the menu,
    // which is then left out.
    std::string users;
    const char* message;
    // The whole of standard error, compared for equality, so a second line or a raw control byte
    // fails the case.
    const char* diagnostic;
  } cases[] = {
      {"an empty settings file", "", "", "", "Input past end of file",
       "kestam: KESTAM.CFG: no line, 4 needed\n"},
      {"one settings line", "Host\r\n", "", "", "Input past end of file",
       "kestam: KESTAM.CFG: 1 line, 4 needed\n"},
      {"three settings lines", "Host\r\nUSERS\\\r\nMENU\\\r\n", "", "", "Input past end of file",
       "kestam: KESTAM.CFG: 3 lines, 4 needed\n"},
      {"settings with bare line feeds", "Host\nUSERS\\\nMENU\\\nPROTO\n", "", "",
       "Input past end of file",
       "kestam: KESTAM.CFG: 1 line, 4 needed (its lines end in bare line feeds; the host's "
       "files end them with CR LF)\n"},
      {"byte 26 after settings line 3", "Host\r\nUSERS\\\r\nMENU\\\r\n\x1aPROTO\r\n", "", "",
       "Input past end of file", "kestam: KESTAM.CFG: 3 lines, 4 needed\n"},
      {"a directory that is not there", "Host\r\nnowhere/\r\n\r\nPROTO\r\n", "", "",
       "Path not found", "kestam: nowhere/USERS.DAT: No such file or directory\n"},
      {"a bad menu line", "Host\r\n\r\n\r\nPROTO\r\n", "E Ext,\r\nQ Quill\r\n",
       tools::userRecords(matching), "Illegal function call",
       "kestam: EXTPROT.MNU line 2: no comma after the name\n"},
      {"an empty user file", "Host\r\n\r\n\r\nPROTO\r\n", "", "", "Overflow",
       "kestam: USERS.DAT: no user record\n"},
      {"no record matching", "Host\r\n\r\n\r\nPROTO\r\n", "", tools::userRecords(nobodyMatches),
       "Overflow", "kestam: USERS.DAT: no record matches a protocol\n"},
      {"a bad bulletin name", "Host\r\n\r\n\r\nPRO*TO\r\n", "", tools::userRecords(matching),
       "Bad file name", "kestam: PRO*TO.BBS: a wildcard or control character in the name\n"},
      // One line, whatever bytes the name holds, and none of them raw.
      {"ESC, LF and BEL in a settings line", "Host\r\nUS\x1b[2J\x1b[31mERS\n\a/\r\n\r\nPROTO\r\n",
       "", tools::userRecords(matching), "Bad file name",
       "kestam: US\\x1b[2J\\x1b[31mERS\\n\\a/USERS.DAT: a wildcard or control character in the "
       "name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no menu or user file carries over to the next.
    HostDir dir;
    dir.write("KESTAM.CFG", c.settings);
    if (!c.menu.empty()) dir.write("EXTPROT.MNU", c.menu);
    dir.write("USERS.DAT", c.users);
    const auto run = runKestam(dir.path());
    EXPECT_TRUE(testing::isBannerAndReport(run.output, c.message)) << run.output;
    EXPECT_EQ(run.errors, c.diagnostic);
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(KestamBinary, ASettingsLineOf256MiBIsABadFileName) {
  HostDir dir;
  {
    // The inner scope closes the stream, and so flushes it, before the run reads the file.
    std::ofstream settings(dir / "KESTAM.CFG", std::ios::binary);
    settings << "Host\r\n";
    // One block written 256 times keeps the test from holding the whole line in memory.
    const std::string mebibyte(1 << 20, 'u');
    for (int i = 0; i < 256; ++i) settings << mebibyte;
    settings << "/\r\n\r\nPROTO\r\n";
    ASSERT_TRUE(settings.good());
  }
  const std::int16_t users[] = {0, 'Z'};
  dir.write("USERS.DAT", tools::userRecords(users));
  const auto run = runKestam(dir.path());
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Bad file name")) << run.output;
  EXPECT_EQ(run.exitStatus, 1);
  // One line, naming the path as far as it was kept.
  EXPECT_EQ(run.errors.rfind("kestam: " + std::string(130, 'u') + "USERS.DAT: ", 0), 0u)
      << run.errors;
  // The first line feed is also the last character, so there is exactly one line. Empty text would
  // pass here, as both sides are then npos, but not the prefix check above.
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;
  EXPECT_FALSE(dir.exists("PROTO.BBS"));
}

// Standard output carries the same report as for unreadable settings; only the diagnostic tells
// which file was refused.
TEST(KestamBinary, AFileRefusedToItsUserIsNamedWithTheSystemsReason) {
  KESTAM_SKIP_UNLESS_ROOT();
  HostDir dir;
  dir.write("KESTAM.CFG", "Host\r\n\r\n\r\nPROTO\r\n");
  const std::int16_t users[] = {0, 'Z'};
  dir.write("USERS.DAT", tools::userRecords(users));
  // Mode 0 refuses even a file's owner, so handing the directory over to the run's user does not
  // open this file. KESTAM.CFG keeps its mode, which lets the run get as far as the user file.
  ASSERT_EQ(::chmod((dir / "USERS.DAT").c_str(), 0), 0);
  dir.giveTo(kNobody);
  const auto run = runKestam(dir.path(), kNobody);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Path/File access error")) << run.output;
  EXPECT_EQ(run.errors, "kestam: USERS.DAT: Permission denied\n");
  EXPECT_EQ(run.exitStatus, 1);
}

}  // namespace
}  // namespace kestam
