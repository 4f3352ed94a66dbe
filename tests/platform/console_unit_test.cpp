// SPDX-License-Identifier: MIT
// The POSIX console layer in-process: colours, the bytes each kind of
// standard output gets, and the signal dispositions it holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "host_dir.h"
#include "platform/posix_console.h"
#include "platform/posix_console_internal.h"
#include "pty_run.h"
#include "spawn.h"

namespace kestam {
namespace {

using testing::HostDir;
using testing::Pty;

TEST(AnsiColours, MapsEveryPaletteNumberOntoItsSgrColour) {
  const struct {
    int foreground, background;
    const char* sgr;
  } cases[] = {
      {0, 0, "\x1b[0;30;40m"},
      {1, 0, "\x1b[0;34;40m"},
      {2, 0, "\x1b[0;32;40m"},
      {3, 0, "\x1b[0;36;40m"},
      {4, 0, "\x1b[0;31;40m"},
      {5, 0, "\x1b[0;35;40m"},
      {6, 0, "\x1b[0;33;40m"},
      {7, 0, "\x1b[0;37;40m"},
      {8, 0, "\x1b[0;90;40m"},
      {9, 0, "\x1b[0;94;40m"},
      {10, 0, "\x1b[0;92;40m"},
      {11, 0, "\x1b[0;96;40m"},
      {12, 0, "\x1b[0;91;40m"},
      {13, 0, "\x1b[0;95;40m"},
      {14, 0, "\x1b[0;93;40m"},
      {15, 0, "\x1b[0;97;40m"},
      {7, 1, "\x1b[0;37;44m"},
      {7, 2, "\x1b[0;37;42m"},
      {7, 3, "\x1b[0;37;46m"},
      {7, 4, "\x1b[0;37;41m"},
      {7, 5, "\x1b[0;37;45m"},
      {7, 6, "\x1b[0;37;43m"},
      {7, 7, "\x1b[0;37;47m"},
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
  return testing::statusInChild([&] {
    setup();
    return body();
  });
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
  console.clearScreen(7, 0);
  const ColouredLine lines[] = {{14, 1, "Hello"}, {3, 0, "World"}};
  console.writeLines(lines);
  console.clearScreen(14, 1);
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
            "\x1b[?25l"                   // hidden from the first clearing on
            "\x1b[0;37;40m\x1b[2J\x1b[H"  // cleared in light grey on black
            "\x1b[0;93;44mHello\r\n"      // yellow on blue
            "\x1b[0;36;40mWorld\r\n"      // cyan on black
            "\x1b[0;93;44m\x1b[2J\x1b[H"  // cleared again, cursor still hidden
            "\x1b[0m\r\nplain"            // default colours
            "\x1b[0m\x1b[?25h");          // the shell gets plain attributes
}

TEST(PosixConsole, RedirectedOutputHoldsNoEscapeAndTheTerminalGetsNothing) {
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
  EXPECT_EQ(dir.read("out"), "Hello\r\nWorld\r\n\r\nplain");
  EXPECT_EQ(pty.output(), "");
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
  EXPECT_EQ(dir.read("out"), "Hello\r\nWorld\r\n\r\nplain");
}

// The messages `lines` reach standard output in, when it is a socket that
// keeps each write a message of its own.
std::vector<std::string> writesOf(const std::vector<ColouredLine>& lines) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return {"no socket pair"};
  const int status = inChild(
      [&] {
        ::setsid();
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        ::dup2(ends[1], 1);
      },
      [&] {
        PosixConsole console;
        console.writeLines(lines);
        return 0;
      });
  ::close(ends[1]);
  std::vector<std::string> writes;
  std::string message(1 << 16, '\0');
  for (ssize_t got; (got = ::recv(ends[0], message.data(), message.size(), 0)) > 0;)
    writes.emplace_back(message, 0, static_cast<std::size_t>(got));
  ::close(ends[0]);
  if (status != 0) writes.push_back("exit status " + std::to_string(status));
  return writes;
}

TEST(PosixConsole, WritesItsLinesInOneWrite) {
  EXPECT_EQ(writesOf({{14, 1, "Hello"}, {3, 0, "World"}}),
            std::vector<std::string>{"Hello\r\nWorld\r\n"});
}

// Lines longer than any buffer go out whole all the same, in order.
TEST(PosixConsole, WritesLongLinesWhole) {
  const std::string first(3000, 'a'), second(1500, 'b');
  std::string received;
  for (const std::string& write : writesOf({{7, 0, first}, {7, 0, second}})) received += write;
  EXPECT_EQ(received, first + "\r\n" + second + "\r\n");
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

// Runs `body` in a background process group of a session on `pty`, the
// child of its leader as a shell's job is, so that SIGTTOU and SIGTTIN
// would stop it; gives the exit status.
int inBackgroundOn(const Pty& pty, const std::function<int()>& body) {
  return inChild([&] { onTerminal(pty, true); },
                 [&] {
                   const pid_t job = ::fork();
                   if (job == 0) {
                     ::setpgid(0, 0);
                     _exit(body());
                   }
                   ::setpgid(job, job);
                   int status = 0;
                   ::waitpid(job, &status, WUNTRACED);
                   if (WIFSTOPPED(status)) ::kill(job, SIGKILL);
                   return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
                 });
}

TEST(PosixConsole, FromTheBackgroundNeitherAsksNorTouchesTheTerminal) {
  Pty pty;
  const termios before = pty.settings();
  // A line typed ahead, which a flush would discard.
  pty.type("abc\n");
  ASSERT_TRUE(pty.readUntil([](const std::string& out) { return out.find("abc") != out.npos; },
                            std::chrono::seconds(5)));
  const int status = inBackgroundOn(pty, [] {
    PosixConsole console;
    if (console.isInteractive()) return 2;
    console.waitForKey();
    return 0;
  });
  EXPECT_EQ(status, 0) << "100: stopped or killed";
  const termios after = pty.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  ::fcntl(pty.slave(), F_SETFL, O_NONBLOCK);
  char line[16] = {};
  EXPECT_EQ(::read(pty.slave(), line, sizeof line), 4);
  EXPECT_STREQ(line, "abc\n");
}

// With the run's signals held, as the run holds them.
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
        holdSignals(signalsTheRunHolds());
      },
      exerciseConsole);
  ::close(pipeEnds[1]);
  EXPECT_EQ(status, 0);
}

