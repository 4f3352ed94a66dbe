// SPDX-License-Identifier: MIT
#include "run/run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fake_console.h"
#include "forwarding_file_system.h"
#include "memory_file_system.h"
#include "report_text.h"
#include "run/settings_file.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::FakeConsole;
using testing::FileOp;
using testing::MemoryFileSystem;

// The screen cleared, then both lines in one call.
std::vector<std::string> bannerEvents() {
  return {"clear 7/0",
          "lines 14/0 " + std::string(testing::kTitle) + " | 3/0 " + std::string(kNoticeLine)};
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
  // The range below takes expected.size() events from the front, so a shorter list would be read
  // past its end. Asking for more than that also demands a report after the diagnostic.
  ASSERT_GT(console.events.size(), expected.size());
  EXPECT_EQ(
      std::vector<std::string>(console.events.begin(), console.events.begin() + expected.size()),
      expected);
  // A "pause" or "wait" event would fail this prefix check, which is how the test shows that a
  // console that is not interactive gets no wait for a key.
  for (std::size_t i = expected.size(); i < console.events.size(); ++i) {
    EXPECT_EQ(console.events[i].rfind("text ", 0), 0u) << console.events[i];
  }
  EXPECT_EQ(console.diagnostics.size(), 1u);
  expectReport(console.plainText, "File not found");
  // Nothing but the one attempt at the settings file, and its directory
  // let go.
  ASSERT_GE(files.callCount(), 2u);
  EXPECT_EQ(files.calls()[0].op, FileOp::locate);
  EXPECT_EQ(files.calls()[1].op, FileOp::open);
  for (const auto& call : files.calls()) {
    EXPECT_TRUE(call.path == "KESTAM.CFG" || call.op == FileOp::release) << call.path;
  }
}

TEST(RunProgram, InteractiveFailureWaitsForAKeyAfterThePrompt) {
  FakeConsole console(/*interactive=*/true);
  MemoryFileSystem files;
  files.addFile("KESTAM.CFG", "1\r\n2\r\n3");
  EXPECT_EQ(runProgram(console, files), 1);

  const std::string prompt = "\r\nHit any key to return to system";
  // Sizes are unsigned, so the subtraction below would wrap round on a text shorter than the
  // prompt and its closing CR LF, the 2 here.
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
  // find gives the first match from the front, so equality with reportEnd also rules out an
  // earlier copy of the prompt.
  EXPECT_EQ(console.plainText.find(prompt), reportEnd);
  EXPECT_EQ(files.openCount(), 0u);
}

