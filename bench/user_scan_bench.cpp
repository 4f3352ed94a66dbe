// SPDX-License-Identifier: MIT
// How long a whole run of kestam takes beside the least a run can do, the
// floor (kestam-bench-floor: the work no run can skip and nothing more), and
// beside cat; how much memory a run takes; and how fast the scan reads the
// user file beside a plain read loop. All on a warm page cache. See usage()
// for the command line.
//
// kestam and the floor are timed as copies written anew below DIR, as an
// install writes them. Each host is a new directory below DIR with the
// sample host's settings and menu: the sample host itself (300 user
// records, made as the build makes them), then one for each user file of
// N MiB. The ratios are the median over rounds of runs made one right
// after the other, the order turned round from round to round, so that a
// machine busy with other work slows every side alike. Every child runs in
// its host directory with LC_ALL=C, standard input, output and error on
// /dev/null, and no controlling terminal, as under cron. Peak memory is
// wait4's ru_maxrss of the run, measured outside the timings. Two more
// copies of the sample host get one line of --line-mib MiB: as the first
// line of the menu, which still charts, and as the second line of the
// settings, "Bad file name".
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/run_error.h"
#include "platform/posix_file_system.h"
#include "protocols/protocol_table.h"
#include "tally/user_file_scan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The goals, kestam's time over the floor's: on a small host the start-up
// is most of a run, and a little of it may stay; from 512 MiB up the read
// is the run, and kestam reads as fast as the floor or faster.
constexpr double kSmallHostGoal = 1.05;
constexpr double kLargeFileGoal = 1.00;
constexpr std::uint64_t kLargeFileFromMiB = 512;
constexpr long kMemoryGoalKiB = 2048;  // peak resident set of a run, whatever its files hold
constexpr std::uint64_t kSampleHostRecords = 300;
// As the floor reads a user file of 8 MiB or more: 256 KiB, and 512 KiB
// from 512 MiB up.
constexpr std::size_t kReadLoopBlock = 256 * 1024;
constexpr std::size_t kLargeReadLoopBlock = 512 * 1024;

struct Options {
  std::vector<std::uint64_t> sizesMiB = {64, 512, 2048};
  fs::path base = fs::temp_directory_path();
  long iterations = 0;  // 0: as Google Benchmark decides
  long pairs = 101;
  long hostPairs = 1001;
  std::uint64_t lineMiB = 256;
  int cpu = -1;  // no pinning
  std::string kestam = KESTAM_BINARY;
  std::vector<std::uint64_t> floorBlocksKiB;  // none: the floor's rule is not weighed
};
Options options;

void usage() {
  std::printf(
      "Usage: kestam-user-scan-bench [OPTION...] [Google Benchmark flag...]\n"
      "\n"
      "Times whole runs of kestam against the floor (kestam-bench-floor, the work no\n"
      "run can skip and nothing more) and against cat, on the sample host and on\n"
      "user files of the sizes given; prints the ratios, kestam's peak memory and\n"
      "the goals beside them.\n"
      "\n"
      "  --size-mib N[,N...]  the large user files, in MiB (default 64,512,2048);\n"
      "                       0 for none: the sample host alone\n"
      "  --dir DIR            where the hosts are made (default: the temporary\n"
      "                       directory); all of them are removed at the end\n"
      "  --pairs N            rounds of runs on each large user file (default 101)\n"
      "  --host-pairs N       rounds of runs on the sample host (default 1001)\n"
      "  --iterations N       iterations of each Google Benchmark (default: its own)\n"
      "  --line-mib N         the long menu and settings lines, in MiB (default 256)\n"
      "  --cpu N              pin the benchmark and every run to processor N\n"
      "  --kestam PROGRAM     the kestam to time (default: this build's)\n"
      "  --floor-blocks N[,N...]  also time the floor reading the user file in\n"
      "                       blocks of N KiB against the floor's own block rule\n"
      "  --help               this text, then Google Benchmark's\n"
      "\n"
      "Google Benchmark's flags:\n");
  benchmark::PrintDefaultHelp();
}

