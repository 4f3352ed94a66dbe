// The POSIX console layer in-process: colours, the bytes each kind of
// standard output gets, and the signal dispositions it holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "host_dir.h"
#include "platform/posix_console.h"
#include "pty_run.h"

namespace kestam {
namespace {

using testing::HostDir;
using testing::Pty;

TEST(AnsiColours, MapsEveryPaletteNumberOntoItsSgrColour) {
  const struct {
    int foreground, background;
    const char* sgr;
  } cases[] = {
      {0, 0, "\x1b[0;30;40m"},  {1, 0, "\x1b[0;34;40m"},  {2, 0, "\x1b[0;32;40m"},
      {3, 0, "\x1b[0;36;40m"},  {4, 0, "\x1b[0;31;40m"},  {5, 0, "\x1b[0;35;40m"},
      {6, 0, "\x1b[0;33;40m"},  {7, 0, "\x1b[0;37;40m"},  {8, 0, "\x1b[0;90;40m"},
      {9, 0, "\x1b[0;94;40m"},  {10, 0, "\x1b[0;92;40m"}, {11, 0, "\x1b[0;96;40m"},
      {12, 0, "\x1b[0;91;40m"}, {13, 0, "\x1b[0;95;40m"}, {14, 0, "\x1b[0;93;40m"},
      {15, 0, "\x1b[0;97;40m"}, {7, 1, "\x1b[0;37;44m"},  {7, 2, "\x1b[0;37;42m"},
      {7, 3, "\x1b[0;37;46m"},  {7, 4, "\x1b[0;37;41m"},  {7, 5, "\x1b[0;37;45m"},
      {7, 6, "\x1b[0;37;43m"},  {7, 7, "\x1b[0;37;47m"},
      // Only the bits an attribute byte holds.
      {16 + 14, 8 + 1, "\x1b[0;93;44m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.foreground) + "/" + std::to_string(c.background));
    EXPECT_EQ(ansiColours(c.foreground, c.background), c.sgr);
  }
}

// Runs `body` in a child process after `setup` has arranged its standard
// handles; gives the exit status, or 128 + signal number.
int inChild(const std::function<void()>& setup, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    setup();
    _exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void onTerminal(const Pty& pty, bool stdinToo) {
  if (::setsid() < 0 || ::ioctl(pty.slave(), TIOCSCTTY, 0) != 0) _exit(120);
  ::dup2(pty.slave(), 1);
  ::dup2(stdinToo ? pty.slave() : ::open("/dev/null", O_RDONLY), 0);
}

void stdoutTo(const std::string& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || ::dup2(out, 1) < 0) _exit(121);
}

// The calls of a run's banner and report, and a second clearing.
int exerciseConsole() {
  PosixConsole console;
  console.setColour(7, 0);
  console.clearScreen();
  console.setColour(14, 1);
  console.writeLine("Hello");
  console.clearScreen();
  console.setColour(3, 0);
  console.writeText("\r\nplain");
  return 0;
}

// The slave passes bytes through untouched, so that they can be compared.
void rawOutput(const Pty& pty) {
  termios settings = pty.settings();
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &settings), 0);
}

TEST(PosixConsole, OnTerminalDrivesColoursAndCursorWithSgr) {
  Pty pty;
  rawOutput(pty);
  EXPECT_EQ(inChild([&] { onTerminal(pty, true); }, exerciseConsole), 0);
  pty.drain();
  EXPECT_EQ(pty.output(),
            "\x1b[?25l"                           // hidden from the first clearing on
            "\x1b[0;37;40m\x1b[2J\x1b[H"          // cleared in light grey on black
            "\x1b[0;93;44mHello\r\n"              // yellow on blue
            "\x1b[0;93;44m\x1b[2J\x1b[H"          // cleared again, cursor still hidden
            "\x1b[0m\r\nplain"                    // default colours
            "\x1b[0m\x1b[?25h");                  // the shell gets plain attributes
}

TEST(PosixConsole, RedirectedOutputHoldsNoEscapeAndScreenControlGoesToTheTerminal) {
  HostDir dir;
  Pty pty;
  rawOutput(pty);
  EXPECT_EQ(inChild(
                [&] {
                  onTerminal(pty, true);
                  stdoutTo(dir / "out");
                },
                exerciseConsole),
            0);
  pty.drain();
  EXPECT_EQ(dir.read("out"), "Hello\r\n\r\nplain");
  EXPECT_EQ(pty.output(),
            "\x1b[?25l\x1b[0;37;40m\x1b[2J\x1b[H"
            "\x1b[0;93;44m\x1b[2J\x1b[H"
            "\x1b[0m\x1b[?25h");
}

TEST(PosixConsole, RedirectedOutputWithoutTerminalGetsOnlyTheText) {
  HostDir dir;
  EXPECT_EQ(inChild(
                [&] {
                  ::setsid();  // no controlling terminal
                  ::dup2(::open("/dev/null", O_RDONLY), 0);
                  stdoutTo(dir / "out");
                },
                exerciseConsole),
            0);
  EXPECT_EQ(dir.read("out"), "Hello\r\n\r\nplain");
}

TEST(PosixConsole, IsInteractiveOnlyWithBothHandlesOnTheTerminal) {
  HostDir dir;
  const struct {
    bool stdinTerminal, stdoutTerminal, interactive;
  } cases[] = {
      {true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stdinTerminal) + std::to_string(c.stdoutTerminal));
    Pty pty;
    const int status = inChild(
        [&] {
          onTerminal(pty, c.stdinTerminal);
          if (!c.stdoutTerminal) stdoutTo(dir / "out");
        },
        [] { return PosixConsole().isInteractive() ? 1 : 0; });
    EXPECT_EQ(status, c.interactive ? 1 : 0);
  }
}

TEST(PosixConsole, ClosedStandardOutputLosesTheTextButNotTheRun) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[0]);
  const int status = inChild(
      [&] {
        ::setsid();
        ::dup2(pipeEnds[1], 1);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &standard, nullptr);
      },
      [] {
        exerciseConsole();
        // The run's own disposition is back once the console is gone.
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        return now.sa_handler == SIG_DFL ? 0 : 2;
      });
  ::close(pipeEnds[1]);
  EXPECT_EQ(status, 0);
}

extern "C" void countSignal(int) {}

TEST(BreakKeysOff, IgnoresTheBreakSignalsForItsLifeAndPutsBackWhatWasThere) {
  const int signals[] = {SIGINT, SIGQUIT, SIGTSTP};
  struct sigaction before[3];
  for (int i = 0; i < 3; ++i) {
    struct sigaction mine {};
    mine.sa_handler = i == 1 ? SIG_DFL : countSignal;
    mine.sa_flags = i == 2 ? SA_RESTART : 0;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(::sigaction(signals[i], &mine, &before[i]), 0);
  }
  {
    BreakKeysOff breakKeys;
    for (int signal : signals) {
      struct sigaction now {};
      ::sigaction(signal, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_IGN) << signal;
    }
    // Would end the test program if it were not ignored.
    ::raise(SIGQUIT);
  }
  for (int i = 0; i < 3; ++i) {
    struct sigaction now {};
    ::sigaction(signals[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, i == 1 ? SIG_DFL : countSignal) << signals[i];
    EXPECT_EQ(now.sa_flags & SA_RESTART, i == 2 ? SA_RESTART : 0) << signals[i];
    ::sigaction(signals[i], &before[i], nullptr);
  }
}

}  // namespace
}  // namespace kestam
