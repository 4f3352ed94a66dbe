#include "run/run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_console.h"
#include "memory_file_system.h"
#include "report_text.h"
#include "run/run_settings.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::FakeConsole;
using testing::FileOp;
using testing::MemoryFileSystem;

std::vector<std::string> bannerEvents() {
  return {"colour 7/0",
          "clear 7/0",
          "colour 14/0",
          "line " + std::string(testing::kTitle),
          "colour 3/0",
          std::string("line ") + kNoticeLine};
}

void expectReport(const std::string& text, const std::string& message) {
  EXPECT_TRUE(testing::isReport(text, message)) << text;
}

TEST(RunProgram, MissingSettingsFileReportsAndDoesNotWait) {
  FakeConsole console(/*interactive=*/false);
  MemoryFileSystem files;
  EXPECT_EQ(runProgram(console, files), 1);

  // The banner, the one line on standard error, then the report.
  std::vector<std::string> expected = bannerEvents();
  expected.push_back("diagnostic kestam: KESTAM.CFG: No such file or directory");
  ASSERT_GT(console.events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(console.events.begin(),
                                     console.events.begin() + expected.size()),
            expected);
  for (std::size_t i = expected.size(); i < console.events.size(); ++i) {
    EXPECT_EQ(console.events[i].rfind("text ", 0), 0u) << console.events[i];
  }
  EXPECT_EQ(console.diagnostics.size(), 1u);
  expectReport(console.plainText, "File not found");
  // Nothing but the one attempt at the settings file.
  ASSERT_EQ(files.callCount(), 1u);
  EXPECT_EQ(files.calls()[0].path, "KESTAM.CFG");
}

TEST(RunProgram, InteractiveFailureWaitsForAKeyAfterThePrompt) {
  FakeConsole console(/*interactive=*/true);
  MemoryFileSystem files;
  files.addFile("KESTAM.CFG", "1\r\n2\r\n3");
  EXPECT_EQ(runProgram(console, files), 1);

  const std::string prompt = "\r\nHit any key to return to system";
  ASSERT_GE(console.plainText.size(), prompt.size() + 2);
  const std::size_t reportEnd = console.plainText.size() - prompt.size() - 2;
  expectReport(console.plainText.substr(0, reportEnd), "Input past end of file");
  EXPECT_EQ(console.plainText.substr(reportEnd), prompt + "\r\n");

  // The prompt is out before the pause, the wait follows it, and only the
  // closing line end comes after the key.
  const auto& events = console.events;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], "pause");
  EXPECT_EQ(events[events.size() - 2], "wait");
  EXPECT_EQ(events.back(), "text \r\n");
  EXPECT_EQ(console.plainText.find(prompt), reportEnd);
  EXPECT_EQ(files.openCount(), 0u);
}

TEST(RunProgram, EveryFailureWhileReadingSettingsLeavesNoFileOpen) {
  const std::string settings = "1\r\n2\r\n3\r\n4\r\n";
  MemoryFileSystem probe;
  probe.addFile("KESTAM.CFG", settings);
  RunFile settingsFile = openSettingsFile(probe);
  readRunSettings(settingsFile);
  const std::size_t settingsCalls = probe.callCount();

  for (std::size_t n = 1; n <= settingsCalls; ++n) {
    SCOPED_TRACE(n);
    FakeConsole console;
    MemoryFileSystem files;
    files.addFile("KESTAM.CFG", settings);
    files.failCall(n, FileFault::deviceError);
    EXPECT_EQ(runProgram(console, files), 1);
    expectReport(console.plainText, "Device I/O error");
    EXPECT_EQ(files.openCount(), 0u);
    // Nothing runs after the failure but the close of the file it hit.
    ASSERT_LE(files.callCount(), n + 1);
    if (files.callCount() == n + 1) {
      EXPECT_EQ(files.calls().back().op, FileOp::close);
    }
  }
}

