// SPDX-License-Identifier: MIT
// The real binary on a pseudo-terminal: the failure report, the closing
// key wait, signals, background runs and what the terminal is left with.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "case_name.h"
#include "host_dir.h"
#include "pty_run.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

using namespace std::chrono_literals;
using testing::HostDir;
using testing::Pty;
using testing::PtyRun;
using testing::PtyRunOptions;

constexpr const char* kPrompt = "Hit any key to return to system";
// What a run in an empty directory writes to standard error, as the
// terminal shows it.
constexpr std::string_view kDiagnostic = "kestam: KESTAM.CFG: No such file or directory\r\n";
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

// The cursor was hidden and shown again after its last hiding.
bool cursorShownAgain(const std::string& text) {
  const std::string out = testing::withoutEmulatorNotes(text);
  const size_t hidden = out.rfind("\x1b[?25l");
  return hidden != std::string::npos && out.find("\x1b[?25h", hidden) != std::string::npos;
}

// Settings of a host in the run's directory, its bulletin PROTOCOL.BBS.
constexpr const char* kSettings = "x\r\n\r\n\r\nPROTOCOL\r\n";

// A host that a run gets through without a failure.
void goodHost(const HostDir& dir) {
  dir.write("KESTAM.CFG", kSettings);
  const std::int16_t users[] = {0, 'Z', 'Z', 'X'};
  dir.write("USERS.DAT", tools::userRecords(users));
}

/// A FIFO in `dir` for a run's standard error, filled to the brim, so that
/// the run's first line there holds it until the test lets go: a run at
/// work, its banner out and its report not yet, for as long as a test
/// needs.
class HeldStandardError {
 public:
  explicit HeldStandardError(const HostDir& dir) : path_(dir / "STDERR.FIFO") {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Read and write, so that the run's open finds a reader and waits not.
    fifo_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) throw std::runtime_error("the FIFO does not open");
    const std::string page(4096, '.');
    while (::write(fifo_, page.data(), page.size()) > 0) {
    }
    while (::write(fifo_, ".", 1) > 0) {
    }
  }
  ~HeldStandardError() { ::close(fifo_); }
  HeldStandardError(const HeldStandardError&) = delete;
  HeldStandardError& operator=(const HeldStandardError&) = delete;

  const std::string& path() const { return path_; }
  /// Lets the run go on: empties the FIFO, which stays open for reading.
  void release() {
    char buffer[4096];
    while (::read(fifo_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  std::string path_;
  int fifo_ = -1;
};

// A terminal puts a CR before every LF it is sent.
constexpr std::string_view kLineEnd = "\r\r\n";

// A report line as the terminal shows it: plain attributes before it.
std::optional<testing::ReportLine> findReport(const std::string& out) {
  constexpr std::string_view kPlain = "\x1b[0m";
  auto report = testing::findReport(out, kLineEnd);
  if (!report || report->at < kPlain.size() ||
      out.compare(report->at - kPlain.size(), kPlain.size(), kPlain) != 0)
    return std::nullopt;
  report->at -= kPlain.size();
  report->length += kPlain.size();
  return report;
}

// The terminal's settings are as they were before the run, and the screen
// is left as the console leaves it.
void expectTerminalPutBack(const Pty& pty, const termios& before) {
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  EXPECT_TRUE(endsWith(testing::withoutEmulatorNotes(pty.output()), kRestoreScreen))
      << pty.output();
}

TEST(ConsoleOnTerminal, FailureReportWaitsForOneKeyAndPutsTheTerminalBack) {
  HostDir dir;
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path());
  ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
  // A read in this mode returns only when a byte comes: one at least
  // (VMIN), and no timer (VTIME).
  const termios waiting = pty.settings();
  EXPECT_EQ(waiting.c_cc[VMIN], 1);
  EXPECT_EQ(waiting.c_cc[VTIME], 0);
  EXPECT_TRUE(run.running()) << "a wait that ends by itself";
  pty.type("\x03");  // Ctrl-C is a key like any other
  ASSERT_EQ(run.waitForExit(), 1) << pty.output();

  const std::string& out = pty.output();
  // Hidden cursor, the clearing in light grey on black, the banner in
  // yellow, the notice in cyan.
  const std::string start = "\x1b[?25l\x1b[0;37;40m\x1b[2J\x1b[H\x1b[0;93;40m" +
                            std::string(testing::kTitle) + std::string(kLineEnd) + "\x1b[0;36;40m";
  EXPECT_EQ(out.substr(0, start.size()), start) << out;
  const auto report = findReport(out);
  ASSERT_TRUE(report) << out;
  EXPECT_EQ(report->message, "File not found");
  const size_t reportAt = report->at;
  // Standard error shares the terminal: its one line comes after the notice
  // line and before the report, which keeps its line end before it.
  const size_t noticeEnd = out.find(kLineEnd, start.size()) + kLineEnd.size();
  EXPECT_EQ(out.substr(noticeEnd, reportAt - noticeEnd), kDiagnostic) << out;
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
      {"letter", "x"},    {"Enter", "\r"},    {"Ctrl-C", "\x03"},  {"Ctrl-D", "\x04"},
      {"Ctrl-S", "\x13"}, {"Ctrl-Z", "\x1a"}, {"Ctrl-\\", "\x1c"}, {"Escape", "\x1b"},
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
    expectTerminalPutBack(pty, before);
  }
}

