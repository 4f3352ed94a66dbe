// SPDX-License-Identifier: MIT
// The real binary replacing a bulletin: runs killed at any moment and what
// they leave, what a replace keeps of the file it replaces, a failed write
// in place, a power cut, and each system call of the replace failed in
// turn.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bulletin/bulletin_writer.h"
#include "case_name.h"
#include "chart_layout.h"
#include "host_dir.h"
#include "platform/posix_fd.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::banner;
using testing::exitStatusOf;
using testing::HostDir;
using testing::kNobody;

const std::string kBulletin = "PROTOCOL.BBS";
// How a new file's name begins where strace shows it.
const std::string kTemporaryArgument = "\"." + kBulletin + ".kestam-";
const std::string kStrace = testing::onPath("strace");

// --- the two bulletins ------------------------------------------------------------

// The new one: 200 users, no menu, so the seven built-in rows.
std::vector<std::int16_t> newUsers() {
  std::vector<std::int16_t> values;
  for (const auto& [key, count] : std::vector<std::pair<std::int16_t, int>>{
           {'A', 10}, {'X', 50}, {'K', 80}, {'Y', 20}, {'Z', 40}})
    values.insert(values.end(), static_cast<std::size_t>(count), key);
  return values;
}

const std::string kNew = layout::bulletin(layout::builtInRows({{"", "     0", "   0.00", 0},
                                                               {"", "    10", "   5.00", 4},
                                                               {"", "    50", "  25.00", 23},
                                                               {"", "    80", "  40.00", 37},
                                                               {"", "    20", "  10.00", 9},
                                                               {"", "     0", "   0.00", 0},
                                                               {"", "    40", "  20.00", 18}}),
                                          layout::signOff());

// The one there before: an earlier month's chart with a three-line menu,
// longer than the new one and different in every row.
std::vector<layout::Row> oldRows() {
  std::vector<layout::Row> rows = layout::builtInRows({{"", "     1", "   5.00", 12},
                                                       {"", "     2", "  10.00", 24},
                                                       {"", "     3", "  15.00", 37},
                                                       {"", "     1", "   5.00", 12},
                                                       {"", "     2", "  10.00", 24},
                                                       {"", "     1", "   5.00", 12},
                                                       {"", "     3", "  15.00", 37}});
  rows.push_back({" Quill      ", "     2", "  10.00", 24});
  rows.push_back({" Fern       ", "     3", "  15.00", 37});
  rows.push_back({" Tarn       ", "     2", "  10.00", 24});
  return rows;
}
const std::string kOld = layout::bulletin(oldRows(), layout::signOff());

// How strace shows the end of the bulletin's write: its length.
const std::string kBulletinWriteEnd = ", " + std::to_string(kNew.size()) + ")";

/// "old", "new", or what else the bytes are, short enough for a failure.
std::string kindOf(const std::string& bytes) {
  if (bytes == kOld) return "old";
  if (bytes == kNew) return "new";
  return "neither: " + std::to_string(bytes.size()) + " bytes";
}

// --- the host ---------------------------------------------------------------------

/// A host in a directory of root's (when run as root) with its settings,
/// the new month's users, no menu, and the old bulletin.
struct Host {
  HostDir dir;
  Host() : Host(fs::temp_directory_path().string()) {}
  /// The host in a new directory under `base`.
  explicit Host(const std::string& base) : dir(base) {
    dir.write("KESTAM.CFG", "Replace test host\r\n\r\n\r\nPROTOCOL\r\n");
    dir.write("USERS.DAT", tools::userRecords(newUsers()));
    dir.write(kBulletin, kOld);
  }
  /// The old bulletin again, written over where it is: no run is writing
  /// it now.
  void restore() const { dir.write(kBulletin, kOld); }
  std::string bulletin() const { return dir.read(kBulletin); }
};

const std::set<std::string> kHostNames = {"KESTAM.CFG", "PROTOCOL.BBS", "USERS.DAT"};

/// The names below `dir`, relative to it.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(entry.path(), dir).string());
  return names;
}

/// Whether `name` is one a run gives its new file: the bulletin's name
/// after a dot, ".kestam-" and 16 hexadecimal digits.
bool isTemporary(const std::string& name) {
  const std::string prefix = "." + kBulletin + ".kestam-";
  return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// --- starting runs ----------------------------------------------------------------

/// Starts kestam in `dir` as cron would, as `asUser` unless it is -1,
/// under strace with `straceArgs` before the binary when there are any;
/// standard output to `out`.
pid_t startRun(const std::string& dir, const std::vector<std::string>& straceArgs = {},
               int out = -1, int asUser = -1) {
  const char* const binary = testing::kestamBinaryFor(asUser);
  std::vector<std::string> words = {"strace"};
  words.insert(words.end(), straceArgs.begin(), straceArgs.end());
  if (asUser >= 0) {
    const passwd* user = ::getpwuid(static_cast<uid_t>(asUser));
    if (user == nullptr) throw std::runtime_error("no name for uid " + std::to_string(asUser));
    words.insert(words.end(), {"-u", user->pw_name});
  }
  words.push_back(binary);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    testing::detachInto(dir.c_str(), out);
    if (straceArgs.empty()) testing::execKestam(binary, asUser);
    // The leak checker stops the world with ptrace, which a traced
    // program may not.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execv(kStrace.c_str(), argv.data());
    _exit(127);
  }
  return child;
}

/// A run under strace with `straceArgs`, as `asUser` unless it is -1, to
/// its end.
testing::BinaryRun tracedRun(const std::string& dir, const std::vector<std::string>& straceArgs,
                             int asUser = -1) {
  char outPath[] = "/tmp/kestam-out-XXXXXX";
  const posix::Fd out(::mkstemp(outPath));
  if (!out.valid()) throw std::runtime_error("mkstemp failed");
  testing::BinaryRun run;
  run.exitStatus = exitStatusOf(startRun(dir, straceArgs, out.get(), asUser), 120s);
  run.output = readFile(outPath);
  ::unlink(outPath);
  return run;
}