TEST(RunProgram, EachKindOfFailureTellsTheSysopWhatAndWhy) {
  const std::string settings = "Host\r\nHOST\\\r\nHOST\\\r\nBULL\\PROTO\r\n";
  struct Case {
    const char* name;
    std::function<void(MemoryFileSystem&)> host;
    const char* message;
    std::string diagnostic;
  };
  const std::int16_t nobodyMatches[] = {346, -1};
  const Case cases[] = {
      {"a refused user file",
       [&](MemoryFileSystem& files) {
         files.addFile("HOST\\USERS.DAT", "");
         // Opens: the settings file, the menu twice (missing, then created), the user file.
         files.failOp(FileOp::open, FileFault::accessDenied, 4);
       },
       "Path/File access error", "kestam: HOST\\USERS.DAT: injected fault 3"},
      {"an empty user file", [](MemoryFileSystem& files) { files.addFile("HOST\\USERS.DAT", ""); },
       "Overflow", "kestam: HOST\\USERS.DAT: no user record"},
      {"no record matching",
       [&](MemoryFileSystem& files) {
         files.addFile("HOST\\USERS.DAT", tools::userRecords(nobodyMatches));
       },
       "Overflow", "kestam: HOST\\USERS.DAT: no record matches a protocol"},
      {"a bad menu line",
       [](MemoryFileSystem& files) { files.addFile("HOST\\EXTPROT.MNU", "E Ext,\r\nQ Quill\r\n"); },
       "Illegal function call", "kestam: HOST\\EXTPROT.MNU line 2: no comma after the name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole console;
    MemoryFileSystem files;
    files.addFile("KESTAM.CFG", settings);
    files.addDirectory("BULL");
    c.host(files);
    EXPECT_EQ(runProgram(console, files), 1);
    EXPECT_EQ(console.diagnostics, std::vector<std::string>{c.diagnostic});
    expectReport(console.plainText, c.message);
  }
}

TEST(RunProgram, APhasesWarningIsWrittenOnceTheRunIsOverAndBeforeAnyReport) {
  const std::string warning =
      "kestam: HOST\\EXTPROT.MNU: its lines end in bare line feeds, so it reads as one line; the "
      "host's files end them with CR LF";
  const std::int16_t users[] = {0, 'E', 'Z'};
  const struct {
    const char* name;
    const char* menu;
    int status;
    std::vector<std::string> diagnostics;
  } cases[] = {
      {"a good run", "E Ext,1\nF Fxt,2\n", 0, {warning}},
      {"a failed run", "E Ext\nF Fxt\n", 1,
       {warning, "kestam: HOST\\EXTPROT.MNU line 1: no comma after the name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole console;
    MemoryFileSystem files;
    files.addFile("KESTAM.CFG", "Host\r\nHOST\\\r\nHOST\\\r\nPROTO\r\n");
    files.addFile("HOST\\USERS.DAT", tools::userRecords(users));
    files.addFile("HOST\\EXTPROT.MNU", c.menu);
    EXPECT_EQ(runProgram(console, files), c.status);
    EXPECT_EQ(console.diagnostics, c.diagnostics);
    // After the banner, and before the report if there is one.
    const std::vector<std::string> banner = bannerEvents();
    ASSERT_GT(console.events.size(), banner.size());
    EXPECT_EQ(console.events[banner.size()], "diagnostic " + warning);
    EXPECT_EQ(files.exists("PROTO.BBS"), c.status == 0);
  }
}

TEST(RunProgram, GoodRunShowsOnlyTheBannerAndOpensOneFileAtATime) {
  FakeConsole console(/*interactive=*/true);
  MemoryFileSystem files;
  files.addFile("KESTAM.CFG", "Host\r\nHOST\\\r\nHOST\\\r\nBULL\\PROTO\r\n");
  const std::int16_t users[] = {0, 'A', 'Z', 'Z', 'X'};
  files.addFile("HOST\\USERS.DAT", tools::userRecords(users));
  files.addDirectory("BULL");

  EXPECT_EQ(runProgram(console, files), 0);
  EXPECT_EQ(console.events, bannerEvents());
  EXPECT_TRUE(console.diagnostics.empty());
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_TRUE(files.exists("BULL\\PROTO.BBS"));

  // The settings file is opened and locked first, read, and held until the
  // last file is closed; the others are opened one at a time meanwhile.
  const auto& calls = files.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, FileOp::open);
  EXPECT_EQ(calls[0].path, "KESTAM.CFG");
  EXPECT_EQ(calls[1].op, FileOp::lock);
  EXPECT_EQ(calls.back().op, FileOp::close);
  EXPECT_EQ(calls.back().path, "KESTAM.CFG");
  EXPECT_EQ(files.mostOpenAtOnce(), 2u);
  std::size_t i = 2;
  while (i < calls.size() && calls[i].path == "KESTAM.CFG") ++i;
  for (; i + 1 < calls.size(); ++i) EXPECT_NE(calls[i].path, "KESTAM.CFG");
  EXPECT_EQ(files.contents("KESTAM.CFG"), "Host\r\nHOST\\\r\nHOST\\\r\nBULL\\PROTO\r\n");
}

TEST(RunProgram, NoticeLineIsOneLineShorterThanTheScreen) {
  const std::string notice = kNoticeLine;
  EXPECT_FALSE(notice.empty());
  EXPECT_LT(notice.size(), 80u);
  EXPECT_EQ(notice.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kestam