struct Host {
  std::string label;
  std::uint64_t sizeMiB = 0;  // 0: the sample host
  std::uint64_t records = 0;
  fs::path dir;
};
std::vector<Host> hosts;  // the sample host first
// The copies of kestam and the floor that are timed (see copyPrograms).
fs::path programsDir;
std::string kestamProgram, floorProgram;
fs::path longMenuDir, longSettingsDir;
bool broken = false;
// The processor time, user and system, of the child runIn waited for last.
double lastChildCpuSeconds = -1;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// Runs `argv` in `dir`, as described at the top, and gives its exit
/// status (-1 when it could not be run). With `output`, the child's
/// standard output goes there instead of /dev/null.
int runIn(const fs::path& dir, const std::vector<std::string>& argv, int output = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0)
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int failed = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return -1;
  lastChildCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// The peak resident set in KiB of one run of `program` in `dir`, through
/// kestam-bench-peak, and the run's exit status.
std::pair<long, int> peakOf(const fs::path& dir, const std::string& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, -1};
  const int status = runIn(dir, {KESTAM_BENCH_PEAK, program}, ends[1]);
  ::close(ends[1]);
  char text[64] = {};
  const ssize_t got = ::read(ends[0], text, sizeof text - 1);
  ::close(ends[0]);
  long kib = -1;
  int runStatus = -1;
  if (status != 0 || got <= 0 || std::sscanf(text, "%ld %d", &kib, &runStatus) != 2)
    return {-1, -1};
  return {kib, runStatus};
}

// "" for exit status 0, else that `who` failed on `host`.
std::string failureOf(const char* who, const Host& host, int status) {
  return status == 0 ? ""
                     : std::string(who) + " failed on " + host.label + " (exit status " +
                           std::to_string(status) + ")";
}

// One run of each program on a host; each gives an empty text or what went
// wrong. The bulletin stays from one run to the next, so that each run
// replaces it, as on a real host.
std::string kestamOn(const Host& host) {
  return failureOf("kestam", host, runIn(host.dir, {kestamProgram}));
}

std::string floorOn(const Host& host) {
  return failureOf("the floor", host, runIn(host.dir, {floorProgram}));
}

// The block of floorWithBlockOn, in KiB.
std::uint64_t floorBlockKiB = 0;

std::string floorWithBlockOn(const Host& host) {
  return failureOf("the floor with a fixed block", host,
                   runIn(host.dir, {floorProgram, "--block-kib", std::to_string(floorBlockKiB)}));
}

std::string floorWithoutSyncOn(const Host& host) {
  return failureOf("the floor without its syncs", host,
                   runIn(host.dir, {floorProgram, "--no-sync"}));
}

std::string catOn(const Host& host) {
  return runIn(host.dir, {"cat", "USERS.DAT"}) == 0 ? "" : "cat failed on " + host.label;
}

// The scan in this process of a host's user file against the built-in
// protocols; the number of records.
float scanned(const Host& host, kestam::ProtocolTable& table) {
  static kestam::PosixFileSystem files;
  const kestam::RunSettings settings{host.dir.string() + "/", "", ""};
  kestam::addBuiltInProtocols(table);
  return kestam::scanUserFile(kestam::locateUserFile(files, settings), table).recordCount;
}

// The scan, and a plain read loop, on a host's user file.
std::string scanOn(const Host& host) {
  kestam::ProtocolTable table;
  try {
    const float records = scanned(host, table);
    if (records != static_cast<float>(host.records)) {
      return "the scan found " + std::to_string(records) + " records in " + host.label;
    }
  } catch (const kestam::RunError& error) {
    return std::string(error.message());
  }
  return "";
}

// The mode makeHost gives each host's bulletin, which every run keeps.
constexpr fs::perms kBulletinMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

