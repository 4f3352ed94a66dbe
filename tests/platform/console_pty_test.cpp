// The real binary on a pseudo-terminal: the failure report, the closing
// key wait and what the terminal is left with.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "host_dir.h"
#include "pty_run.h"

namespace kestam {
namespace {

using namespace std::chrono_literals;
using testing::HostDir;
using testing::Pty;
using testing::PtyRun;
using testing::PtyRunOptions;

constexpr const char* kPrompt = "Hit any key to return to system";
// What the console leaves behind at exit: plain attributes, cursor shown.
constexpr const char* kRestoreScreen = "\x1b[0m\x1b[?25h";

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A report line as the terminal shows it: plain attributes, the line end
// before it, the message, the module and location, the line end after it.
struct ReportLine {
  size_t at = 0, length = 0;
  std::string message;
};

bool isHexDigits(std::string_view text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

std::optional<ReportLine> findReport(const std::string& out) {
  const std::string head = "\x1b[0m\r\r\n", middle = " in module KESTAM10 at address ";
  const size_t where = out.find(middle);
  if (where == std::string::npos) return std::nullopt;
  const size_t start = out.rfind(head, where);
  const size_t end = where + middle.size() + 9 + 3;
  if (start == std::string::npos || end > out.size()) return std::nullopt;
  const std::string_view location(out.data() + where + middle.size(), 9);
  if (!isHexDigits(location.substr(0, 4)) || location[4] != ':' ||
      !isHexDigits(location.substr(5)) || out.compare(end - 3, 3, "\r\r\n") != 0)
    return std::nullopt;
  const size_t messageAt = start + head.size();
  return ReportLine{start, end - start, out.substr(messageAt, where - messageAt)};
}

TEST(ConsoleOnTerminal, FailureReportWaitsForOneKeyAndPutsTheTerminalBack) {
  HostDir dir;
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path());
  ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(run.running()) << "a wait that ends by itself";
  pty.type("\x03");  // Ctrl-C is a key like any other
  ASSERT_EQ(run.waitForExit(), 1) << pty.output();

  const std::string& out = pty.output();
  // Hidden cursor, the clearing in light grey on black, the banner in
  // yellow, the notice in cyan.
  const std::string start =
      "\x1b[?25l\x1b[0;37;40m\x1b[2J\x1b[H\x1b[0;93;40mWendlemoorquistaven v1.0\r\r\n"
      "\x1b[0;36;40m";
  EXPECT_EQ(out.substr(0, start.size()), start) << out;
  const auto report = findReport(out);
  ASSERT_TRUE(report) << out;
  EXPECT_EQ(report->message, "File not found");
  const size_t reportAt = report->at;
  // Standard error shares the terminal: the line that tells what failed
  // and why comes right after the notice line, then the empty row and the
  // report.
  const std::string diagnostic = "kestam: KESTAM.CFG: No such file or directory\r\n";
  const size_t noticeEnd = out.find("\r\r\n", start.size()) + 3;
  EXPECT_EQ(out.substr(noticeEnd, diagnostic.size()), diagnostic) << out;
  EXPECT_EQ(noticeEnd + diagnostic.size(), reportAt) << out;
  const std::string prompt = std::string("\x1b[0m\r\r\n") + kPrompt;
  EXPECT_EQ(out.find(prompt), reportAt + report->length) << out;
  // The key is not echoed: after the prompt only the line end and the
  // restoring sequences.
  const auto afterPrompt = out.find(prompt) + prompt.size();
  EXPECT_EQ(out.substr(std::min(afterPrompt, out.size())),
            std::string("\x1b[0m\r\r\n") + kRestoreScreen);
  EXPECT_TRUE(sameSettings(pty.settings(), before));
}

TEST(ConsoleOnTerminal, EveryKeyEndsTheWait) {
  const struct {
    const char* name;
    const char* key;
  } keys[] = {
      {"letter", "x"},      {"Enter", "\r"},     {"Ctrl-C", "\x03"}, {"Ctrl-D", "\x04"},
      {"Ctrl-S", "\x13"},   {"Ctrl-Z", "\x1a"},  {"Ctrl-\\", "\x1c"},
      {"Escape", "\x1b"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    HostDir dir;
    Pty pty;
    const termios before = pty.settings();
    PtyRun run(pty, dir.path());
    ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
    pty.type(k.key);
    EXPECT_EQ(run.waitForExit(5s), 1) << pty.output();
    EXPECT_TRUE(sameSettings(pty.settings(), before));
    EXPECT_TRUE(endsWith(pty.output(), kRestoreScreen)) << pty.output();
  }
}

TEST(ConsoleOnTerminal, KeysTypedBeforeTheReportAreDiscardedAndBreakKeysDoNothing) {
  HostDir dir;
  // Three lines are one short, which the run reports once it may read them.
  dir.write("KESTAM.CFG", "Host\r\nUSERS\\\r\nMENU\\\r\n");
  // Held by another run, the settings file's lock keeps this run waiting
  // (for up to 30 s) until the test lets go of it.
  int held = ::open((dir / "KESTAM.CFG").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path());
  // The banner is out, and the run is held at the settings file's lock.
  ASSERT_TRUE(pty.readUntil(
      [](const std::string& out) { return out.find("Wendlemoorquistaven") != out.npos; }, 10s));
  // The break keys first, as each one empties the input; one at a time, as
  // each one empties the echo still queued too. Echoed once the terminal
  // has them.
  for (const char* key : {"\x03", "\x1c", "\x1a", "x"}) {
    const std::string echo = key[0] == 'x' ? "x" : std::string("^") + char(key[0] + '@');
    const size_t from = pty.output().size();
    pty.type(key);
    ASSERT_TRUE(pty.readUntil(
        [&](const std::string& out) { return out.find(echo, from) != out.npos; }, 10s))
        << echo << "\n" << pty.output();
  }
  EXPECT_TRUE(run.running());

  ::close(held);
  ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
  EXPECT_TRUE(findReport(pty.output())) << pty.output();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(run.running()) << "the key typed early ended the wait";
  pty.type("y");
  EXPECT_EQ(run.waitForExit(5s), 1) << pty.output();
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  EXPECT_TRUE(endsWith(pty.output(), kRestoreScreen)) << pty.output();
}

TEST(ConsoleOnTerminal, EndingSignalDuringTheWaitPutsTheTerminalBack) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    HostDir dir;
    Pty pty;
    const termios before = pty.settings();
    PtyRun run(pty, dir.path());
    ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    EXPECT_EQ(run.waitForExit(5s), 128 + signal);
    EXPECT_TRUE(sameSettings(pty.settings(), before));
    EXPECT_TRUE(endsWith(pty.output(), kRestoreScreen)) << pty.output();
  }
}

TEST(ConsoleOnTerminal, RedirectedHandleMeansNoWait) {
  const struct {
    const char* name;
    bool stdinRedirected;
  } cases[] = {{"standard input", true}, {"standard output", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostDir dir;
    Pty pty;
    PtyRunOptions options;
    if (c.stdinRedirected) options.stdinPath = "/dev/null";
    else options.stdoutPath = dir / "out";
    PtyRun run(pty, dir.path(), options);
    EXPECT_EQ(run.waitForExit(5s), 1) << pty.output();
    const std::string shown = c.stdinRedirected ? pty.output() : dir.read("out");
    EXPECT_NE(shown.find("File not found in module KESTAM10 at address "), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find(kPrompt), std::string::npos);
    if (!c.stdinRedirected) {
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
      // The screen is still cleared, on the controlling terminal.
      EXPECT_NE(pty.output().find("\x1b[2J"), std::string::npos) << pty.output();
    }
    EXPECT_TRUE(endsWith(pty.output(), kRestoreScreen)) << pty.output();
  }
}

}  // namespace
}  // namespace kestam
