#include "run/run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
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
          "line Wendlemoorquistaven v1.0",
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

  std::vector<std::string> expected = bannerEvents();
  ASSERT_GE(console.events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(console.events.begin(),
                                     console.events.begin() + expected.size()),
            expected);
  for (std::size_t i = expected.size(); i < console.events.size(); ++i) {
    EXPECT_EQ(console.events[i].rfind("text ", 0), 0u) << console.events[i];
  }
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
  readRunSettings(probe);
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

TEST(RunProgram, GoodRunShowsOnlyTheBannerAndOpensOneFileAtATime) {
  FakeConsole console(/*interactive=*/true);
  MemoryFileSystem files;
  files.addFile("KESTAM.CFG", "Host\r\nHOST\\\r\nHOST\\\r\nBULL\\PROTO\r\n");
  const std::int16_t users[] = {0, 'A', 'Z', 'Z', 'X'};
  files.addFile("HOST\\USERS.DAT", tools::userRecords(users));
  files.addDirectory("BULL");

  EXPECT_EQ(runProgram(console, files), 0);
  EXPECT_EQ(console.events, bannerEvents());
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(files.mostOpenAtOnce(), 1u);
  EXPECT_TRUE(files.exists("BULL\\PROTO.BBS"));

  // The settings are read first and closed before anything else is touched.
  const auto& calls = files.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().op, FileOp::open);
  std::size_t i = 0;
  while (i < calls.size() && calls[i].path == "KESTAM.CFG") ++i;
  ASSERT_GT(i, 1u);
  EXPECT_EQ(calls[i - 1].op, FileOp::close);
  for (; i < calls.size(); ++i) EXPECT_NE(calls[i].path, "KESTAM.CFG");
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