/// "" when the floor did its work: its bulletin has the old one's mode and
/// holds the count of each value, and the scan counts the same for each
/// built-in protocol.
std::string floorDidItsWork(const Host& host) {
  std::uint64_t counts[256] = {};
  const fs::path bulletin = host.dir / "PROTOCOL.BBS";
  std::error_code error;
  if ((fs::status(bulletin, error).permissions() & fs::perms::mask) != kBulletinMode)
    return "the floor's bulletin lost the old one's mode on " + host.label;
  std::FILE* in = std::fopen(bulletin.c_str(), "rb");
  const bool read =
      in != nullptr && std::fread(counts, sizeof counts, 1, in) == 1 && std::fgetc(in) == EOF;
  if (in != nullptr) std::fclose(in);
  if (!read) return "the floor wrote no bulletin of 256 counts on " + host.label;
  kestam::ProtocolTable table;
  try {
    scanned(host, table);
  } catch (const kestam::RunError& error) {
    return std::string(error.message());
  }
  for (const kestam::ProtocolEntry& row : table.rows()) {
    if (static_cast<double>(counts[row.keyCode]) != static_cast<double>(row.userCount))
      return "the floor counted " + std::to_string(counts[row.keyCode]) + " users of " +
             row.displayName + " on " + host.label + ", kestam " + std::to_string(row.userCount);
  }
  return "";
}

std::string readLoopOn(const Host& host) {
  static const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, kLargeReadLoopBlock)), &std::free);
  const std::size_t size = host.sizeMiB >= kLargeFileFromMiB ? kLargeReadLoopBlock : kReadLoopBlock;
  const std::string path = (host.dir / "USERS.DAT").string();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot open " + path;
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.get(), size)) > 0) total += static_cast<std::uint64_t>(n);
  ::close(fd);
  benchmark::DoNotOptimize(total);
  return "";
}

using Pass = std::string (*)(const Host&);

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Time {
  double wall = 0;
  double cpu = 0;  ///< the child's processor time, or this thread's for a pass in this process
};

Time timeOf(Pass pass, const Host& host) {
  lastChildCpuSeconds = -1;
  const double cpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  const std::string error = pass(host);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double ownCpu = threadCpuSeconds() - cpuStart;
  if (!error.empty()) {
    std::fprintf(stderr, "kestam-user-scan-bench: %s\n", error.c_str());
    broken = true;
  }
  return {wall, lastChildCpuSeconds >= 0 ? lastChildCpuSeconds : ownCpu};
}

/// Rounds in each of which every pass runs once, one right after the
/// other, in an order that goes through every permutation in turn. Each
/// figure is a median over the rounds: the passes' own times, and the
/// first pass's time over each other's in the same round.
struct Rounds {
  std::vector<double> wall, cpu;            ///< by pass
  std::vector<double> wallRatio, cpuRatio;  ///< the first over each pass; [0] is 1
};

Rounds inRounds(const std::vector<Pass>& passes, const Host& host, long rounds) {
  const std::size_t n = passes.size();
  std::vector<std::vector<double>> wall(n), cpu(n), wallRatio(n), cpuRatio(n);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (long round = 0; round < rounds && !broken; ++round) {
    std::vector<Time> now(n);
    for (const std::size_t i : order) now[i] = timeOf(passes[i], host);
    for (std::size_t i = 0; i < n; ++i) {
      wall[i].push_back(now[i].wall);
      cpu[i].push_back(now[i].cpu);
      wallRatio[i].push_back(now[0].wall / now[i].wall);
      if (now[i].cpu > 0) cpuRatio[i].push_back(now[0].cpu / now[i].cpu);
    }
    if (!std::next_permutation(order.begin(), order.end())) std::sort(order.begin(), order.end());
  }
  Rounds result;
  for (std::size_t i = 0; i < n; ++i) {
    result.wall.push_back(median(wall[i]));
    result.cpu.push_back(median(cpu[i]));
    result.wallRatio.push_back(median(wallRatio[i]));
    result.cpuRatio.push_back(median(cpuRatio[i]));
  }
  return result;
}

void timed(benchmark::State& state, Pass pass, const Host* host) {
  for (auto _ : state) {
    const std::string error = pass(*host);
    if (!error.empty()) {
      broken = true;
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * host->records * 1024));
}

bool parseSizes(const std::string& text, std::vector<std::uint64_t>& into) {
  into.clear();
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string one = text.substr(at, comma - at);
    if (one.empty() || one.find_first_not_of("0123456789") != std::string::npos) return false;
    if (const std::uint64_t n = std::stoull(one); n > 0) into.push_back(n);
    at = comma + 1;
  }
  return true;
}

