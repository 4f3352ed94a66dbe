// SPDX-License-Identifier: MIT
// Links on /proc to open files (/dev/stdout, /dev/stdin): no run follows
// one, whoever runs and wherever its output goes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "report_text.h"
#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

// --- links on /proc to open files ------------------------------------------------------------

/// Where a run's standard output goes: a log it appends to, or a pipe.
enum class Output { log, pipe };

/// Runs kestam in `dir` as `user` (-1: this process's), its standard output
/// appended to the file `log` or written into a pipe; the run's output is
/// what it appended or wrote.
testing::BinaryRun runInto(const std::string& dir, int user, Output to, const std::string& log) {
  const char* const binary = testing::kestamBinaryFor(user);
  const HostDir logs;
  const std::string err = logs / "err";
  const posix::Fd errFile(::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const std::size_t logged = readFile(log).size();
  posix::Fd out, reading;
  if (to == Output::log) {
    out = posix::Fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  } else {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    reading = posix::Fd(ends[0]);
    out = posix::Fd(ends[1]);
  }
  const pid_t child = ::fork();
  if (child == 0) testing::execKestamIn(dir.c_str(), binary, user, out.get(), errFile.get());
  out.reset();
  testing::BinaryRun run;
  char buffer[4096];
  for (ssize_t n; reading.valid() && (n = ::read(reading.get(), buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, static_cast<std::size_t>(n));
  run.exitStatus = exitStatusOf(child, 2min);
  if (to == Output::log) run.output = readFile(log).substr(logged);
  run.errors = readFile(err);
  return run;
}

TEST(MagicLinks, NoRunFollowsALinkOnProcToAnOpenFile) {
  const struct {
    const char* file;
    const char* to;  // a link of the system's to /proc/self/fd/N
    const char* fd;
  } links[] = {{"PROTOCOL.BBS", "/dev/stdout", "1"}, {"EXTPROT.MNU", "/dev/stdin", "0"}};
  for (const int user : {-1, kNobody}) {
    if (user >= 0 && !testing::canSwitchUser()) continue;
    for (const auto& link : links) {
      for (const Output to : {Output::log, Output::pipe}) {
        SCOPED_TRACE(std::string(link.file) + " -> " + link.to + (user < 0 ? "" : " as nobody") +
                     (to == Output::log ? ", output to a log" : ", output to a pipe"));
        HostDir dir;
        dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
        dir.write("USERS.DAT", tools::userRecords(kUsersA));
        fs::create_symlink(link.to, dir / link.file);
        if (user >= 0) dir.giveTo(user);
        HostDir logs;
        logs.write("log.txt", "an earlier line\n");
        const auto before = snapshot(dir.path());

        const auto run = runInto(dir.path(), user, to, logs / "log.txt");

        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(testing::isBannerAndReport(run.output, "Path/File access error")) << run.output;
        // /proc/PID/fd/N, PID the run's; under an emulator without openat2,
        // /proc/self already, which it cannot tell.
        const std::string said = run.errors;
        const bool untold =
            testing::underEmulator() && said.ends_with(": " + kUntoldProcLink + "\n");
        EXPECT_TRUE(said.starts_with("kestam: /proc/")) << said;
        if (!untold) {
          const std::string tail = std::string("/fd/") + link.fd + ": " + kMagicLink + "\n";
          const std::string pid = said.ends_with(tail) && said.size() > 14 + tail.size()
                                      ? said.substr(14, said.size() - 14 - tail.size())
                                      : "";
          EXPECT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
              << said;
        }
        EXPECT_TRUE(readFile(logs / "log.txt").starts_with("an earlier line\n"));
        EXPECT_EQ(snapshot(dir.path()), before);
      }
    }
  }
}

}  // namespace
}  // namespace kestam::shared_host
