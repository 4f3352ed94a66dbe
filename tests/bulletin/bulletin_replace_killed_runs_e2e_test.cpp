// SPDX-License-Identifier: MIT
// Runs killed while they replace the bulletin: at random moments, while
// the rows are written, once the new file has a name, and at the rename.
// The bulletin is the old one or the new, whole; a caught signal leaves
// nothing, a SIGKILL at most the new file, which the next good run removes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bulletin_replace_e2e.h"
#include "case_name.h"
#include "platform/posix_fd.h"

namespace kestam::bulletin_replace {
namespace {

/// The new files that killed runs left in `host`, besides the host's own
/// files and nothing else; each holds as much of the new bulletin as its
/// run wrote.
std::set<std::string> leftovers(const Host& host) {
  std::set<std::string> left;
  for (const std::string& name : namesIn(host.dir.path())) {
    if (kHostNames.contains(name)) continue;
    EXPECT_TRUE(isTemporary(name)) << name;
    const std::string bytes = host.dir.read(name);
    EXPECT_EQ(bytes, kNew.substr(0, bytes.size())) << name;
    left.insert(name);
  }
  return left;
}

// --- killed runs ------------------------------------------------------------------

int waitableEnd(pid_t child) { return static_cast<int>(::syscall(SYS_pidfd_open, child, 0)); }

/// Waits up to `delay` for `ended` (a pidfd) to say its process ended.
bool endsWithin(int ended, std::chrono::microseconds delay) {
  pollfd wanted{ended, POLLIN, 0};
  const timespec timeout{static_cast<time_t>(delay.count() / 1'000'000),
                         static_cast<long>(delay.count() % 1'000'000) * 1000};
  return posix::retryOnInterrupt([&] { return ::ppoll(&wanted, 1, &timeout, nullptr); }) > 0;
}

/// What a run killed (or not) by `signal` may leave: the old bulletin or
/// the new, the new one if it ended by itself; beside it, after a signal
/// that kestam catches, nothing more than `left` (what earlier runs left),
/// and after a SIGKILL at most one file more. `left` becomes what is left.
void expectOldOrNew(const Host& host, int status, int signal, std::set<std::string>& left) {
  const std::string kind = kindOf(host.bulletin());
  EXPECT_TRUE(kind == "old" || kind == "new") << kind;
  EXPECT_TRUE(status == 0 || status == 128 + signal) << status;
  if (status == 0) {
    EXPECT_EQ(kind, "new");
  }
  const std::set<std::string> now = leftovers(host);
  std::vector<std::string> added;
  std::set_difference(now.begin(), now.end(), left.begin(), left.end(), std::back_inserter(added));
  EXPECT_LE(added.size(), signal == SIGKILL ? 1u : 0u) << added.front();
  left = now;
}

/// One good run after all that, as `asUser` unless it is -1: the new
/// bulletin, and nothing else of kestam's beside it.
void expectAGoodRunClearsUp(const Host& host, int asUser = -1) {
  host.restore();
  const auto run = testing::runKestam(host.dir.path(), asUser);
  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_EQ(namesIn(host.dir.path()), kHostNames);
}

/// A run of kestam started to be killed: its process, not yet waited for,
/// and a pidfd that says when it ends. Given once kestam runs, so that the
/// time of starting a process is no part of the run.
struct KillableRun {
  pid_t pid;
  posix::Fd ended;
};

KillableRun startKillable(const std::string& dir) {
  const char* const binary = testing::kestamBinaryFor();
  int execed[2];
  if (::pipe2(execed, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    testing::detachInto(dir.c_str());
    testing::execKestam(binary);
  }
  ::close(execed[1]);
  // The end of the pipe: the exec has closed it.
  char byte;
  posix::retryOnInterrupt([&] { return ::read(execed[0], &byte, 1); });
  ::close(execed[0]);
  return {child, posix::Fd(waitableEnd(child))};
}

class KilledRuns : public ::testing::TestWithParam<std::vector<int>> {};

// 300 runs, each killed after a random delay by the next of the signals;
// then one good run, which removes what SIGKILL left.
TEST_P(KilledRuns, BulletinIsTheOldOrTheNewAndNothingOutlivesAGoodRun) {
  const std::vector<int>& signals = GetParam();
  Host host;
  // The delays span a run as long as a clean one takes here.
  std::vector<std::chrono::microseconds> clean;
  for (int i = 0; i < 5; ++i) {
    host.restore();
    const KillableRun run = startKillable(host.dir.path());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(endsWithin(run.ended.get(), 120s));
    clean.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start));
    ASSERT_EQ(exitStatusOf(run.pid), 0);
    ASSERT_EQ(host.bulletin(), kNew);
  }
  std::sort(clean.begin(), clean.end());
  const auto span = clean[clean.size() / 2] * 5 / 4;