/// Takes one option of ours and its value out of argv; false when argv[i]
/// is none of ours. A bad value ends the program.
bool takeOption(int& argc, char** argv, int i) {
  const std::string arg = argv[i];
  static const char* const ours[] = {"--size-mib", "--dir",        "--iterations",
                                     "--pairs",    "--host-pairs", "--line-mib",
                                     "--cpu",      "--kestam",     "--floor-blocks"};
  if (std::find(std::begin(ours), std::end(ours), arg) == std::end(ours)) return false;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "kestam-user-scan-bench: %s needs a value\n", arg.c_str());
    std::exit(2);
  }
  const std::string value = argv[i + 1];
  bool good = true;
  try {
    if (arg == "--size-mib") good = parseSizes(value, options.sizesMiB);
    if (arg == "--floor-blocks") good = parseSizes(value, options.floorBlocksKiB);
    if (arg == "--dir") options.base = value;
    if (arg == "--iterations") options.iterations = std::stol(value);
    if (arg == "--pairs") options.pairs = std::stol(value);
    if (arg == "--host-pairs") options.hostPairs = std::stol(value);
    if (arg == "--line-mib") options.lineMiB = std::stoull(value);
    if (arg == "--cpu") options.cpu = std::stoi(value);
    if (arg == "--kestam") options.kestam = fs::absolute(value).string();
  } catch (const std::exception&) {
    good = false;
  }
  if (!good) {
    std::fprintf(stderr, "kestam-user-scan-bench: bad value for %s: %s\n", arg.c_str(),
                 value.c_str());
    std::exit(2);
  }
  for (int k = i; k + 2 <= argc; ++k) argv[k] = argv[k + 2];
  argc -= 2;
  return true;
}

bool newDirectory(const char* kind, fs::path& dir) {
  std::string pattern = (options.base / (std::string("kestam-bench-") + kind + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("kestam-user-scan-bench: mkdtemp");
    return false;
  }
  dir = pattern;
  return true;
}

bool copyExample(const char* name, const fs::path& dir) {
  std::error_code error;
  fs::copy_file(fs::path(KESTAM_EXAMPLES) / name, dir / name, error);
  if (error)
    std::fprintf(stderr, "kestam-user-scan-bench: copying %s: %s\n", name, error.message().c_str());
  return !error;
}

/// Copies kestam and the floor into a directory of their own and times
/// the copies: a program as the linker left it in the page cache starts
/// measurably slower than the same bytes written anew, as an install or a
/// package writes them, and the two would not start from the same state.
bool copyPrograms() {
  if (!newDirectory("programs", programsDir)) return false;
  std::error_code error;
  for (auto [from, to] : {std::pair{options.kestam, &kestamProgram},
                          std::pair{std::string(KESTAM_BENCH_FLOOR), &floorProgram}}) {
    *to = (programsDir / fs::path(from).filename()).string();
    fs::copy_file(from, *to, error);
    if (error) {
      std::fprintf(stderr, "kestam-user-scan-bench: copying %s: %s\n", from.c_str(),
                   error.message().c_str());
      return false;
    }
  }
  return true;
}

/// A host with the sample's settings and menu and `records` user records
/// drawn as the build draws the sample host's; checked with one run of
/// each program, which also brings files and programs into the cache.
bool makeHost(Host& host) {
  if (!newDirectory("host", host.dir) || !copyExample("KESTAM.CFG", host.dir) ||
      !copyExample("EXTPROT.MNU", host.dir))
    return false;
  const auto start = Clock::now();
  if (runIn(host.dir, {KESTAM_MKUSERS, "--random", std::to_string(host.records), "--seed", "1",
                       "--output", "USERS.DAT"}) != 0) {
    std::fprintf(stderr, "kestam-user-scan-bench: kestam-mkusers failed for %s\n",
                 host.label.c_str());
    return false;
  }
  // On the disk now, so that its write-back does not slow the runs timed
  // next, and their syncs above all.
  const int fd = ::open((host.dir / "USERS.DAT").c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) return false;
  ::close(fd);
  std::printf("Made %s (%llu records) in %.2f s in %s\n", host.label.c_str(),
              static_cast<unsigned long long>(host.records),
              std::chrono::duration<double>(Clock::now() - start).count(), host.dir.c_str());
  for (Pass pass : {kestamOn, floorOn, floorDidItsWork, catOn}) {
    if (const std::string failure = pass(host); !failure.empty()) {
      std::fprintf(stderr, "kestam-user-scan-bench: %s\n", failure.c_str());
      return false;
    }
    // A mode of its own, which every run after kestam's first must keep.
    std::error_code error;
    if (pass == kestamOn) fs::permissions(host.dir / "PROTOCOL.BBS", kBulletinMode, error);
  }
  // PROTOCOL is the bulletin base of the sample KESTAM.CFG.
  if (!fs::exists(host.dir / "PROTOCOL.BBS")) {
    std::fprintf(stderr, "kestam-user-scan-bench: no bulletin for %s\n", host.label.c_str());
    return false;
  }
  return true;
}

/// Writes `head`, `lineMiB` MiB of `fill`, then `tail` to `path`.
bool writeLongLine(const fs::path& path, const std::string& head, char fill,
                   const std::string& tail) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const std::string mebibyte(std::size_t{1} << 20, fill);
  bool good = std::fputs(head.c_str(), out) >= 0;
  for (std::uint64_t i = 0; good && i < options.lineMiB; ++i)
    good = std::fwrite(mebibyte.data(), 1, mebibyte.size(), out) == mebibyte.size();
  good = good && std::fputs(tail.c_str(), out) >= 0;
  // On the disk before any run is timed, as the user files are (makeHost).
  good = good && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  return std::fclose(out) == 0 && good;
}