TEST(ConsoleOnTerminal, KeysTypedBeforeTheReportAreDiscardedAndBreakKeysDoNothing) {
  HostDir dir;
  // Three lines are one short: the run tells why on standard error, where
  // it is held until the test lets go, and then reports.
  dir.write("KESTAM.CFG", "Host\r\nUSERS\\\r\nMENU\\\r\n");
  HeldStandardError held(dir);
  PtyRunOptions options;
  options.stderrPath = held.path();
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path(), options);
  // The banner is out, and the run is held before its report.
  ASSERT_TRUE(pty.readUntil(
      [](const std::string& out) { return out.find(testing::kTitle) != out.npos; }, 10s));
  // The break keys first, as each one empties the input; one at a time, as
  // each one empties the echo still queued too. Echoed once the terminal
  // has them.
  for (const char* key : {"\x03", "\x1c", "\x1a", "x"}) {
    const std::string echo = key[0] == 'x' ? "x" : std::string("^") + char(key[0] + '@');
    const size_t from = pty.output().size();
    pty.type(key);
    ASSERT_TRUE(pty.readUntil(
        [&](const std::string& out) { return out.find(echo, from) != out.npos; }, 10s))
        << echo << "\n"
        << pty.output();
  }
  EXPECT_TRUE(run.running());
  EXPECT_FALSE(findReport(pty.output())) << pty.output();

  held.release();
  ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
  EXPECT_TRUE(findReport(pty.output())) << pty.output();
  // Asleep in its read of one key, it found none of those typed early.
  EXPECT_TRUE(run.waitForBlockedRead()) << "the key typed early ended the wait";
  pty.type("y");
  EXPECT_EQ(run.waitForExit(5s), 1) << pty.output();
  expectTerminalPutBack(pty, before);
}

/// Every signal that can be caught and whose default action ends the
/// process (the break keys, SIGPIPE and SIGXFSZ aside: they are ignored),
/// by its name.
std::vector<std::pair<std::string, int>> endingSignals() {
  std::vector<std::pair<std::string, int>> signals = {
      {"HUP", SIGHUP},   {"ILL", SIGILL},       {"TRAP", SIGTRAP}, {"ABRT", SIGABRT},
      {"BUS", SIGBUS},   {"FPE", SIGFPE},       {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},
      {"USR2", SIGUSR2}, {"ALRM", SIGALRM},     {"TERM", SIGTERM}, {"STKFLT", SIGSTKFLT},
      {"XCPU", SIGXCPU}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"IO", SIGIO},
      {"PWR", SIGPWR},   {"SYS", SIGSYS}};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    signals.emplace_back("RTMIN_" + std::to_string(signal - SIGRTMIN), signal);
  return signals;
}

class EndingSignal : public ::testing::TestWithParam<std::pair<std::string, int>> {};