// An undisturbed read over a probe file system counts the calls; then one run is made per call,
// failing at that call. A call added to the settings code is thus covered without a change here.
TEST(RunProgram, EveryFailureWhileReadingSettingsLeavesNoFileOpen) {
  const std::string settings = "1\r\n2\r\n3\r\n4\r\n";
  MemoryFileSystem probe;
  probe.addFile("KESTAM.CFG", settings);
  RunFile settingsFile = openSettingsFile(probe);
  readRunSettings(settingsFile);
  // Counted while settingsFile is still open, so its close is not among the calls. In the order
  // that the good run below checks, call 1 is the locate, call 2 the open and call 3 the release
  // that the loop skips; the reads follow.
  const std::size_t settingsCalls = probe.callCount();

  for (std::size_t n = 1; n <= settingsCalls; ++n) {
    SCOPED_TRACE(n);
    // Letting a directory go cannot fail the run.
    if (probe.calls()[n - 1].op == FileOp::release) continue;
    FakeConsole console;
    MemoryFileSystem files;
    files.addFile("KESTAM.CFG", settings);
    files.failCall(n, FileFault::deviceError);
    EXPECT_EQ(runProgram(console, files), 1);
    expectReport(console.plainText, "Device I/O error");
    EXPECT_EQ(files.openCount(), 0u);
    // Nothing runs after the failure but the close of the file it hit, or
    // of its directory.
    for (std::size_t after = n; after < files.callCount(); ++after) {
      // Index n is the call after the failing one: with n = 2 the open is calls()[1], and the
      // first call looked at is calls()[2]. The message adds 1 to count from 1 again.
      const FileOp op = files.calls()[after].op;
      EXPECT_TRUE(op == FileOp::close || op == FileOp::discard || op == FileOp::release)
          << "call " << after + 1;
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
  // Each host function adds only what its case needs on top of the settings file and BULL. The bad
  // menu case lays no user file and still expects the menu's line, so the menu has to fail before
  // the missing user file is noticed.
  const Case cases[] = {
      {"a refused user file",
       [&](MemoryFileSystem& files) {
         files.addFile("HOST\\USERS.DAT", "");
         // The fault is tied to this path, so the settings file, opened earlier by the same
         // operation, still opens.
         files.failOn(FileOp::open, "HOST\\USERS.DAT", FileFault::accessDenied);
       },
       "Path/File access error", "kestam: HOST\\USERS.DAT: injected accessDenied"},
      {"an empty user file", [](MemoryFileSystem& files) { files.addFile("HOST\\USERS.DAT", ""); },
       "Overflow", "kestam: HOST\\USERS.DAT: no user record"},
      {"a missing user file", [](MemoryFileSystem& files) { files.addDirectory("HOST"); },
       "Overflow", "kestam: HOST\\USERS.DAT: does not exist, so there is no user record"},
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
      {"a failed run",
       "E Ext\nF Fxt\n",
       1,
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
    // No bulletin is laid beforehand, so the file can exist only if the run wrote it; a run that
    // ends with status 1 must leave none.
    EXPECT_EQ(files.exists("PROTO.BBS"), c.status == 0);
  }
}

TEST(RunProgram, GoodRunShowsOnlyTheBannerAndOpensOneFileAtATime) {
  // On an interactive console a prompt, pause or wait would be recorded as an event, so the exact
  // match with the banner below shows that a good run ends without one.
  FakeConsole console(/*interactive=*/true);
  MemoryFileSystem files;
  files.addFile("KESTAM.CFG", "Host\r\nHOST\\\r\nHOST\\\r\nBULL\\PROTO\r\n");
  const std::int16_t users[] = {0, 'A', 'Z', 'Z', 'X'};
  // HOST gets a user file but no EXTPROT.MNU, and the run still has to end with 0: a missing menu
  // is no failure.
  files.addFile("HOST\\USERS.DAT", tools::userRecords(users));
  files.addDirectory("BULL");

  EXPECT_EQ(runProgram(console, files), 0);
  EXPECT_EQ(console.events, bannerEvents());
  EXPECT_TRUE(console.diagnostics.empty());
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_TRUE(files.exists("BULL\\PROTO.BBS"));

  // The settings file is walked to and opened first (its directory let go
  // on the way), read and closed before any other path is walked; the
  // others are then opened one at a time. Nothing is locked.
  const auto& calls = files.calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, FileOp::locate);
  EXPECT_EQ(calls[1].op, FileOp::open);
  EXPECT_EQ(calls[1].path, "KESTAM.CFG");
  EXPECT_EQ(calls[2].op, FileOp::release);
  // Index 3 is the first call after the release. The loop passes over the reads, however many
  // there are, and stops at the first other call, which must be the close; the ASSERT covers a
  // list that ends without one.
  std::size_t i = 3;
  while (i < calls.size() && (calls[i].op == FileOp::readAt || calls[i].op == FileOp::nextData))
    ++i;
  ASSERT_LT(i, calls.size());
  EXPECT_EQ(calls[i].op, FileOp::close);
  EXPECT_EQ(calls[i].path, "KESTAM.CFG");
  for (++i; i < calls.size(); ++i) EXPECT_NE(calls[i].path, "KESTAM.CFG");
  EXPECT_EQ(files.mostOpenAtOnce(), 1u);
  EXPECT_EQ(files.locatedCount(), 0u);
  EXPECT_EQ(files.contents("KESTAM.CFG"), "Host\r\nHOST\\\r\nHOST\\\r\nBULL\\PROTO\r\n");
}

TEST(DiagnosticLine, WritesEveryControlByteAsAnEscape) {
  // The last input is given its length, 6, because it starts with a zero byte, where a plain
  // literal would end and leave the string empty. Bytes with a short C escape use it, such as \n;
  // other control bytes become \x and two hex digits, so 31 gives \x1f.
  const struct {
    std::string detail;
    std::string line;
  } cases[] = {
      {"USERS.DAT: Permission denied", "kestam: USERS.DAT: Permission denied"},
      // Backslashes, as in the host's paths, and bytes of code page 437 stay.
      {"C\\BBS\\\xb3\xff.DAT", "kestam: C\\BBS\\\xb3\xff.DAT"},
      {"US\x1b[31mERS\n\a/USERS.DAT", "kestam: US\\x1b[31mERS\\n\\a/USERS.DAT"},
      {"\b\t\v\f\r", "kestam: \\b\\t\\v\\f\\r"},
      {std::string("\0\x01\x1f\x7f ~", 6), "kestam: \\x00\\x01\\x1f\\x7f ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(diagnosticLine(c.detail), c.line);
  }
  // No byte below 32 or 127 is left, of all 256.
  std::string every;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  for (const char c : diagnosticLine(every)) {
    // char may be signed, and byte 255 would then compare as -1, below 32.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 32 && byte != 127) << "byte " << int(byte);
  }
}

TEST(RunProgram, AControlByteInAFileNameReachesStandardErrorEscaped) {
  FakeConsole console;
  MemoryFileSystem files;
  files.addFile("KESTAM.CFG", "Host\r\nUS\x1b[2JERS\n\a\\\r\n\r\nPROTO\r\n");
  files.addDirectory("US\x1b[2JERS\n\a");
  files.failOn(FileOp::open, "US\x1b[2JERS\n\a\\USERS.DAT", FileFault::badName);
  EXPECT_EQ(runProgram(console, files), 1);
  ASSERT_EQ(console.diagnostics.size(), 1u);
  EXPECT_EQ(console.diagnostics[0].rfind("kestam: US\\x1b[2JERS\\n\\a\\USERS.DAT: ", 0), 0u)
      << console.diagnostics[0];
}

/// Says the system has no memory left once the user file is scanned.
class NoMemoryToScan final : public testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // bad_alloc is no run error, so runProgram lets it through. The case that uses this class
  // expects the message in the lines given to runCatchingAll, not on its FakeConsole, which shows
  // where it was caught.
  DataRegion nextData(ReadFile&, std::uint64_t) override { throw std::bad_alloc(); }
};

// A status that the run returns passes through unchanged. Of what it throws, bad_alloc gets fixed
// words, another std::exception its own what() text with control bytes escaped, and a value such
// as 42, which has no text, a general sentence.
TEST(RunCatchingAll, WhatIsNoRunErrorEndsTheRunWithOneLineAndStatusOne) {
  const std::int16_t users[] = {0, 'Z'};
  const struct {
    const char* name;
    // A lambda that only throws would deduce a void return type and could not be stored here,
    // hence the explicit int on those below.
    std::function<int()> run;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"a good run", [] { return 0; }, 0, {}},
      {"a failed run", [] { return 1; }, 1, {}},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 1, {"kestam: out of memory"}},
      {"out of memory in a phase",
       [&] {
         FakeConsole console;
         MemoryFileSystem memory;
         memory.addFile("KESTAM.CFG", "Host\r\n\r\n\r\nPROTO\r\n");
         memory.addFile("USERS.DAT", tools::userRecords(users));
         NoMemoryToScan files(memory);
         return runProgram(console, files);
       },
       1,
       {"kestam: out of memory"}},
      {"another exception",
       []() -> int { throw std::length_error("too long:\x1b[2J"); },
       1,
       {"kestam: too long:\\x1b[2J"}},
      {"no exception at all", []() -> int { throw 42; }, 1, {"kestam: an unexpected failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // The view may refer to text that is gone once the callback returns, so it is copied into a
    // string.
    EXPECT_EQ(runCatchingAll(c.run, [&](std::string_view line) { lines.emplace_back(line); }),
              c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(RunProgram, NoticeLineFitsOnOneScreenLine) {
  const std::string notice = kNoticeLine;
  EXPECT_FALSE(notice.empty());
  EXPECT_LT(notice.size(), 80u);
  EXPECT_EQ(notice.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kestam