  std::mt19937 random(15);
  std::uniform_int_distribution<std::int64_t> delays(0, span.count());
  std::map<std::string, int> outcomes;
  std::set<std::string> left;
  for (std::size_t k = 0; k < 300; ++k) {
    const int signal = signals[k % signals.size()];
    const std::chrono::microseconds delay(delays(random));
    SCOPED_TRACE("run " + std::to_string(k) + ", signal " + std::to_string(signal) + " after " +
                 std::to_string(delay.count()) + " us");
    host.restore();
    const KillableRun run = startKillable(host.dir.path());
    ASSERT_TRUE(run.ended.valid());
    // Not yet waited for, so the process id is still this child's.
    if (!endsWithin(run.ended.get(), delay)) ::kill(run.pid, signal);
    const int status = exitStatusOf(run.pid, 120s);
    ++outcomes[status == 0 ? "ended" : kindOf(host.bulletin())];
    const std::size_t before = left.size();
    expectOldOrNew(host, status, signal, left);
    if (left.size() > before) ++outcomes["left"];
  }
  std::cout << "killed runs: 300, of which " << outcomes["ended"] << " ended first, "
            << outcomes["old"] << " killed leaving the old bulletin and " << outcomes["new"]
            << " the new; " << outcomes["left"] << " left their new file\n";
  expectAGoodRunClearsUp(host);
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRuns,
                         ::testing::Values(std::vector<int>{SIGTERM, SIGHUP, SIGKILL},
                                           std::vector<int>{SIGKILL}),
                         [](const ::testing::TestParamInfo<std::vector<int>>& info) {
                           return info.param.size() == 1 ? "SIGKILL" : "SIGTERM_SIGHUP_SIGKILL";
                         });

// A run killed by `signal`, its new file unnamed, or named from the start.
struct SignalledRun {
  const char* what;
  bool named;
  int signal;
};

void PrintTo(const SignalledRun& c, std::ostream* out) { *out << c.what; }

class KilledWhileWritesAreSlow : public ::testing::TestWithParam<SignalledRun> {};

std::string commandOf(pid_t task) {
  std::string comm;
  std::ifstream("/proc/" + std::to_string(task) + "/comm") >> comm;
  return comm;
}

/// Whether `task` runs kestam with no tracer.
bool runsUntraced(pid_t task) {
  if (commandOf(task) != "kestam") return false;
  std::ifstream status("/proc/" + std::to_string(task) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("TracerPid:")) return std::stol(line.substr(10)) == 0;
  return false;
}

/// Whether `task` is kestam, stopped at the start of a write of chart
/// rows to a file; where its memory cannot be read, of any write to a file.
bool inRowsWrite(pid_t task) {
  const std::string proc = "/proc/" + std::to_string(task);
  if (commandOf(task) != "kestam") return false;
  std::ifstream call(proc + "/syscall");
  long number = -1;
  std::string fd, buffer, count;
  call >> number >> fd >> buffer >> count;
  if (number != SYS_write || fd.size() < 3 || buffer.size() < 3 || count.size() < 3) return false;
  // Not standard output or error.
  if (std::stoull(fd.substr(2), nullptr, 16) <= 2) return false;
  std::string bytes(std::stoull(count.substr(2), nullptr, 16), '\0');
  const posix::Fd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!memory.valid()) return true;
  const auto got = ::pread(memory.get(), bytes.data(), bytes.size(),
                           static_cast<off_t>(std::stoull(buffer.substr(2), nullptr, 16)));
  // Colour 1B is the rows' own.
  return got < 0 || bytes.find("@X1B") != std::string::npos;
}

TEST_P(KilledWhileWritesAreSlow, BulletinIsTheOldOrTheNew) {
  const SignalledRun& c = GetParam();
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  if (!testing::showsSystemCalls())
    GTEST_SKIP() << "/proc does not show which system call a task is in";
  Host host;
  const Trace clean = traceOf(host);
  if (!clean.traced) GTEST_SKIP() << kCannotTrace;
  ASSERT_EQ(clean.exitStatus, 0);
  const std::vector<std::string> named =
      c.named ? noUnnamedFiles(clean.calls) : std::vector<std::string>{};
  ASSERT_EQ(named.empty(), !c.named);

  // The write of the rows is waited for, not timed; a run that got past
  // it unseen is tried again with slower writes.
  bool caught = false;
  bool untraced = false;
  std::set<std::string> left;
  for (auto slow = 50ms; !caught && !untraced && slow <= 800ms; slow *= 2) {
    SCOPED_TRACE("writes slowed by " + std::to_string(slow.count()) + " ms");
    host.restore();
    // -D: the traced run is this process's own child.
    std::vector<std::string> args = {
        "-D",
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        injection("write:delay_enter=" + std::to_string(slow.count()) + "ms")};
    args.insert(args.end(), named.begin(), named.end());
    const pid_t child = startRun(host.dir.path(), args);
    const posix::Fd ended(waitableEnd(child));
    ASSERT_TRUE(ended.valid());
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (!endsWithin(ended.get(), 1ms) && std::chrono::steady_clock::now() < guard) {
      if (runsUntraced(child)) untraced = true;
      if (!inRowsWrite(child)) continue;
      ::kill(child, c.signal);
      caught = true;
      break;
    }
    const int status = exitStatusOf(child, 120s);
    expectOldOrNew(host, status, c.signal, left);
  }
  if (untraced) GTEST_SKIP() << "strace -D does not trace kestam here";
  EXPECT_TRUE(caught) << "the run was never seen writing the rows";
  expectAGoodRunClearsUp(host);
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledWhileWritesAreSlow,
                         ::testing::Values(SignalledRun{"unnamed_SIGTERM", false, SIGTERM},
                                           SignalledRun{"unnamed_SIGHUP", false, SIGHUP},
                                           SignalledRun{"unnamed_SIGKILL", false, SIGKILL},
                                           SignalledRun{"named_SIGTERM", true, SIGTERM},
                                           SignalledRun{"named_SIGHUP", true, SIGHUP},
                                           SignalledRun{"named_SIGKILL", true, SIGKILL}),
                         testing::caseName<SignalledRun>);