/// Whether a program of the target can be sent `signal`: qemu-user keeps
/// some of the host's real-time signals for itself, and refuses to send
/// the target's signals it has no host signal for.
bool emulatorCarries(int signal) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(signal, &ignore, &before) != 0) return false;
  const bool sent = ::kill(::getpid(), signal) == 0;
  ::sigaction(signal, &before, nullptr);
  return sent;
}

TEST_P(EndingSignal, DuringTheWaitPutsTheTerminalBackAndEndsTheRunByIt) {
  const int signal = GetParam().second;
  if (testing::underEmulator() && !emulatorCarries(signal))
    GTEST_SKIP() << "under qemu-user: signal " << signal
                 << " has no host signal that qemu could carry";
  HostDir dir;
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path());
  ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
  ASSERT_EQ(::kill(run.pid(), signal), 0);
  EXPECT_EQ(run.waitForExit(5s), 128 + signal);
  const termios after = pty.settings();
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  EXPECT_TRUE(cursorShownAgain(pty.output())) << pty.output();
  expectTerminalPutBack(pty, before);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::ValuesIn(endingSignals()),
                         [](const auto& info) { return info.param.first; });

TEST(ConsoleOnTerminal, BreakAndHeldOffSignalsDuringTheWaitDoNothing) {
  HostDir dir;
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path());
  ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
  // A signal the run handled would be taken before the key below is read,
  // and end the run as that signal: the exit status tells, with no wait.
  for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE, SIGXFSZ, SIGTTIN, SIGTTOU})
    ASSERT_EQ(::kill(run.pid(), signal), 0);
  EXPECT_TRUE(run.running()) << "ended by a signal that the run ignores";
  EXPECT_FALSE(run.stopped());
  pty.type("x");
  EXPECT_EQ(run.waitForExit(5s), 1) << pty.output();
  expectTerminalPutBack(pty, before);
}

TEST(ConsoleOnTerminal, EndingSignalDuringTheRunShowsTheCursor) {
  HostDir dir;
  // A settings line short: held at its line to standard error, the run is
  // at work, the banner out, until the signal comes.
  dir.write("KESTAM.CFG", "Host\r\n\r\n\r\n");
  HeldStandardError held(dir);
  PtyRunOptions options;
  options.stderrPath = held.path();
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path(), options);
  // The notice line in cyan, and its line end.
  ASSERT_TRUE(pty.readUntil(
      [](const std::string& out) {
        const size_t notice = out.find("\x1b[0;36;40m");
        return notice != out.npos && out.find("\r\n", notice) != out.npos;
      },
      10s))
      << pty.output();
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(run.waitForExit(5s), 128 + SIGTERM);
  EXPECT_FALSE(findReport(pty.output())) << pty.output();
  EXPECT_TRUE(cursorShownAgain(pty.output())) << pty.output();
  expectTerminalPutBack(pty, before);
}

TEST(ConsoleOnTerminal, SignalIgnoredAtStartStaysIgnored) {
  for (int signal : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    HostDir dir;
    Pty pty;
    PtyRunOptions options;
    options.ignoredSignals = {signal};
    PtyRun run(pty, dir.path(), options);
    ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
    // Handled, it would be taken before the key is read, and end the run.
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    EXPECT_TRUE(run.running()) << "ended by an ignored signal";
    pty.type("x");
    EXPECT_EQ(run.waitForExit(5s), 1) << pty.output();
  }
}

TEST(ConsoleOnTerminal, StopAndContinueDuringTheWaitLeaveOneKeyEnough) {
  HostDir dir;
  Pty pty;
  const termios before = pty.settings();
  PtyRun run(pty, dir.path());
  ASSERT_TRUE(run.waitForKeyWait()) << pty.output();
  // Into its read, so that the stop interrupts it.
  ASSERT_TRUE(run.waitForBlockedRead()) << pty.output();
  ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
  ASSERT_TRUE(run.waitForStop(5s));
  // What a shell does while its job is stopped.
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &before), 0);
  ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
  ASSERT_TRUE(run.waitForKeyWait(5s)) << "the wait's mode was not set again";
  pty.type("x");
  EXPECT_EQ(run.waitForExit(5s), 1) << pty.output();
  expectTerminalPutBack(pty, before);
}