/// One system call of a traced run: its name, which call of that name it
/// was (from 1), and the line strace gave for it.
struct TracedCall {
  std::string name;
  int ordinal;
  std::string line;
};

/// A run of `host` under strace: whether strace could trace it at all,
/// how it ended, and its calls.
struct Trace {
  bool traced = false;
  int exitStatus = -1;
  std::vector<TracedCall> calls;
};

const char* const kCannotTrace = "strace is not installed or cannot trace kestam here";
// Under qemu-user strace can trace only the emulator.
const char* const kStraceSeesTheEmulator =
    "strace would trace qemu, whose calls are its own and the host's for the program's";

/// The trace of a run of `host` with `inject` (strace arguments) as well,
/// as `asUser` unless it is -1.
Trace traceOf(const Host& host, const std::vector<std::string>& inject = {}, int asUser = -1) {
  Trace trace;
  if (kStrace.empty()) return trace;
  const std::string log = host.dir.path() + ".trace";
  std::vector<std::string> args = {
      "-f", "-qq", "-o", log, "-e", "trace=openat,write,fchmod,fchown,fdatasync,linkat,/^rename"};
  args.insert(args.end(), inject.begin(), inject.end());
  trace.exitStatus = tracedRun(host.dir.path(), args, asUser).exitStatus;
  std::map<std::string, int> seen;
  std::istringstream lines(readFile(log));
  ::unlink(log.c_str());
  for (std::string line; std::getline(lines, line);) {
    // "PID name(arguments) = result"
    const std::size_t start = line.find_first_not_of("0123456789 ");
    const std::size_t open = line.find('(', start);
    if (start == std::string::npos || open == std::string::npos) continue;
    std::string name = line.substr(start, open - start);
    trace.calls.push_back({name, ++seen[name], line.substr(start)});
  }
  trace.traced = !trace.calls.empty();
  return trace;
}

/// The one call in `calls` named `name` whose line holds every one of
/// `parts`; nullopt if there is none or more than one.
std::optional<TracedCall> findCall(const std::vector<TracedCall>& calls, const std::string& name,
                                   const std::vector<std::string>& parts) {
  std::optional<TracedCall> found;
  for (const TracedCall& call : calls) {
    if (call.name != name) continue;
    if (!std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return call.line.find(part) != std::string::npos;
        }))
      continue;
    if (found) return std::nullopt;
    found = call;
  }
  return found;
}

/// The rename call's name in `calls`: renameat, renameat2 or rename.
std::string renameName(const std::vector<TracedCall>& calls) {
  for (const TracedCall& call : calls)
    if (call.name.starts_with("rename") &&
        call.line.find('"' + kBulletin + "\")") != std::string::npos)
      return call.name;
  return "";
}

std::string injection(const std::string& fault) { return "inject=" + fault; }

/// The strace arguments that refuse unnamed files, found in a clean
/// trace: the run then names its new file from the start.
std::vector<std::string> noUnnamedFiles(const std::vector<TracedCall>& calls) {
  const auto create = findCall(calls, "openat", {"O_TMPFILE"});
  if (!create) return {};
  return {"-e", injection("openat:error=EOPNOTSUPP:when=" + std::to_string(create->ordinal))};
}