// A signal that arrives once the new file has a name waits for the rename:
// the run ends by it with the new bulletin in place and nothing beside it.
// strace sends it as the name is given: by the link of an unnamed file, or
// by the write of one named from the start.
class SignalOnceNamed : public ::testing::TestWithParam<SignalledRun> {};

TEST_P(SignalOnceNamed, WaitsForTheRename) {
  const SignalledRun& c = GetParam();
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  Host host;
  auto [args, trace] = tracedWay(host, c.named, [&] { host.restore(); });
  if (!trace.traced) GTEST_SKIP() << kCannotTrace;
  ASSERT_EQ(trace.exitStatus, 0);
  ASSERT_EQ(args.empty(), !c.named);
  const auto& calls = trace.calls;
  const auto call = c.named ? findCall(calls, "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd})
                            : findCall(calls, "linkat", {kTemporaryArgument});
  ASSERT_TRUE(call);
  args.insert(args.end(), {"-qq", "-o", "/dev/null", "-e",
                           injection(call->name + ":signal=" + std::to_string(c.signal) +
                                     ":when=" + std::to_string(call->ordinal))});
  host.restore();

  const auto run = tracedRun(host.dir.path(), args);

  EXPECT_EQ(run.exitStatus, 128 + c.signal);
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_EQ(namesIn(host.dir.path()), kHostNames);
}

INSTANTIATE_TEST_SUITE_P(Calls, SignalOnceNamed,
                         ::testing::Values(SignalledRun{"unnamed_SIGTERM_at_the_link", false,
                                                        SIGTERM},
                                           SignalledRun{"named_SIGHUP_at_the_write", true, SIGHUP}),
                         testing::caseName<SignalledRun>);

// --- what a killed run leaves, and who removes it -------------------------------------

// A SIGKILL as the new file is renamed, once it has a name: the old
// bulletin stays, the new file whole beside it, and the next good run
// removes it; in a directory the runs' user may write but not list
// (`1733`, another user's), too, by the names it tries there first.
TEST(KilledAtTheRename, LeavesANewFileThatTheNextGoodRunRemoves) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  for (const bool listable : {true, false})
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(named ? "named from the start" : "unnamed until the end") +
                   (listable ? "" : ", in a directory the run may not list"));
      if (!listable && !testing::canSwitchUser()) continue;
      Host host;
      const int user = listable ? -1 : kNobody;
      if (!listable) {
        own(host.dir / kBulletin, kNobody, kNobody, 0644);
        ASSERT_EQ(::chmod(host.dir.path().c_str(), 01733), 0);
      }
      auto [args, trace] = tracedWay(
          host, named, [&] { host.restore(); }, user);
      if (!trace.traced) GTEST_SKIP() << kCannotTrace;
      ASSERT_EQ(trace.exitStatus, 0);
      ASSERT_EQ(args.empty(), !named);
      const std::string rename = renameName(trace.calls);
      const auto call = findCall(trace.calls, rename, {'"' + kBulletin + "\")"});
      ASSERT_TRUE(call);
      args.insert(args.end(),
                  {"-qq", "-o", "/dev/null", "-e",
                   injection(rename + ":signal=SIGKILL:when=" + std::to_string(call->ordinal))});
      host.restore();

      const auto run = tracedRun(host.dir.path(), args, user);

      EXPECT_EQ(run.exitStatus, 128 + SIGKILL);
      EXPECT_EQ(kindOf(host.bulletin()), "old");
      const std::set<std::string> left = leftovers(host);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(host.dir.read(*left.begin()), kNew);
      expectAGoodRunClearsUp(host, user);
    }
}

}  // namespace
}  // namespace kestam::bulletin_replace
