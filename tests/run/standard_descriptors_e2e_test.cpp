// SPDX-License-Identifier: MIT
// Runs started without standard input, output or error, as cron or a
// service manager may start a program: the bulletin is the same, what
// would go to a closed descriptor is lost, and nothing of the console's
// goes into a file that the run opens under its number.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "chart_layout.h"
#include "host_dir.h"
#include "platform/posix_fd.h"
#include "pty_run.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;

/// Five users: two on Zmodem, one each on Xmodem, Ymodem and none.
const std::vector<std::int16_t> kUsers = {'Z', 'X', 'Z', 'Y', 0};

/// The bulletin of kUsers, built from the layout: 20 % gives an 18-column
/// bar, and the largest share, 40 %, 37 columns.
std::string chart() {
  std::vector<layout::Row> rows(7, layout::Row{"", "     0", "   0.00", 0});
  rows[0] = rows[2] = rows[4] = layout::Row{"", "     1", "  20.00", 18};
  rows[6] = layout::Row{"", "     2", "  40.00", 37};
  return layout::bulletin(layout::builtInRows(rows), layout::signOff());
}

/// A host whose run ends well, or, without its user file, stops.
void layHost(const HostDir& host, bool withUsers) {
  host.write("KESTAM.CFG", "Closed descriptors\r\n\r\n\r\nPROTOCOL\r\n");
  if (withUsers) host.write("USERS.DAT", tools::userRecords(kUsers));
  host.write("PROTOCOL.BBS", "an earlier bulletin\r\n");
}

/// A run of kestam in `dir` started as runKestam starts it, but with the
/// descriptors `closed` closed.
testing::BinaryRun runWithout(const std::string& dir, const std::vector<int>& closed) {
  const char* binary = testing::kestamBinaryFor();
  const posix::Fd out = testing::unlinkedTemporaryFile();
  const posix::Fd err = testing::unlinkedTemporaryFile();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    testing::detachInto(dir.c_str(), out.get(), err.get());
    for (const int fd : closed) ::close(fd);
    testing::execKestam(binary);
  }
  testing::BinaryRun run;
  run.exitStatus = testing::exitStatusOf(child, std::chrono::minutes(2));
  run.output = testing::readFromStart(out.get());
  run.errors = testing::readFromStart(err.get());
  return run;
}

struct Closed {
  const char* what;
  std::vector<int> descriptors;
};

const Closed kClosed[] = {
    {"standard input", {0}},
    {"standard output", {1}},
    {"standard error", {2}},
    {"all three", {0, 1, 2}},
};

bool closes(const Closed& c, int fd) {
  return std::find(c.descriptors.begin(), c.descriptors.end(), fd) != c.descriptors.end();
}

TEST(StandardDescriptorsClosed, AGoodRunWritesTheSameBulletin) {
  KESTAM_SKIP_UNDER_EMULATOR("the emulator's own descriptors are the program's");
  for (const Closed& c : kClosed) {
    SCOPED_TRACE(c.what);
    HostDir host;
    layHost(host, true);
    const auto before = testing::snapshot(host.path(), host / "PROTOCOL.BBS");

    const auto run = runWithout(host.path(), c.descriptors);

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(host.read("PROTOCOL.BBS"), chart());
    // The banner goes where standard output is; nothing else is written.
    EXPECT_EQ(run.output, closes(c, 1) ? "" : testing::banner());
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(testing::snapshot(host.path(), host / "PROTOCOL.BBS"), before);
  }
}

TEST(StandardDescriptorsClosed, AFailedRunReportsWhereItCanAndChangesNothing) {
  KESTAM_SKIP_UNDER_EMULATOR("the emulator's own descriptors are the program's");
  for (const Closed& c : kClosed) {
    SCOPED_TRACE(c.what);
    HostDir host;
    layHost(host, false);
    const auto before = testing::snapshot(host.path());

    const auto run = runWithout(host.path(), c.descriptors);

    EXPECT_EQ(run.exitStatus, 1);
    if (closes(c, 1)) {
      EXPECT_EQ(run.output, "");
    } else {
      EXPECT_TRUE(testing::isBannerAndReport(run.output, "Overflow")) << run.output;
    }
    EXPECT_EQ(run.errors, closes(c, 2)
                              ? ""
                              : "kestam: USERS.DAT: does not exist, so there is no user record\n");
    EXPECT_EQ(testing::snapshot(host.path()), before);
  }
}

// A standard output that nobody reads any more, a pipe whose reader has
// gone: the banner and the report are lost, and the run is not. SIGPIPE
// comes with its default action, which would end the run.
TEST(StandardOutputUnread, LosesTheTextButNotTheRun) {
  for (const bool withUsers : {true, false}) {
    SCOPED_TRACE(withUsers ? "a good run" : "a failed run");
    HostDir host;
    layHost(host, withUsers);
    const std::string before = host.read("PROTOCOL.BBS");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const posix::Fd err = testing::unlinkedTemporaryFile();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::detachInto(host.path().c_str(), ends[1], err.get());
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &standard, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      testing::execKestam(testing::kestamBinaryFor());
    }
    ::close(ends[1]);
    EXPECT_EQ(testing::exitStatusOf(child, std::chrono::minutes(2)), withUsers ? 0 : 1);
    EXPECT_EQ(host.read("PROTOCOL.BBS"), withUsers ? chart() : before);
    EXPECT_EQ(testing::readFromStart(err.get()),
              withUsers ? "" : "kestam: USERS.DAT: does not exist, so there is no user record\n");
  }
}

// At a terminal, a run without standard input has no key to wait for: it
// reports on the screen and ends at once.
TEST(StandardDescriptorsClosed, AtATerminalWithoutStandardInputNoKeyIsWaitedFor) {
  HostDir host;
  testing::Pty pty;
  testing::PtyRunOptions options;
  options.closedDescriptors = {0};
  testing::PtyRun run(pty, host.path(), options);

  EXPECT_EQ(run.waitForExit(std::chrono::seconds(30)), 1) << pty.output();
  EXPECT_NE(pty.output().find("File not found in module KESTAM10"), std::string::npos)
      << pty.output();
  EXPECT_EQ(pty.output().find("Hit any key"), std::string::npos) << pty.output();
}

}  // namespace
}  // namespace kestam
