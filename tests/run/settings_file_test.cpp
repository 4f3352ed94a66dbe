// SPDX-License-Identifier: MIT
#include "run/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "core/run_error.h"
#include "memory_file_system.h"
#include "run_errors.h"

namespace kestam {
namespace {

using testing::FileOp;
using testing::MemoryFileSystem;

using namespace std::string_literals;

struct SettingsCase {
  const char* name;
  std::string bytes;
  std::optional<RunSettings> settings;  // none: "Input past end of file"
  std::string detail = {};              // what the sysop is told then
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingsCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

// The settings read as a run reads them: opened, read, closed.
RunSettings readSettings(FileSystem& files) {
  // If the read throws, close is never reached and letting the file go is left to RunFile's
  // destructor; the openCount checks below depend on that.
  RunFile file = openSettingsFile(files);
  RunSettings settings = readRunSettings(file);
  // Closing explicitly lets a failure at the close surface as an error; the fault table below has
  // such a case.
  file.close(Place::settingsRead);
  return settings;
}

const std::string kBareLineFeedHint =
    " (its lines end in bare line feeds; the host's files end them with CR LF)";

RunSettings values(std::string user, std::string menu, std::string bulletin) {
  return RunSettings{std::move(user), std::move(menu), std::move(bulletin)};
}

std::vector<SettingsCase> settingsCases() {
  const RunSettings host = values("D:\\HOST\\", "D:\\HOST\\MENUS\\", "D:\\HOST\\BULL\\PROTO");
  const std::string longLine(700, 'L');
  const std::string pathLong(129, 'P');
  // Literals with a NUL inside carry the s suffix, because a plain literal would be cut at the
  // first one. "\x1a" stands apart from "four" because a hex escape takes in every hex digit that
  // follows, and f is one.
  return {
      {"cr lf", "Host name\r\nD:\\HOST\\\r\nD:\\HOST\\MENUS\\\r\nD:\\HOST\\BULL\\PROTO\r\n", host},
      {"lone cr", "Host name\rD:\\HOST\\\rD:\\HOST\\MENUS\\\rD:\\HOST\\BULL\\PROTO\r", host},
      {"no line end after line 4",
       "Host name\r\nD:\\HOST\\\r\nD:\\HOST\\MENUS\\\r\nD:\\HOST\\BULL\\PROTO", host},
      {"fifth line ignored",
       "Host name\r\nD:\\HOST\\\r\nD:\\HOST\\MENUS\\\r\nD:\\HOST\\BULL\\PROTO\r\nfifth\0\x1a\r\n"s,
       host},
      {"empty values", "\r\n\r\n\r\n\r\n", values("", "", "")},
      {"two cr then lf make an empty line", "one\r\r\ntwo\r\nthree\r\n",
       values("", "two", "three")},
      {"blanks, nul and case kept", "x\r\n  D:\\Host\\ \r\nm\0en\0u\\\r\nBull Etin\r\n"s,
       values("  D:\\Host\\ ", "menu\\", "Bull Etin")},
      {"line as long as a path may be", "x\r\n" + pathLong + "\r\nm\r\nb\r\n",
       values(pathLong, "m", "b")},
      // One byte past the longest path is kept, so the path is still too
      // long: a bad name, as the whole line would give.
      {"longer line", "x\r\n" + longLine + "\r\n" + longLine + "m\r\nb" + longLine + "\r\n",
       values(longLine.substr(0, 130), longLine.substr(0, 130), "b" + longLine.substr(0, 129))},
      {"empty file", "", std::nullopt, "KESTAM.CFG: no line, 4 needed"},
      {"one line", "one\r\n", std::nullopt, "KESTAM.CFG: 1 line, 4 needed"},
      {"three lines", "one\r\ntwo\r\nthree\r\n", std::nullopt, "KESTAM.CFG: 3 lines, 4 needed"},
      {"three lines, last without line end", "one\r\ntwo\r\nthree", std::nullopt,
       "KESTAM.CFG: 3 lines, 4 needed"},
      {"bare lf line ends", "one\ntwo\nthree\nfour\n", std::nullopt,
       "KESTAM.CFG: 1 line, 4 needed" + kBareLineFeedHint},
      {"bare lf after a cr lf line", "one\r\ntwo\nthree\nfour\n", std::nullopt,
       "KESTAM.CFG: 2 lines, 4 needed" + kBareLineFeedHint},
      {"byte 26 after line 3",
       "one\r\ntwo\r\nthree\r\n\x1a"
       "four\r\n",
       std::nullopt, "KESTAM.CFG: 3 lines, 4 needed"},
  };
}

class SettingsCases : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsCases, ReadsLinesTwoToFour) {
  const SettingsCase& c = GetParam();
  MemoryFileSystem files;
  // Read-only, so that an open for anything but reading would fail.
  files.addFile("KESTAM.CFG", c.bytes, /*readOnly=*/true);
  if (c.settings) {
    const RunSettings got = readSettings(files);
    EXPECT_EQ(got.userDir, c.settings->userDir);
    EXPECT_EQ(got.menuDir, c.settings->menuDir);
    EXPECT_EQ(got.bulletinBase, c.settings->bulletinBase);
  } else {
    // The result is empty when nothing was thrown, so the ASSERT has to come before error is
    // dereferenced.
    const auto error = testing::raisedBy([&] { readSettings(files); });
    ASSERT_TRUE(error) << "a short file was accepted";
    EXPECT_EQ(error->message(), "Input past end of file");
    EXPECT_EQ(error->detail(), c.detail);
  }
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(files.contents("KESTAM.CFG"), c.bytes);
  for (const auto& call : files.calls()) {
    if (call.op == FileOp::release) continue;  // the working directory, let go
    EXPECT_EQ(call.path, "KESTAM.CFG");
    // This is a list of what is allowed: any other operation on the settings file fails the test,
    // even in the cases that end in an error.
    EXPECT_TRUE(call.op == FileOp::locate || call.op == FileOp::open || call.op == FileOp::readAt ||
                call.op == FileOp::nextData || call.op == FileOp::close ||
                call.op == FileOp::discard);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a case name such as "cr lf" is converted first, and two that came out alike would clash.
INSTANTIATE_TEST_SUITE_P(Files, SettingsCases, ::testing::ValuesIn(settingsCases()),
                         [](const auto& info) { return testing::testNameOf(info.param.name); });

TEST(ReadRunSettings, NothingAfterLineFourIsRead) {
  MemoryFileSystem files;
  files.addFile("KESTAM.CFG", "1\r\n2\r\n3\r\n4\r\n" + std::string(1 << 20, 'T'));
  readSettings(files);
  const auto reads = std::count_if(files.calls().begin(), files.calls().end(),
                                   [](const auto& call) { return call.op == FileOp::readAt; });
  EXPECT_EQ(reads, 1);
}

TEST(ReadRunSettings, MissingFileIsFileNotFoundAndNamesTheFile) {
  MemoryFileSystem files;
  // This name differs from the wanted one in its last letter and the four lines are complete, so
  // only the name can make the read fail.
  files.addFile("KESTAM.CFX", "1\r\n2\r\n3\r\n4\r\n");
  const auto error = testing::raisedBy([&] { readSettings(files); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "File not found");
  EXPECT_EQ(error->detail(), "KESTAM.CFG: No such file or directory");
}

struct FaultCase {
  FileOp op;
  FileFault fault;
  const char* message;
};

TEST(ReadRunSettings, EachFailureGivesItsMessageAndLeavesNothingOpen) {
  // accessDenied and sharingViolation keep their message whichever step they hit, while five
  // different faults at the open all come out as "File not found". The close case fails after all
  // four lines were read and must still raise.
  const FaultCase cases[] = {
      {FileOp::locate, FileFault::pathNotFound, "File not found"},
      {FileOp::locate, FileFault::noHandle, "File not found"},
      {FileOp::locate, FileFault::accessDenied, "Path/File access error"},
      {FileOp::open, FileFault::notFound, "File not found"},
      {FileOp::open, FileFault::pathNotFound, "File not found"},
      {FileOp::open, FileFault::badName, "File not found"},
      {FileOp::open, FileFault::noHandle, "File not found"},
      {FileOp::open, FileFault::noDirectoryEntry, "File not found"},
      {FileOp::open, FileFault::sharingViolation, "Permission denied"},
      {FileOp::open, FileFault::accessDenied, "Path/File access error"},
      {FileOp::open, FileFault::notReady, "Disk not ready"},
      {FileOp::readAt, FileFault::deviceError, "Device I/O error"},
      {FileOp::readAt, FileFault::sharingViolation, "Permission denied"},
      {FileOp::close, FileFault::deviceError, "Device I/O error"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.message);
    MemoryFileSystem files;
    files.addFile("KESTAM.CFG", "1\r\n2\r\n3\r\n4\r\n");
    files.failOp(c.op, c.fault);
    const auto error = testing::raisedBy([&] { readSettings(files); });
    ASSERT_TRUE(error) << "the failure was lost";
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(files.openCount(), 0u);
    // When the open fails, its directory has already been located, so it has to be released on
    // that path as well as on the good one.
    EXPECT_EQ(files.locatedCount(), 0u);
  }
}

// place() tells the two steps apart: with no file the failure belongs to the open, and with a file
// of one line to the count of lines.
TEST(ReadRunSettings, OpenAndReadFailuresHavePlacesOfTheirOwn) {
  MemoryFileSystem missing;
  MemoryFileSystem shortFile;
  shortFile.addFile("KESTAM.CFG", "1\r\n");
  const auto openFailure = testing::raisedBy([&] { readSettings(missing); });
  const auto readFailure = testing::raisedBy([&] { readSettings(shortFile); });
  ASSERT_TRUE(openFailure && readFailure);
  EXPECT_EQ(openFailure->place(), Place::settingsOpen);
  EXPECT_EQ(readFailure->place(), Place::settingsLines);
}

}  // namespace
}  // namespace kestam