// What the run owns of the terminal: the screen only with standard output
// on it in the foreground, a key wait only with standard input on it too.
// In the background, TOSTOP or not, it writes plain text and is not stopped.
struct OwnershipCase {
  const char* what;
  bool goodHost;       // else an empty directory: the settings file is missing
  bool stdinFromNull;  // else the terminal
  bool stdoutToFile;   // else the terminal
  bool background;
  bool stopOnOutput;  // TOSTOP set on the terminal
  int status;
  ::testing::Matcher<const std::string&> terminal;
  ::testing::Matcher<const std::string&> file;  // `_` when there is none
};

void PrintTo(const OwnershipCase& c, std::ostream* os) { *os << c.what; }

// The report of the missing settings file, its lines ended by `lineEnd`.
MATCHER_P(ReportsNoSettings, lineEnd, "holds the report of a missing file") {
  const auto report = testing::findReport(arg, lineEnd);
  return report && report->message == "File not found";
}

std::vector<OwnershipCase> ownershipCases() {
  using ::testing::_;
  using ::testing::AllOf;
  using ::testing::EndsWith;
  using ::testing::Eq;
  using ::testing::HasSubstr;
  using ::testing::Not;
  using ::testing::StartsWith;
  const auto plain = Not(HasSubstr("\x1b"));
  const auto noPrompt = Not(HasSubstr(kPrompt));
  const std::string end(kLineEnd);
  // what, good host, stdin /dev/null, stdout to a file, background, TOSTOP
  //   -> status, terminal bytes, file bytes
  return {
      {"background", false, false, false, true, false, 1,
       AllOf(plain, ReportsNoSettings(kLineEnd), noPrompt), _},
      {"background with TOSTOP", false, false, false, true, true, 1,
       AllOf(plain, ReportsNoSettings(kLineEnd), noPrompt), _},
      // The banner as a redirected run writes it, each LF with the
      // terminal's CR before it, and no escape sequence at all.
      {"good run in the background", true, false, false, true, false, 0,
       Eq(std::string(testing::kTitle) + end + kNoticeLine + end), _},
      {"good run with standard output to a file", true, false, true, false, false, 0, Eq(""),
       AllOf(StartsWith(testing::banner()), plain)},
      {"standard input from /dev/null", false, true, false, false, false, 1,
       AllOf(ReportsNoSettings(kLineEnd), noPrompt, EndsWith(kRestoreScreen)), _},
      // No screen control anywhere: the terminal gets only standard error.
      {"standard output to a file", false, false, true, false, false, 1,
       Eq(std::string(kDiagnostic)), AllOf(ReportsNoSettings("\r\n"), noPrompt, plain)},
  };
}

class TerminalOwnership : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(TerminalOwnership, ScreenControlAndKeyWaitOnlyForWhatTheRunOwns) {
  const OwnershipCase& c = GetParam();
  HostDir dir;
  if (c.goodHost) goodHost(dir);
  Pty pty;
  termios settings = pty.settings();
  if (c.stopOnOutput) {
    settings.c_lflag |= TOSTOP;
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &settings), 0);
  }
  PtyRunOptions options;
  if (c.stdinFromNull) options.stdinPath = "/dev/null";
  if (c.stdoutToFile) options.stdoutPath = dir / "out";
  options.background = c.background;
  PtyRun run(pty, dir.path(), options);
  EXPECT_EQ(run.waitForExit(5s), c.status) << (run.stopped() ? "stopped" : "") << pty.output();
  EXPECT_THAT(pty.output(), c.terminal);
  if (c.stdoutToFile) {
    EXPECT_THAT(dir.read("out"), c.file);
  }
  EXPECT_EQ(dir.exists("PROTOCOL.BBS"), c.goodHost);
  EXPECT_TRUE(sameSettings(pty.settings(), settings));
}

INSTANTIATE_TEST_SUITE_P(Runs, TerminalOwnership, ::testing::ValuesIn(ownershipCases()),
                         testing::caseName<OwnershipCase>);

}  // namespace
}  // namespace kestam