/// Two copies of the sample host, with a long menu line and a long
/// settings line.
bool makeLongLineHosts(const Host& sample) {
  for (fs::path* dir : {&longMenuDir, &longSettingsDir}) {
    if (!newDirectory("line", *dir)) return false;
    std::error_code error;
    fs::copy_file(sample.dir / "USERS.DAT", *dir / "USERS.DAT", error);
    if (error) return false;
  }
  return copyExample("KESTAM.CFG", longMenuDir) &&
         writeLongLine(longMenuDir / "EXTPROT.MNU", "E Ext-Long,", 'x', "\r\nQ Quill,Q.EXE\r\n") &&
         writeLongLine(longSettingsDir / "KESTAM.CFG", "Long-line host\r\n", 'u',
                       "/\r\n\r\nPROTOCOL\r\n");
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

std::string memoryCell(long kib) {
  char cell[64];
  std::snprintf(cell, sizeof cell, "%5.2f MiB (<= %ld MiB) %s", static_cast<double>(kib) / 1024,
                kMemoryGoalKiB / 1024, verdict(kib <= kMemoryGoalKiB));
  return cell;
}

struct HostFigures {
  Rounds runs;  // kestam, the floor, cat
  long peakKiB = -1;
};

void printRuns(const std::vector<HostFigures>& figures) {
  std::string rounds = "the sample host " + std::to_string(options.hostPairs) + " rounds";
  if (hosts.size() > 1) rounds += ", each user file " + std::to_string(options.pairs);
  std::printf(
      "\nWhole runs, warm page cache, LC_ALL=C, no terminal. Medians over rounds of"
      " back-to-back runs\n(%s): wall-clock time, and processor time (user and"
      " system) in brackets.\n\n",
      rounds.c_str());
  std::printf("  %-24s %21s %21s %21s\n", "user file", "kestam", "floor", "cat");
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const Rounds& runs = figures[i].runs;
    std::printf("  %-24s", hosts[i].label.c_str());
    for (std::size_t p = 0; p < 3; ++p)
      std::printf(" %8.3f (%7.3f) ms", runs.wall[p] * 1e3, runs.cpu[p] * 1e3);
    std::printf("\n");
  }
  std::printf(
      "\nkestam's time over the floor's and over cat's, the median of the same rounds' "
      "ratios:\n\n");
  std::printf("  %-24s %-26s %-16s %-12s %s\n", "user file", "kestam/floor (goal)", "in processor",
              "kestam/cat", "kestam's peak memory (goal)");
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const Host& host = hosts[i];
    const Rounds& runs = figures[i].runs;
    const double ratio = runs.wallRatio[1];
    // Four places, so that a ratio a hair above its goal does not read
    // as the goal itself beside its verdict.
    char goal[40];
    if (host.sizeMiB == 0) {
      std::snprintf(goal, sizeof goal, "%.4f (<= %.2f) %s", ratio, kSmallHostGoal,
                    verdict(ratio <= kSmallHostGoal));
    } else if (host.sizeMiB >= kLargeFileFromMiB) {
      std::snprintf(goal, sizeof goal, "%.4f (<= %.2f) %s", ratio, kLargeFileGoal,
                    verdict(ratio <= kLargeFileGoal));
    } else {
      std::snprintf(goal, sizeof goal, "%.4f (no goal)", ratio);
    }
    std::printf("  %-24s %-26s %-16.3f %-12.2f %s\n", host.label.c_str(), goal, runs.cpuRatio[1],
                runs.wallRatio[2], memoryCell(figures[i].peakKiB).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // For every child: cat in a UTF-8 locale first loads the locale's files,
  // which would make kestam look faster beside it than it is.
  setenv("LC_ALL", "C", 1);
  // The floor keeps the old bulletin's mode through this umask alone.
  ::umask(022);
  for (int i = 1; i < argc;) {
    if (!takeOption(argc, argv, i)) ++i;
  }
  benchmark::Initialize(&argc, argv, usage);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (options.cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(options.cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      std::perror("kestam-user-scan-bench: --cpu");
      return 2;
    }
  }

  hosts.push_back({"sample host, 300 users", 0, kSampleHostRecords, {}});
  for (const std::uint64_t mib : options.sizesMiB)
    hosts.push_back({std::to_string(mib) + " MiB", mib, mib * 1024, {}});
  const auto removeHosts = [] {
    std::error_code ignored;
    for (const Host& host : hosts)
      if (!host.dir.empty()) fs::remove_all(host.dir, ignored);
    if (!longMenuDir.empty()) fs::remove_all(longMenuDir, ignored);
    if (!longSettingsDir.empty()) fs::remove_all(longSettingsDir, ignored);
    if (!programsDir.empty()) fs::remove_all(programsDir, ignored);
  };
  bool made = copyPrograms();
  for (Host& host : hosts) made = made && makeHost(host);
  if (!made || !makeLongLineHosts(hosts.front())) {
    removeHosts();
    return 1;
  }

  const auto each = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    if (options.iterations > 0) b->Iterations(options.iterations);
  };
  for (const Host& host : hosts) {
    const std::string on = host.sizeMiB == 0 ? "sample_host" : std::to_string(host.sizeMiB) + "MiB";
    each(benchmark::RegisterBenchmark(("kestam/" + on).c_str(), timed, kestamOn, &host));
    each(benchmark::RegisterBenchmark(("floor/" + on).c_str(), timed, floorOn, &host));
    if (host.sizeMiB == 0) continue;
    each(benchmark::RegisterBenchmark(("scanUserFile/" + on).c_str(), timed, scanOn, &host));
    each(benchmark::RegisterBenchmark(("read_loop/" + on).c_str(), timed, readLoopOn, &host));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::vector<HostFigures> figures(hosts.size());
  std::vector<double> scanOverRead(hosts.size());
  for (std::size_t i = 0; i < hosts.size() && !broken; ++i) {
    const Host& host = hosts[i];
    figures[i].runs = inRounds({kestamOn, floorOn, catOn}, host,
                               host.sizeMiB == 0 ? options.hostPairs : options.pairs);
    if (host.sizeMiB > 0)
      scanOverRead[i] = inRounds({scanOn, readLoopOn}, host, options.pairs).wallRatio[1];
    const auto [kib, status] = peakOf(host.dir, kestamProgram);
    figures[i].peakKiB = kib;
    if (kib < 0 || status != 0) {
      std::fprintf(stderr,
                   "kestam-user-scan-bench: no peak memory measured on %s (exit status %d)\n",
                   host.label.c_str(), status);
      broken = true;
    }
  }
  // The long lines: the menu's charts, the settings' stops with "Bad file
  // name", a failed run (exit status 1) with no bulletin.
  const auto [menuKiB, menuStatus] = peakOf(longMenuDir, kestamProgram);
  const auto [settingsKiB, settingsStatus] = peakOf(longSettingsDir, kestamProgram);
  if (menuStatus != 0 || menuKiB < 0 || !fs::exists(longMenuDir / "PROTOCOL.BBS")) {
    std::fprintf(stderr,
                 "kestam-user-scan-bench: the long menu line did not chart (exit status %d)\n",
                 menuStatus);
    broken = true;
  }
  if (settingsStatus != 1 || settingsKiB < 0 || fs::exists(longSettingsDir / "PROTOCOL.BBS")) {
    std::fprintf(stderr,
                 "kestam-user-scan-bench: the long settings line did not stop the run"
                 " (exit status %d)\n",
                 settingsStatus);
    broken = true;
  }

  // What the syncs cost a small host (the new file's before the rename, the
  // directory's after it): the floor with them over the floor without.
  const Rounds sync =
      broken ? Rounds{} : inRounds({floorOn, floorWithoutSyncOn}, hosts[0], options.hostPairs);

  // The floor's block rule against fixed blocks: below 1, the rule is faster.
  std::vector<std::vector<double>> blockRatios(hosts.size());
  for (std::size_t i = 0; i < hosts.size() && !broken; ++i) {
    for (const std::uint64_t kib : options.floorBlocksKiB) {
      floorBlockKiB = kib;
      blockRatios[i].push_back(inRounds({floorOn, floorWithBlockOn}, hosts[i],
                                        hosts[i].sizeMiB == 0 ? options.hostPairs : options.pairs)
                                   .wallRatio[1]);
    }
  }

  if (!broken) {
    printRuns(figures);
    if (!options.floorBlocksKiB.empty()) {
      std::printf(
          "\nThe floor with its block rule over the floor reading blocks of a fixed size, the "
          "median of\nthe same rounds' ratios (below 1: the rule is faster):\n\n  %-24s",
          "user file");
      for (const std::uint64_t kib : options.floorBlocksKiB)
        std::printf(" %7llu KiB", static_cast<unsigned long long>(kib));
      std::printf("\n");
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::printf("  %-24s", hosts[i].label.c_str());
        for (const double ratio : blockRatios[i]) std::printf(" %11.3f", ratio);
        std::printf("\n");
      }
    }
    std::printf(
        "\nThe syncs of the file and its directory on the sample host: the floor with them over"
        " the floor\nwithout them, the median of %ld rounds' ratios: %.2f (%.3f ms against %.3f "
        "ms)\n",
        options.hostPairs, sync.wallRatio[1], sync.wall[0] * 1e3, sync.wall[1] * 1e3);
    if (hosts.size() > 1) {
      std::printf(
          "\nThe scan alone (scanUserFile, in this process) over a plain read loop of the floor's "
          "blocks,"
          " median of %ld rounds:\n",
          options.pairs);
      for (std::size_t i = 1; i < hosts.size(); ++i)
        std::printf("  %-24s %.2f\n", hosts[i].label.c_str(), scanOverRead[i]);
    }
    std::printf("\nOne line of %llu MiB on the sample host, kestam's peak memory (goal):\n",
                static_cast<unsigned long long>(options.lineMiB));
    std::printf("  %-34s %s\n", "in the menu (charted)", memoryCell(menuKiB).c_str());
    std::printf("  %-34s %s\n", "in the settings (\"Bad file name\")",
                memoryCell(settingsKiB).c_str());
#if defined(__SANITIZE_ADDRESS__)
    std::printf("\n(built with sanitizers: these figures say nothing about a release build)\n");
#endif
  }
  removeHosts();
  return broken ? 1 : 0;
}