/// How a run of `host` makes its new file: the strace arguments for it
/// (none for an unnamed file; noUnnamedFiles for a named one) and a trace
/// of a good run made with them, after `reset` has put the host back from
/// the clean run that found them. `trace.traced` is false where strace
/// cannot trace.
struct TracedWay {
  std::vector<std::string> args;
  Trace trace;
};
TracedWay tracedWay(const Host& host, bool named, const std::function<void()>& reset) {
  TracedWay way{{}, traceOf(host)};
  if (!named || !way.trace.traced || way.trace.exitStatus != 0) return way;
  way.args = noUnnamedFiles(way.trace.calls);
  reset();
  way.trace = traceOf(host, way.args);
  return way;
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

const int kSignals[] = {SIGTERM, SIGHUP, SIGKILL};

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

/// One good run after all that: the new bulletin, and nothing else of
/// kestam's beside it.
void expectAGoodRunClearsUp(const Host& host) {
  host.restore();
  const auto run = testing::runKestam(host.dir.path());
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

// Each way of making the new file: unnamed, or named from the start.
struct SlowedRun {
  const char* what;
  bool named;
  int signal;
};

void PrintTo(const SlowedRun& c, std::ostream* out) { *out << c.what; }

class KilledWhileWritesAreSlow : public ::testing::TestWithParam<SlowedRun> {};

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
  const SlowedRun& c = GetParam();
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
                         ::testing::Values(SlowedRun{"unnamed_SIGTERM", false, SIGTERM},
                                           SlowedRun{"unnamed_SIGHUP", false, SIGHUP},
                                           SlowedRun{"unnamed_SIGKILL", false, SIGKILL},
                                           SlowedRun{"named_SIGTERM", true, SIGTERM},
                                           SlowedRun{"named_SIGHUP", true, SIGHUP},
                                           SlowedRun{"named_SIGKILL", true, SIGKILL}),
                         testing::caseName<SlowedRun>);

// A signal that arrives once the new file has a name waits for the rename:
// the run ends by it with the new bulletin in place and nothing beside it.
// strace sends it as the name is given: by the link of an unnamed file, or
// by the write of one named from the start.
struct HeldSignal {
  const char* what;
  bool named;
  int signal;
};

void PrintTo(const HeldSignal& c, std::ostream* out) { *out << c.what; }

class SignalOnceNamed : public ::testing::TestWithParam<HeldSignal> {};

TEST_P(SignalOnceNamed, WaitsForTheRename) {
  const HeldSignal& c = GetParam();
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
                         ::testing::Values(HeldSignal{"unnamed_SIGTERM_at_the_link", false,
                                                      SIGTERM},
                                           HeldSignal{"named_SIGHUP_at_the_write", true, SIGHUP}),
                         testing::caseName<HeldSignal>);

// --- what a replace keeps ---------------------------------------------------------

struct Kept {
  const char* what;
  bool needsRoot;
  int asUser;
  std::function<void(const Host&)> setUp;
  const char* message;  // nullptr for a good run
  std::function<void(const Host&, const struct stat& before)> check;
};

void PrintTo(const Kept& c, std::ostream* out) { *out << c.what; }

class ReplaceKeeps : public ::testing::TestWithParam<Kept> {};

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST_P(ReplaceKeeps, WhatTheBulletinWas) {
  const Kept& c = GetParam();
  if (c.needsRoot) {
    KESTAM_SKIP_UNLESS_ROOT();
  }
  Host host;
  c.setUp(host);
  const struct stat before = statOf(host.dir / kBulletin);
  const testing::Snapshot earlier = testing::snapshot(host.dir.path());
  const std::set<std::string> names = namesIn(host.dir.path());

  const auto run = testing::runKestam(host.dir.path(), c.asUser);

  if (c.message == nullptr) {
    EXPECT_EQ(run.output, banner());
    EXPECT_EQ(run.exitStatus, 0);
  } else {
    EXPECT_TRUE(testing::isReport(run.output, c.message, banner())) << run.output;
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(testing::snapshot(host.dir.path()), earlier);
  }
  EXPECT_EQ(namesIn(host.dir.path()), names);
  c.check(host, before);
}

void own(const std::string& path, int user, int group, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

/// Holds the new bulletin, written into the very file that was there.
void inPlace(const Host& host, const struct stat& before) {
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_EQ(statOf(host.dir / kBulletin).st_ino, before.st_ino);
}

void linkTo(const Host& host, const std::string& target) {
  fs::remove(host.dir / kBulletin);
  fs::create_symlink(target, host.dir / kBulletin);
}

/// The link still leads to the device, which is still the device.
std::function<void(const Host&, const struct stat&)> deviceKept(const std::string& device,
                                                                unsigned minorNumber) {
  return [device, minorNumber](const Host& host, const struct stat&) {
    EXPECT_EQ(fs::read_symlink(host.dir / kBulletin), device);
    const struct stat info = statOf(device);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(1, minorNumber));
  };
}

INSTANTIATE_TEST_SUITE_P(
    Bulletins, ReplaceKeeps,
    ::testing::Values(
        Kept{"another_users_mode_and_owner", true, -1,
             [](const Host& host) { own(host.dir / kBulletin, kNobody, kNobody, 0640); }, nullptr,
             [](const Host& host, const struct stat& before) {
               EXPECT_EQ(kindOf(host.bulletin()), "new");
               const struct stat after = statOf(host.dir / kBulletin);
               EXPECT_EQ(after.st_mode & 07777, 0640u);
               EXPECT_EQ(after.st_uid, before.st_uid);
               EXPECT_EQ(after.st_gid, before.st_gid);
             }},
        Kept{"a_symbolic_link_and_its_target_in_another_directory", false, -1,
             [](const Host& host) {
               fs::create_directory(host.dir / "REAL");
               host.dir.write("REAL/NEWS.BBS", kOld);
               linkTo(host, "REAL/NEWS.BBS");
             },
             nullptr,
             [](const Host& host, const struct stat&) {
               EXPECT_TRUE(fs::is_symlink(host.dir / kBulletin));
               EXPECT_EQ(fs::read_symlink(host.dir / kBulletin), "REAL/NEWS.BBS");
               EXPECT_EQ(kindOf(host.dir.read("REAL/NEWS.BBS")), "new");
             }},
        Kept{"dev_null", false, -1, [](const Host& host) { linkTo(host, "/dev/null"); }, nullptr,
             deviceKept("/dev/null", 3)},
        Kept{"dev_full", false, -1, [](const Host& host) { linkTo(host, "/dev/full"); },
             "Disk full", deviceKept("/dev/full", 7)},
        Kept{"two_hard_links", false, -1,
             [](const Host& host) {
               fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
             },
             nullptr,
             [](const Host& host, const struct stat& before) {
               inPlace(host, before);
               EXPECT_EQ(kindOf(host.dir.read("COPY.BBS")), "new");
               EXPECT_EQ(statOf(host.dir / "COPY.BBS").st_ino, before.st_ino);
             }},
        Kept{"ordinary_user_in_a_directory_they_may_not_write", true, kNobody,
             [](const Host& host) { own(host.dir / kBulletin, kNobody, kNobody, 0644); }, nullptr,
             inPlace},
        // Nothing there can be listed for what killed runs left, and the
        // bulletin is replaced all the same.
        Kept{"ordinary_user_in_a_directory_they_may_write_but_not_list", true, kNobody,
             [](const Host& host) {
               host.dir.giveTo(kNobody);
               own(host.dir / kBulletin, kNobody, kNobody, 0644);
               ASSERT_EQ(::chmod(host.dir.path().c_str(), 0300), 0);
             },
             nullptr,
             [](const Host& host, const struct stat& before) {
               EXPECT_EQ(kindOf(host.bulletin()), "new");
               EXPECT_NE(statOf(host.dir / kBulletin).st_ino, before.st_ino);
             }},
        // The directory would let the user rename over it; its own mode
        // is what refuses.
        Kept{"ordinary_user_and_their_read_only_bulletin", true, kNobody,
             [](const Host& host) {
               host.dir.giveTo(kNobody);
               own(host.dir / kBulletin, kNobody, kNobody, 0444);
             },
             "Path/File access error", [](const Host&, const struct stat&) {}},
        Kept{"ordinary_user_and_a_group_writable_bulletin_of_root", true, kNobody,
             [](const Host& host) {
               host.dir.giveTo(kNobody);
               own(host.dir / kBulletin, 0, kNobody, 0664);
             },
             nullptr,
             [](const Host& host, const struct stat& before) {
               inPlace(host, before);
               const struct stat after = statOf(host.dir / kBulletin);
               EXPECT_EQ(after.st_uid, 0u);
               EXPECT_EQ(after.st_gid, static_cast<gid_t>(kNobody));
               EXPECT_EQ(after.st_mode & 07777, 0664u);
             }}),
    testing::caseName<Kept>);

// --- extended attributes and ACLs -------------------------------------------------

const char* const kAccessAcl = "system.posix_acl_access";

/// The extended attribute `name` of `path`, or nullopt if it has none.
std::optional<std::string> attributeOf(const std::string& path, const char* name) {
  const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

/// user::rw- user:65534:rw- group::r-- mask::rw- other::r--, as the
/// kernel stores an access ACL.
std::string aclNamingNobody() {
  std::string acl;
  const auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] :
       std::initializer_list<std::array<std::uint32_t, 3>>{{0x01, 6, ~0u},
                                                           {0x02, 6, std::uint32_t{kNobody}},
                                                           {0x04, 4, ~0u},
                                                           {0x10, 6, ~0u},
                                                           {0x20, 4, ~0u}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}

/// Gives `dir` a default ACL that lets kNobody do anything, as setfacl
/// does; false if it cannot.
bool giveDefaultAcl(const std::string& dir) {
  const std::string setfacl = testing::onPath("setfacl");
  if (setfacl.empty()) return false;
  const std::string command =
      setfacl + " -d -m u:" + std::to_string(kNobody) + ":rwx '" + dir + "'";
  return std::system(command.c_str()) == 0;
}

// A new bulletin has what the old one had, its ACL and extended attributes
// included, and is still put in place by a rename (a new inode) however
// often that is done; a directory's default ACL gives it nothing of its own.
TEST(ReplaceKeepsAttributes, AccessAclByRenameAndByteForByte) {
  KESTAM_SKIP_UNLESS_ROOT("the ACL names another user");
  Host host;
  const std::string bulletin = host.dir / kBulletin;
  const std::string acl = aclNamingNobody();
  if (::setxattr(bulletin.c_str(), kAccessAcl, acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access ACLs here: " << std::strerror(errno);
  const struct stat before = statOf(bulletin);

  const auto run = testing::runKestam(host.dir.path());

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  const struct stat after = statOf(bulletin);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(attributeOf(bulletin, kAccessAcl), acl);
  EXPECT_EQ(namesIn(host.dir.path()), kHostNames);
}

TEST(ReplaceKeepsAttributes, NoAclFromTheDirectorysDefaultRunAfterRun) {
  Host host;
  if (!giveDefaultAcl(host.dir.path())) GTEST_SKIP() << "setfacl cannot give a default ACL here";
  // Written anew, so that it has no ACL of the default's.
  fs::remove(host.dir / kBulletin);
  {
    const posix::Fd plain(
        ::open((host.dir / kBulletin).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(plain.valid());
  }
  ASSERT_EQ(::removexattr((host.dir / kBulletin).c_str(), kAccessAcl), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod((host.dir / kBulletin).c_str(), 0644), 0);
  host.restore();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const struct stat before = statOf(host.dir / kBulletin);
    const auto done = testing::runKestam(host.dir.path());
    EXPECT_EQ(done.exitStatus, 0) << done.output << done.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    const struct stat after = statOf(host.dir / kBulletin);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(attributeOf(host.dir / kBulletin, kAccessAcl), std::nullopt);
    host.restore();
  }
}

// A bulletin made where there was none gets what any new file of mode
// 0666 gets there: the kernel's own choice, taken from a file the test
// creates beside it.
TEST(ReplaceKeepsAttributes, NewBulletinGetsWhatAnyNewFileGets) {
  for (const bool withDefault : {false, true}) {
    SCOPED_TRACE(withDefault ? "a default ACL" : "no default ACL");
    Host host;
    if (withDefault && !giveDefaultAcl(host.dir.path()))
      GTEST_SKIP() << "setfacl cannot give a default ACL here";
    fs::remove(host.dir / kBulletin);
    const std::string like = host.dir.path() + "/LIKE";
    {
      const posix::Fd made(::open(like.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
      ASSERT_TRUE(made.valid());
    }
    const struct stat expected = statOf(like);
    const auto expectedAcl = attributeOf(like, kAccessAcl);
    ASSERT_EQ(expectedAcl.has_value(), withDefault);
    fs::remove(like);

    const auto run = testing::runKestam(host.dir.path());

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    EXPECT_EQ(statOf(host.dir / kBulletin).st_mode & 07777, expected.st_mode & 07777);
    EXPECT_EQ(attributeOf(host.dir / kBulletin, kAccessAcl), expectedAcl);
  }
}

TEST(ReplaceKeepsAttributes, UserAttributes) {
  Host host;
  const std::string bulletin = host.dir / kBulletin;
  const std::string note = "read at 04:10";
  if (::setxattr(bulletin.c_str(), "user.note", note.data(), note.size(), 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  const struct stat before = statOf(bulletin);

  const auto run = testing::runKestam(host.dir.path());

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_NE(statOf(bulletin).st_ino, before.st_ino);
  EXPECT_EQ(attributeOf(bulletin, "user.note"), note);
}

// The kernel's trusted and security attributes: root gives them to the new
// file; another user may not, so the bulletin that has one is written in
// place and keeps it.
TEST(ReplaceKeepsAttributes, TrustedAndSecurityOnesByRootOrInPlace) {
  KESTAM_SKIP_UNLESS_ROOT("to set attributes only root may set");
  for (const int user : {-1, kNobody}) {
    SCOPED_TRACE(user < 0 ? "root" : "another user");
    Host host;
    const std::string bulletin = host.dir / kBulletin;
    if (user >= 0) {
      host.dir.giveTo(user);
      own(bulletin, user, user, 0644);
    }
    const std::vector<std::pair<const char*, std::string>> attributes = {
        {"trusted.kestam_test", "only root sees this"}, {"security.kestam_test", "a label"}};
    for (const auto& [name, value] : attributes)
      if (::setxattr(bulletin.c_str(), name, value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "cannot set " << name << " here: " << std::strerror(errno);
    const struct stat before = statOf(bulletin);

    const auto run = testing::runKestam(host.dir.path(), user);

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    const bool replaced = statOf(bulletin).st_ino != before.st_ino;
    EXPECT_EQ(replaced, user < 0);
    for (const auto& [name, value] : attributes)
      EXPECT_EQ(attributeOf(bulletin, name), value) << name;
  }
}

// --- in place, a failed write cuts nothing --------------------------------------------

struct InPlaceCase {
  const char* what;
  int asUser;
  std::function<void(const Host&)> setUp;
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.what; }

class InPlaceWriteFails : public ::testing::TestWithParam<InPlaceCase> {};

// The bulletin's one write fails with ENOSPC, so nothing is stored: every
// name of it shows the old bulletin byte for byte.
TEST_P(InPlaceWriteFails, LeavesEveryNameAsItWas) {
  const InPlaceCase& c = GetParam();
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  if (c.asUser >= 0) {
    KESTAM_SKIP_UNLESS_ROOT("to run as another user");
  }
  Host host;
  c.setUp(host);
  const ino_t inode = statOf(host.dir / kBulletin).st_ino;
  const Trace clean = traceOf(host, {}, c.asUser);
  if (!clean.traced) GTEST_SKIP() << kCannotTrace;
  ASSERT_EQ(clean.exitStatus, 0);
  ASSERT_EQ(kindOf(host.bulletin()), "new");
  ASSERT_EQ(statOf(host.dir / kBulletin).st_ino, inode) << "not written in place";
  const auto write = findCall(clean.calls, "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd});
  ASSERT_TRUE(write);
  host.restore();
  const testing::Snapshot earlier = testing::snapshot(host.dir.path());

  const auto run =
      tracedRun(host.dir.path(),
                {"-qq", "-o", "/dev/null", "-e",
                 injection("write:error=ENOSPC:when=" + std::to_string(write->ordinal))},
                c.asUser);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isReport(run.output, "Disk full", banner())) << run.output;
  EXPECT_EQ(testing::snapshot(host.dir.path()), earlier);
}

INSTANTIATE_TEST_SUITE_P(Bulletins, InPlaceWriteFails,
                         ::testing::Values(InPlaceCase{"a_second_hard_link", -1,
                                                       [](const Host& host) {
                                                         fs::create_hard_link(
                                                             host.dir / kBulletin,
                                                             host.dir / "COPY.BBS");
                                                       }},
                                           InPlaceCase{"a_directory_the_run_may_not_write", kNobody,
                                                       [](const Host& host) {
                                                         own(host.dir / kBulletin, kNobody, kNobody,
                                                             0644);
                                                       }}),
                         testing::caseName<InPlaceCase>);

// --- what a killed run leaves, and who removes it -------------------------------------

// A SIGKILL as the new file is renamed, once it has a name: the old
// bulletin stays, the new file whole beside it, and the next good run
// removes it.
TEST(KilledAtTheRename, LeavesANewFileThatTheNextGoodRunRemoves) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named from the start" : "unnamed until the end");
    Host host;
    auto [args, trace] = tracedWay(host, named, [&] { host.restore(); });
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

    const auto run = tracedRun(host.dir.path(), args);

    EXPECT_EQ(run.exitStatus, 128 + SIGKILL);
    EXPECT_EQ(kindOf(host.bulletin()), "old");
    const std::set<std::string> left = leftovers(host);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(host.dir.read(*left.begin()), kNew);
    expectAGoodRunClearsUp(host);
  }
}

// What a run removes beside the bulletin, whether it replaces it or writes
// it in place: only a file named as a run's new file, regular, its user's,
// and locked by no live run; links are not followed, and nothing else is
// touched.
TEST(LeftoversRemoved, OnlyADeadRunsFile) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "written in place" : "replaced");
    Host host;
    if (inPlace) fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
    const std::string prefix = "." + kBulletin + ".kestam-";
    const std::string dead = prefix + "0123456789abcdef";
    const std::string live = prefix + "fedcba9876543210";
    host.dir.write(dead, kNew.substr(0, 100));
    host.dir.write(live, kNew.substr(0, 200));
    const posix::Fd held(::open((host.dir / live).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // A symbolic link, a directory and a FIFO by that pattern, and names
    // beside it.
    fs::create_directory(host.dir / "ELSEWHERE");
    host.dir.write("ELSEWHERE/KEEP", "kept");
    fs::create_symlink("ELSEWHERE/KEEP", host.dir / (prefix + "00000000000000aa"));
    fs::create_directory(host.dir / (prefix + "00000000000000bb"));
    ASSERT_EQ(::mkfifo((host.dir / (prefix + "00000000000000cc")).c_str(), 0600), 0);
    // A second name of a file of the user's, which no run's new file has.
    host.dir.write("ELSEWHERE/LINKED", "linked");
    fs::create_hard_link(host.dir / "ELSEWHERE/LINKED", host.dir / (prefix + "00000000000000ab"));
    for (const std::string& near :
         {prefix + "00000000000000d", prefix + "00000000000000DD", prefix + "1234-0",
          prefix + "00000000000000ee0", std::string(".OTHER.BBS.kestam-00000000000000ff")})
      host.dir.write(near, "near");
    if (testing::canSwitchUser())
      testing::fileAsNobody(host.dir / (prefix + "0000000000000011"), kNew.substr(0, 50), 0600);
    testing::Snapshot expected = testing::snapshot(host.dir.path());
    // The bulletin's names change, and the inputs would only fill a report.
    const std::vector<std::string> aside = {kBulletin, "COPY.BBS", "USERS.DAT", "KESTAM.CFG"};
    for (const std::string& name : aside) expected.erase(host.dir / name);
    expected.erase(host.dir / dead);

    const auto run = testing::runKestam(host.dir.path());

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    testing::Snapshot after = testing::snapshot(host.dir.path());
    for (const std::string& name : aside) after.erase(host.dir / name);
    EXPECT_EQ(after, expected);
  }
}

// Another user who fills a shared sticky directory with names of the
// run's pattern neither stops the sysop's run nor loses a file. (Root uses
// no file in a directory anyone may write.)
TEST(TemporaryNames, FortyThousandTakenByAnotherUserInASharedDirectory) {
  KESTAM_SKIP_UNLESS_ROOT("to plant the names as another user");
  constexpr int kOtherUser = kNobody - 1;
  Host host;
  const std::string dir = host.dir.path();
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  own(host.dir / kBulletin, kNobody, kNobody, 0644);
  constexpr int kPlanted = 40'000;
  ASSERT_TRUE(testing::succeedsAsUser(kOtherUser, [&dir] {
    std::mt19937_64 random(20);
    char digits[17];
    for (int i = 0; i < kPlanted; ++i) {
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
      const std::string name = dir + "/." + kBulletin + ".kestam-" + digits;
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return false;
      ::close(fd);
    }
    return true;
  }));
  const std::size_t before = namesIn(dir).size();

  const auto run = testing::runKestam(dir, kNobody);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_EQ(namesIn(dir).size(), before);
}

// Nobody else may open the new file while it is written. A named one is
// created 0600 and given the old bulletin's mode only once the bulletin is
// written (and before its data are synced and it is renamed). An unnamed
// one no other user can reach before it has a name: it is created with the
// old bulletin's mode, so that nothing is left to give where the umask
// takes nothing from it.
TEST(TemporaryNames, CreatedPrivateOrUnreachableAndGivenItsModeAfterTheWrite) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  const struct {
    bool named;
    mode_t mode;
    const char* created;  // the create's mode argument
    bool modeGiven;       // whether the mode is given after the write
  } cases[] = {
      {false, 0644, ", 0644)", false},
      {false, 0664, ", 0664)", true},  // the umask took the group's write
      {true, 0644, ", 0600)", true},
      {true, 0664, ", 0600)", true},
  };
  const mode_t previousMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.named ? "named from the start, " : "unnamed until the end, ") +
                 c.created);
    Host host;
    ASSERT_EQ(::chmod((host.dir / kBulletin).c_str(), c.mode), 0);
    Trace trace = traceOf(host);
    if (!trace.traced) GTEST_SKIP() << kCannotTrace;
    if (c.named) {
      host.restore();
      ASSERT_EQ(::chmod((host.dir / kBulletin).c_str(), c.mode), 0);
      trace = traceOf(host, noUnnamedFiles(trace.calls));
    }
    ASSERT_EQ(trace.exitStatus, 0);
    const auto& calls = trace.calls;
    const auto at = [&calls](const std::string& name, const std::vector<std::string>& parts) {
      const auto call = findCall(calls, name, parts);
      const auto found = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& traced) {
        return call && traced.name == call->name && traced.ordinal == call->ordinal;
      });
      return found - calls.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(calls.size());
    const auto create =
        c.named ? at("openat", {kTemporaryArgument, "O_EXCL"}) : at("openat", {"O_TMPFILE"});
    const auto write = at("write", {"\"@X0F@MOREOFF", kBulletinWriteEnd});
    const auto sync = at("fdatasync", {});
    const auto rename = at(renameName(calls), {'"' + kBulletin + "\")"});
    ASSERT_LT(create, end);
    EXPECT_NE(calls[static_cast<std::size_t>(create)].line.find(c.created), std::string::npos)
        << calls[static_cast<std::size_t>(create)].line;
    EXPECT_LT(create, write);
    const bool anyModeGiven = std::any_of(
        calls.begin(), calls.end(), [](const TracedCall& call) { return call.name == "fchmod"; });
    EXPECT_EQ(anyModeGiven, c.modeGiven);
    if (c.modeGiven) {
      char given[16];
      std::snprintf(given, sizeof given, ", 0%o)", static_cast<unsigned>(c.mode));
      const auto mode = at("fchmod", {given});
      EXPECT_LT(write, mode);
      EXPECT_LT(mode, sync);
    }
    EXPECT_LT(write, sync);
    EXPECT_LT(sync, rename);
    EXPECT_LT(rename, end);
    EXPECT_EQ(statOf(host.dir / kBulletin).st_mode & 07777, c.mode);
  }
  ::umask(previousMask);
}

// --- two hosts, one bulletin -------------------------------------------------------------

/// Makes `host` write its bulletin in `shared` instead of its own
/// directory.
void pointAt(const Host& host, const std::string& shared) {
  host.dir.write("KESTAM.CFG", "Replace test host\r\n\r\n\r\n" + shared + "/PROTOCOL\r\n");
  fs::remove(host.dir / kBulletin);
}

const std::set<std::string> kJustTheBulletin = {kBulletin};

// Two hosts whose settings name one bulletin run at once, with no lock
// between them: each run ends well and removes nothing of the other's.
TEST(TwoHostsOneBulletin, TwoHundredPairsAtOnceAllEndWell) {
  HostDir shared;
  shared.write(kBulletin, kOld);
  const Host first, second;
  pointAt(first, shared.path());
  pointAt(second, shared.path());
  int failed = 0;
  for (int pair = 0; pair < 200; ++pair) {
    const pid_t one = startRun(first.dir.path());
    const pid_t other = startRun(second.dir.path());
    const int a = exitStatusOf(one, 120s);
    const int b = exitStatusOf(other, 120s);
    if (a != 0 || b != 0) ++failed;
    EXPECT_EQ(a, 0) << "pair " << pair;
    EXPECT_EQ(b, 0) << "pair " << pair;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(kindOf(shared.read(kBulletin)), "new");
  EXPECT_EQ(namesIn(shared.path()), kJustTheBulletin);
}

// One run is held where its new file has a name (at the rename, or, named
// from the start, at its write) while another host's run writes the same
// bulletin and clears up beside it: the held run's file is spared, and
// both runs end well.
TEST(TwoHostsOneBulletin, ARunSparesTheOtherRunsLiveFile) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named from the start, held at its write" : "unnamed, held at the rename");
    HostDir shared;
    shared.write(kBulletin, kOld);
    const Host held, other;
    pointAt(held, shared.path());
    pointAt(other, shared.path());
    auto [args, trace] = tracedWay(held, named, [&] { shared.write(kBulletin, kOld); });
    if (!trace.traced) GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(trace.exitStatus, 0);
    ASSERT_EQ(args.empty(), !named);
    const std::string rename = renameName(trace.calls);
    const auto call = named ? findCall(trace.calls, "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd})
                            : findCall(trace.calls, rename, {'"' + kBulletin + "\")"});
    ASSERT_TRUE(call);
    args.insert(args.end(),
                {"-qq", "-o", "/dev/null", "-e",
                 injection(call->name + ":delay_enter=2s:when=" + std::to_string(call->ordinal))});
    shared.write(kBulletin, kOld);

    const pid_t child = startRun(held.dir.path(), args);
    std::optional<std::string> live;
    for (const auto guard = std::chrono::steady_clock::now() + 60s;
         !live && std::chrono::steady_clock::now() < guard; std::this_thread::sleep_for(1ms))
      for (const std::string& name : namesIn(shared.path()))
        if (isTemporary(name)) live = name;
    ASSERT_TRUE(live) << "the held run's new file never showed";
    const auto run = testing::runKestam(other.dir.path());
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_TRUE(namesIn(shared.path()).contains(*live));

    EXPECT_EQ(exitStatusOf(child, 120s), 0);
    EXPECT_EQ(kindOf(shared.read(kBulletin)), "new");
    EXPECT_EQ(namesIn(shared.path()), kJustTheBulletin);
  }
}

// A write in place that stops part of the way, at the file-size limit
// (`ulimit -f 1`): what it put over the old bytes stays and nothing is
// cut, so both names show the new bulletin's first 1,024 bytes and the old
// one's after them.
TEST(InPlaceWriteStops, PartWayCutsNothing) {
  Host host;
  fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
  ASSERT_GT(kNew.size(), 1024u);
  ASSERT_GT(kOld.size(), kNew.size());
  const char* const binary = testing::kestamBinaryFor();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    testing::execKestamIn(host.dir.path().c_str(), binary);
  }

  EXPECT_EQ(exitStatusOf(child, 120s), 1);
  const std::string expected = kNew.substr(0, 1024) + kOld.substr(1024);
  EXPECT_EQ(host.bulletin(), expected);
  EXPECT_EQ(host.dir.read("COPY.BBS"), expected);
}

// --- a power cut -----------------------------------------------------------------------

/// A file system of `type` in an image file, loop-mounted; unmounted and
/// removed when it goes. Empty `why` once mounted, else why it is not.
struct LoopMount {
  std::string image, mount, why;
  LoopMount(const std::string& type, const std::string& base) : image(base + ".img"), mount(base) {
    const std::string mkfs = "/usr/sbin/mkfs." + type;
    if (::access(mkfs.c_str(), X_OK) != 0) {
      why = mkfs + " is not installed";
      return;
    }
    fs::create_directory(mount);
    // XFS needs 300 MB at least; the image is sparse.
    fs::resize_file((std::ofstream(image), image), 320u << 20);
    if (std::system((mkfs + " -q " + (type == "xfs" ? "-f " : "-F ") + image + " >/dev/null 2>&1")
                        .c_str()) != 0)
      why = mkfs + " failed";
    else if (!mountImage(image, mount, ""))
      why = "no loop device can be mounted here";
  }
  ~LoopMount() {
    if (why.empty()) {
      EXPECT_EQ(std::system(("umount " + mount).c_str()), 0) << "left mounted: " << mount;
    }
    std::error_code ignored;
    fs::remove(mount, ignored);
    fs::remove(image, ignored);
  }
  static bool mountImage(const std::string& image, const std::string& at,
                         const std::string& options) {
    return std::system(
               ("mount -o loop" + options + " " + image + " " + at + " 2>/dev/null").c_str()) == 0;
  }
};

/// Syncs `path`'s file system as a whole.
void syncAll(const std::string& path) {
  const posix::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  ASSERT_EQ(::syncfs(dir.get()), 0);
}

struct Disk {
  const char* what;
  std::string type;  // of file system
  bool inPlace;      // the bulletin has a second name, so it is written in place
};

void PrintTo(const Disk& c, std::ostream* out) { *out << c.what; }

class PowerCut : public ::testing::TestWithParam<Disk> {};

// Right after a run, the file system commits its log (as its own timer or
// anyone's fsync would: here an fsync of another file), and the power goes:
// a copy of the image then, mounted as after the cut, holds the old
// bulletin or the new one, whole, whether it was replaced or written in
// place.
TEST_P(PowerCut, AfterARunLeavesTheOldOrTheNewBulletin) {
  const std::string& type = GetParam().type;
  KESTAM_SKIP_UNLESS_ROOT("to mount a loop device");
  HostDir base;
  LoopMount disk(type, base / "disk");
  if (!disk.why.empty()) GTEST_SKIP() << disk.why;
  std::map<std::string, int> outcomes;
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    {
      Host host(disk.mount);
      if (GetParam().inPlace) fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
      syncAll(host.dir.path());
      const auto run = testing::runKestam(host.dir.path());
      ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
      {
        const posix::Fd other(::open((disk.mount + "/OTHER").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(other.valid());
        ASSERT_EQ(::write(other.get(), "x", 1), 1);
        ASSERT_EQ(::fsync(other.get()), 0);
      }
      const std::string copy = base / "copy.img";
      ASSERT_EQ(std::system(("cp --sparse=always " + disk.image + " " + copy).c_str()), 0);
      const std::string after = base / "after";
      fs::create_directory(after);
      ASSERT_TRUE(LoopMount::mountImage(copy, after, type == "xfs" ? ",nouuid" : ""));
      const std::string bulletin =
          readFile(after + "/" + fs::path(host.dir.path()).filename().string() + "/" + kBulletin);
      EXPECT_EQ(std::system(("umount " + after).c_str()), 0) << "left mounted: " << after;
      fs::remove(copy);
      fs::remove(after);
      const std::string kind = kindOf(bulletin);
      ++outcomes[kind];
      EXPECT_TRUE(kind == "old" || kind == "new") << kind;
    }
    syncAll(disk.mount);
  }
  std::cout << GetParam().what << " power cuts: 5, the new bulletin after " << outcomes["new"]
            << ", the old after " << outcomes["old"] << "\n";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut,
                         ::testing::Values(Disk{"xfs_replaced", "xfs", false},
                                           Disk{"xfs_in_place", "xfs", true},
                                           Disk{"ext4_replaced", "ext4", false},
                                           Disk{"ext4_in_place", "ext4", true}),
                         testing::caseName<Disk>);

// --- the replace's calls failed by the kernel, under strace: a smoke test ---------
//
// The sweep of every call is tests/run/system_call_sweep_test.cpp, in-process
// through the seam and so on every architecture and for any user. This
// one checks, on a few calls picked from a real trace, that the seam's view
// holds for the real binary and the real kernel's failures.

/// One call of the replace, found in a clean trace by its name and what
/// its line holds, and the fault given it.
struct ReplaceCall {
  const char* what;
  std::string name;  // empty: the rename, whichever call that is
  std::vector<std::string> parts;
  const char* error;
  const char* message;
  int calls = 1;  // how many in a row are failed
};

TEST(ReplaceSweep, EachCallOfTheReplaceFailsAndLeavesTheOldBulletin) {
  // Owned by another user, so that root gives the new file its owner.
  KESTAM_SKIP_UNLESS_ROOT("for the owner's call");
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  Host host;
  const std::string& temporary = kTemporaryArgument;
  const std::vector<ReplaceCall> unnamed = {
      {"create", "openat", {"O_TMPFILE"}, "ENOSPC", "Too many files"},
      {"write", "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd}, "ENOSPC", "Disk full"},
      {"mode", "fchmod", {", 0640)"}, "EIO", "Device I/O error"},
      {"owner", "fchown", {", 65534, 65534)"}, "EIO", "Device I/O error"},
      {"sync", "fdatasync", {}, "EIO", "Device I/O error"},
      {"link", "linkat", {temporary, "AT_EMPTY_PATH"}, "EIO", "Device I/O error"},
      // Every name tried is taken.
      {"names_taken",
       "linkat",
       {temporary, "AT_EMPTY_PATH"},
       "EEXIST",
       "Path/File access error",
       16},
      // Refused by descriptor, the link is tried through /proc: both fail.
      {"link_both_ways",
       "linkat",
       {temporary, "AT_EMPTY_PATH"},
       "EPERM",
       "Path/File access error",
       2},
      {"rename", "", {'"' + kBulletin + "\")"}, "EIO", "Device I/O error"},
  };
  const std::vector<ReplaceCall> named = {
      {"create", "openat", {temporary, "O_EXCL"}, "EOPNOTSUPP", "Device I/O error"},
      {"write", "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd}, "ENOSPC", "Disk full"},
      {"mode", "fchmod", {", 0640)"}, "EIO", "Device I/O error"},
      {"owner", "fchown", {", 65534, 65534)"}, "EIO", "Device I/O error"},
      {"sync", "fdatasync", {}, "EIO", "Device I/O error"},
      {"rename", "", {'"' + kBulletin + "\")"}, "EIO", "Device I/O error"},
  };

  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  const int failuresBefore = failures();
  int faults = 0;
  for (const bool isNamed : {false, true}) {
    SCOPED_TRACE(isNamed ? "a named new file" : "an unnamed new file");
    host.restore();
    own(host.dir / kBulletin, kNobody, kNobody, 0640);
    const Trace clean = traceOf(host);
    if (!clean.traced) GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(clean.exitStatus, 0);
    ASSERT_EQ(kindOf(host.bulletin()), "new");
    const std::vector<std::string> way =
        isNamed ? noUnnamedFiles(clean.calls) : std::vector<std::string>{};
    ASSERT_EQ(way.empty(), !isNamed);
    auto calls = clean.calls;
    if (isNamed) {
      host.restore();
      own(host.dir / kBulletin, kNobody, kNobody, 0640);
      const Trace trace = traceOf(host, way);
      ASSERT_EQ(trace.exitStatus, 0);
      ASSERT_EQ(kindOf(host.bulletin()), "new");
      calls = trace.calls;
    }
    ASSERT_EQ(findCall(calls, "linkat", {temporary}).has_value(), !isNamed);
    const auto unnamedCreate = findCall(clean.calls, "openat", {"O_TMPFILE"});
    ASSERT_TRUE(unnamedCreate);

    for (const ReplaceCall& c : isNamed ? named : unnamed) {
      SCOPED_TRACE(c.what);
      const std::string name = c.name.empty() ? renameName(calls) : c.name;
      const auto call = findCall(calls, name, c.parts);
      ASSERT_TRUE(call) << "no single " << name << " call in the clean trace";
      // strace keeps one injection per call name: a named file's create
      // fails with the unnamed one before it.
      const bool bothCreates = isNamed && name == "openat";
      if (bothCreates) {
        ASSERT_EQ(call->ordinal, unnamedCreate->ordinal + 1);
      }
      const int first = bothCreates ? unnamedCreate->ordinal : call->ordinal;
      std::vector<std::string> args = bothCreates ? std::vector<std::string>{} : way;
      args.insert(args.end(),
                  {"-qq", "-o", "/dev/null", "-e",
                   injection(name + ":error=" + c.error + ":when=" + std::to_string(first) + ".." +
                             std::to_string(call->ordinal + c.calls - 1))});
      host.restore();
      own(host.dir / kBulletin, kNobody, kNobody, 0640);
      const testing::Snapshot earlier = testing::snapshot(host.dir.path());

      const auto run = tracedRun(host.dir.path(), args);
      ++faults;

      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_TRUE(testing::isReport(run.output, c.message, banner())) << run.output;
      // The old bulletin with its owner and mode, and no other file.
      EXPECT_EQ(testing::snapshot(host.dir.path()), earlier);
    }
  }
  const int violations = failures() - failuresBefore;
  std::cout << "replace smoke test under strace: " << faults << " faults, " << violations
            << " violations\n";
  RecordProperty("violations", violations);
}

}  // namespace
}  // namespace kestam