extern "C" void countSignal(int) {}

void (*handlerOf(int signal))(int) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

// Which dispositions the console sets, by where the standard handles lead;
// a handler of the program's own (SIGTERM) and an ignored signal (SIGHUP,
// as under nohup) were there before it. They hold after it has gone.
TEST(PosixConsole, SetsDispositionsOnlyAsFarAsATerminalIsInPlay) {
  const struct {
    bool stdinTerminal, stdoutTerminal, stderrTerminal;
    bool stopSignalsIgnored, endingSignalsCaught;
  } cases[] = {
      {false, false, false, false, false},  // as under cron
      {false, false, true, true, false},
      {false, true, false, true, true},
      // Standard input alone: with no screen, no key is ever waited for.
      {true, false, false, false, false},
      {true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stdinTerminal) + std::to_string(c.stdoutTerminal) +
                 std::to_string(c.stderrTerminal));
    HostDir dir;
    Pty pty;
    const int status = inChild(
        [&] {
          if (c.stdinTerminal || c.stdoutTerminal || c.stderrTerminal) {
            onTerminal(pty, c.stdinTerminal);
          } else {
            ::setsid();
            ::dup2(::open("/dev/null", O_RDONLY), 0);
          }
          if (!c.stdoutTerminal) stdoutTo(dir / "out");
          ::dup2(c.stderrTerminal ? pty.slave() : ::open("/dev/null", O_WRONLY), 2);
          struct sigaction mine {};
          mine.sa_handler = countSignal;
          sigemptyset(&mine.sa_mask);
          ::sigaction(SIGTERM, &mine, nullptr);
          mine.sa_handler = SIG_IGN;
          ::sigaction(SIGHUP, &mine, nullptr);
        },
        [&] {
          { PosixConsole console; }
          // The run holds SIGPIPE: the console leaves it be.
          if (handlerOf(SIGPIPE) != SIG_DFL) return 2;
          for (int signal : {SIGTTOU, SIGTTIN})
            if ((handlerOf(signal) == SIG_IGN) != c.stopSignalsIgnored) return 10 + signal;
          for (int signal : {SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGABRT, SIGXCPU}) {
            const auto handler = handlerOf(signal);
            const bool ours = handler != SIG_IGN && handler != SIG_DFL && handler != countSignal;
            if (ours != c.endingSignalsCaught) return 50 + signal;
          }
          if (!c.endingSignalsCaught && handlerOf(SIGTERM) != countSignal) return 3;
          if (handlerOf(SIGHUP) != SIG_IGN) return 4;
          return 0;
        });
    EXPECT_EQ(status, 0);
  }
}

// Held for the rest of the process: each, raised with its default action,
// neither ends nor stops it, and a write to a pipe with no reader fails
// with EPIPE.
TEST(HoldSignals, HoldsTheRunsSignalsForTheRestOfTheProcess) {
  const std::span<const int> signals = signalsTheRunHolds();
  const int status = inChild(
      [&] {
        ::setsid();
        for (int signal : signals) {
          struct sigaction standard {};
          standard.sa_handler = SIG_DFL;
          ::sigaction(signal, &standard, nullptr);
        }
      },
      [&] {
        holdSignals(signals);
        sigset_t held;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &held);
        for (int signal : signals) {
          if (sigismember(&held, signal) != 1) return 10 + signal;
          // With the default action, would end or stop the child if not held.
          ::raise(signal);
        }
        int ends[2];
        if (::pipe(ends) != 0) return 3;
        ::close(ends[0]);
        if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) return 4;
        return 0;
      });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kestam
