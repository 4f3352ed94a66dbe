// SPDX-License-Identifier: MIT
// The program's entry on the real console and file system, where the run
// meets what is no RunError (memory that runs out, an exception nothing
// else catches): thrown at a system call through the seam, in a child
// whose standard output and error the test reads. One line on standard
// error, exit status 1, and the terminal put back before the line.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "host_dir.h"
#include "platform/posix_fd.h"
#include "platform/system_calls.h"
#include "pty_run.h"
#include "report_text.h"
#include "run/run_program.h"
#include "spawn.h"
#include "system_call_hook.h"

namespace kestam {
namespace {

using posix::SystemCall;
using testing::HostDir;

/// runProgram() in a child in `dir`, with its standard output and error
/// as `out` and `err`, whose first fstatat (after the banner, at the
/// settings or root's walk) throws what `toss` throws: its
/// exit status.
int runThrowing(const HostDir& dir, int out, int err, const std::function<void()>& toss) {
  return testing::statusInChild([&] {
    testing::detachInto(dir.path().c_str(), out, err);
    bool thrown = false;
    const testing::SystemCallHook hook([&](SystemCall call) {
      if (call == SystemCall::fstatat && !thrown) {
        thrown = true;
        toss();
      }
      return 0;
    });
    return runProgram();
  });
}

TEST(RunMain, WhatIsNoRunErrorEndsTheRunWithOneLineAndStatusOne) {
  const struct {
    const char* what;
    std::function<void()> toss;
    std::string line;
  } cases[] = {
      {"memory that runs out", [] { throw std::bad_alloc(); }, "kestam: out of memory\n"},
      {"an exception of the library", [] { throw std::runtime_error("a failure\nnothing caught"); },
       "kestam: a failure\\nnothing caught\n"},
      {"something that is no exception", [] { throw 7; }, "kestam: an unexpected failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostDir host;
    host.write("KESTAM.CFG", "Entry host\r\n\r\n\r\nPROTOCOL\r\n");
    const auto before = testing::snapshot(host.path());
    const posix::Fd out = testing::unlinkedTemporaryFile();
    const posix::Fd err = testing::unlinkedTemporaryFile();

    EXPECT_EQ(runThrowing(host, out.get(), err.get(), c.toss), 1);

    // The banner, and no report line: the run had no RunError to report.
    EXPECT_EQ(testing::readFromStart(out.get()), testing::banner());
    EXPECT_EQ(testing::readFromStart(err.get()), c.line);
    EXPECT_EQ(testing::snapshot(host.path()), before);
  }
}

// At the terminal, the line comes after the screen is put back: the
// console is gone by then, and its cursor shown and colours reset.
TEST(RunMain, TheTerminalIsPutBackBeforeTheLine) {
  HostDir host;
  host.write("KESTAM.CFG", "Entry host\r\n\r\n\r\nPROTOCOL\r\n");
  testing::Pty pty;
  const int status = testing::statusInChild([&] {
    // Its own session, with the terminal as its controlling one and as
    // its standard output and error.
    if (::setsid() < 0 || ::ioctl(pty.slave(), TIOCSCTTY, 0) != 0) return 120;
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(pty.slave(), 1) < 0 ||
        ::dup2(pty.slave(), 2) < 0 || ::chdir(host.path().c_str()) != 0)
      return 121;
    bool thrown = false;
    const testing::SystemCallHook hook([&](SystemCall call) {
      if (call == SystemCall::fstatat && !thrown) {
        thrown = true;
        throw std::bad_alloc();
      }
      return 0;
    });
    return runProgram();
  });
  pty.drain();
  EXPECT_EQ(status, 1);
  const std::string& screen = pty.output();
  const std::size_t cleared = screen.find("\x1b[2J");
  const std::size_t putBack = screen.rfind("\x1b[0m\x1b[?25h");
  const std::size_t line = screen.find("kestam: out of memory\r\n");
  ASSERT_NE(cleared, std::string::npos) << "the screen was never the run's";
  ASSERT_NE(putBack, std::string::npos) << screen;
  ASSERT_NE(line, std::string::npos) << screen;
  EXPECT_LT(cleared, putBack) << screen;
  EXPECT_LT(putBack, line) << screen;
  EXPECT_EQ(screen.find("kestam", line + 1), std::string::npos) << "more than one line";
}

}  // namespace
}  // namespace kestam
