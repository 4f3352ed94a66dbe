// How fast the user file is scanned, against how fast the system can read
// it, and how much memory a whole run of kestam takes, on a warm page cache;
// how a whole run on a small host, where start-up is most of the cost,
// compares with cat; and how much memory a run takes whose menu, or whose
// settings file, holds one line of N MiB.
//
//   kestam-user-scan-bench [--size-mib N] [--dir DIR] [--iterations N]
//                          [--pairs N] [--host-pairs N] [--line-mib N]
//                          [Google Benchmark flags]
//
// Writes a user file of N MiB (default 512) with kestam-mkusers into a new
// directory below DIR (default: the temporary directory), and a copy of the
// sample host (its settings and menu, 300 user records made as the build
// makes them) into another; removes both at the end, and prints the figures
// and the targets beside them. The ratios are taken over pairs of runs made
// one right after the other (default 21 pairs on the large file, 1001 on the
// small host, whose runs are short and so vary more), so that a machine busy
// with other work slows both sides alike. Every child runs with LC_ALL=C.
// The long lines (default 256 MiB) go into two more copies of the sample
// host: one as the first line of its menu, which still charts, one as the
// settings file's second line, which gives "Bad file name".
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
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
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_file_system.h"
#include "protocols/protocol_table.h"
#include "core/run_error.h"
#include "tally/user_file_scan.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRunTarget = 1.10;     // whole run against cat
constexpr long kMemoryTargetKiB = 2048;  // peak resident set of a run, whatever its files hold
constexpr double kSmallHostTarget = 0.80;  // whole run on the sample host against cat
constexpr std::uint64_t kSampleHostRecords = 300;

struct Setup {
  std::uint64_t sizeMiB = 512;
  fs::path base = fs::temp_directory_path();
  long iterations = 0;  // 0: as Google Benchmark decides
  long pairs = 21;
  long hostPairs = 1001;
  std::uint64_t lineMiB = 256;
  fs::path dir;
  fs::path sampleDir;  // the small host
  fs::path longMenuDir;      // the small host, its menu's first line long
  fs::path longSettingsDir;  // the small host, its settings' second line long
  std::uint64_t records = 0;
};
Setup setup;

std::map<std::string, std::vector<double>> secondsOf;  // every iteration, by benchmark
long peakKiB = 0;
bool broken = false;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The peak resident set, in KiB, of the traced child `pid` stopped at its
/// exit: VmHWM of the image it runs. (A fork's ru_maxrss would also count
/// what the child held of this process before its exec.)
long peakOfStoppedChild(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

/// Runs `argv` in the benchmark directory with standard input, output and
/// error on /dev/null and no controlling terminal; gives the exit status, and
/// the peak resident set in KiB of the program it runs through `peakKiB`,
/// for which the child is traced and stopped once as it exits: use it
/// outside the timings.
/// `in` is the directory to run in; the large file's by default.
int runChild(const std::vector<std::string>& argv, long* peakKiB = nullptr,
             const fs::path* in = nullptr) {
  const fs::path& dir = in != nullptr ? *in : setup.dir;
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    setsid();
    if (peakKiB != nullptr && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (peakKiB != nullptr) {
    *peakKiB = -1;
    // Stopped at the exec first; from there on, once more as it exits.
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFSTOPPED(status)) {
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      ptrace(PTRACE_CONT, child, nullptr, nullptr);
    }
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
      const bool exiting = status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
      if (exiting) *peakKiB = peakOfStoppedChild(child);
      // Any other stop is a signal, passed on.
      const long signal = exiting ? 0 : WSTOPSIG(status);
      ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(signal));
    }
  } else if (waitpid(child, &status, 0) != child) {
    return -1;
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One pass of each thing measured; each gives an empty text or what went
// wrong.
std::string scanOnce() {
  static kestam::PosixFileSystem files;
  const kestam::RunSettings settings{setup.dir.string() + "/", "", ""};
  kestam::ProtocolTable table;
  kestam::addBuiltInProtocols(table);
  try {
    const float records =
        kestam::scanUserFile(kestam::locateUserFile(files, settings), table).recordCount;
    if (records != static_cast<float>(setup.records)) {
      return "the scan found " + std::to_string(records) + " records";
    }
  } catch (const kestam::RunError& error) {
    return std::string(error.message());
  }
  return "";
}

std::string readOnce() {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  static const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, kBlock)), &std::free);
  const std::string path = (setup.dir / "USERS.DAT").string();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot open " + path;
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.get(), kBlock)) > 0) total += static_cast<std::uint64_t>(n);
  ::close(fd);
  benchmark::DoNotOptimize(total);
  return "";
}

// The bulletin stays from one run to the next, so that each run replaces
// it, as on a real host.
std::string kestamOnce() {
  const int status = runChild({KESTAM_BINARY});
  if (status != 0 || !fs::exists(setup.dir / "CHART.BBS")) {
    return "kestam did not chart the users (exit status " + std::to_string(status) + ")";
  }
  return "";
}

/// The peak memory of a run on the large file, outside the timings.
void measurePeak() {
  const int status = runChild({KESTAM_BINARY}, &peakKiB);
  if (status != 0 || peakKiB < 0) {
    std::fprintf(stderr, "kestam-user-scan-bench: no peak memory measured (exit status %d)\n", status);
    broken = true;
  }
}

std::string catOnce() { return runChild({"cat", "USERS.DAT"}) == 0 ? "" : "cat failed"; }

// A run on the sample host; makeSampleHost checks once that it writes the
// bulletin, so that no removal falls inside the time.
std::string sampleKestamOnce() {
  const int status = runChild({KESTAM_BINARY}, nullptr, &setup.sampleDir);
  return status == 0 ? "" : "kestam failed on the sample host (exit status " + std::to_string(status) + ")";
}

std::string sampleCatOnce() {
  return runChild({"cat", "USERS.DAT"}, nullptr, &setup.sampleDir) == 0 ? "" : "cat failed";
}

using Pass = std::string (*)();

void timed(benchmark::State& state, const char* name, Pass pass) {
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string error = pass();
    if (!error.empty()) {
      broken = true;
      state.SkipWithError(error.c_str());
      break;
    }
    secondsOf[name].push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.records * 1024));
}

void scanBenchmark(benchmark::State& state) { timed(state, "scan", scanOnce); }
void readLoopBenchmark(benchmark::State& state) { timed(state, "read", readOnce); }
void catBenchmark(benchmark::State& state) { timed(state, "cat", catOnce); }
void kestamBenchmark(benchmark::State& state) { timed(state, "kestam", kestamOnce); }

double secondsFor(Pass pass) {
  const auto start = Clock::now();
  if (!pass().empty()) broken = true;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Paired {
  double ratio = 0;      ///< the median of a / b
  double aSeconds = 0;   ///< medians of each side over the same pairs
  double bSeconds = 0;
};

/// The median of the ratios a / b over `pairs` pairs run back to back, the
/// order turned round every other pair.
Paired pairedRatio(Pass a, Pass b, long pairs) {
  std::vector<double> ratios, as, bs;
  for (long i = 0; i < pairs && !broken; ++i) {
    double first, second;
    if (i % 2 == 0) {
      first = secondsFor(a);
      second = secondsFor(b);
    } else {
      second = secondsFor(b);
      first = secondsFor(a);
    }
    ratios.push_back(first / second);
    as.push_back(first);
    bs.push_back(second);
  }
  return {median(ratios), median(as), median(bs)};
}

bool takeOption(int& argc, char** argv, int& i) {
  const std::string arg = argv[i];
  if (i + 1 >= argc || (arg != "--size-mib" && arg != "--dir" && arg != "--iterations" &&
                        arg != "--pairs" && arg != "--host-pairs" && arg != "--line-mib"))
    return false;
  const std::string value = argv[i + 1];
  if (arg == "--size-mib") setup.sizeMiB = std::stoull(value);
  if (arg == "--dir") setup.base = value;
  if (arg == "--iterations") setup.iterations = std::stol(value);
  if (arg == "--pairs") setup.pairs = std::stol(value);
  if (arg == "--host-pairs") setup.hostPairs = std::stol(value);
  if (arg == "--line-mib") setup.lineMiB = std::stoull(value);
  for (int k = i; k + 2 <= argc; ++k) argv[k] = argv[k + 2];
  argc -= 2;
  return true;
}

bool makeHost() {
  std::string pattern = (setup.base / "kestam-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("kestam-user-scan-bench: mkdtemp");
    return false;
  }
  setup.dir = pattern;
  setup.records = setup.sizeMiB * 1024;
  std::FILE* settings = std::fopen((setup.dir / "KESTAM.CFG").c_str(), "wb");
  if (settings == nullptr) return false;
  std::fputs("Benchmark host\r\n\r\n\r\nCHART\r\n", settings);
  std::fclose(settings);
  const auto start = Clock::now();
  if (runChild({KESTAM_MKUSERS, "--random", std::to_string(setup.records), "--seed", "1", "--output",
                "USERS.DAT"}) != 0) {
    std::fprintf(stderr, "kestam-user-scan-bench: kestam-mkusers failed\n");
    return false;
  }
  std::printf("Wrote %llu MiB (%llu records) in %.2f s to %s\n",
              static_cast<unsigned long long>(setup.sizeMiB),
              static_cast<unsigned long long>(setup.records),
              std::chrono::duration<double>(Clock::now() - start).count(), setup.dir.c_str());
  // Warm the page cache, so that every figure is of the same cached file.
  return runChild({"cat", "USERS.DAT"}) == 0;
}

/// The sample host: its own settings and menu, and a user file made with
/// the seed and size the build uses.
bool makeSampleHost() {
  std::string pattern = (setup.base / "kestam-bench-host-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("kestam-user-scan-bench: mkdtemp");
    return false;
  }
  setup.sampleDir = pattern;
  std::error_code error;
  for (const char* name : {"KESTAM.CFG", "EXTPROT.MNU"}) {
    fs::copy_file(fs::path(KESTAM_EXAMPLES) / name, setup.sampleDir / name, error);
    if (error) {
      std::fprintf(stderr, "kestam-user-scan-bench: copying %s: %s\n", name, error.message().c_str());
      return false;
    }
  }
  if (runChild({KESTAM_MKUSERS, "--random", std::to_string(kSampleHostRecords), "--seed", "1",
                "--output", "USERS.DAT"}, nullptr, &setup.sampleDir) != 0) {
    std::fprintf(stderr, "kestam-user-scan-bench: kestam-mkusers failed for the sample host\n");
    return false;
  }
  // One run first, so that both sides start from a cached file and program.
  const std::string failure = sampleKestamOnce();
  // PROTOCOL is the bulletinBase of the sample KESTAM.CFG.
  if (!failure.empty() || !fs::exists(setup.sampleDir / "PROTOCOL.BBS")) {
    std::fprintf(stderr, "kestam-user-scan-bench: %s\n",
                 failure.empty() ? "kestam wrote no bulletin for the sample host" : failure.c_str());
    return false;
  }
  return sampleCatOnce().empty();
}

/// Writes `head`, `lineMiB` MiB of `fill`, then `tail` to `path`.
bool writeLongLine(const fs::path& path, const std::string& head, char fill, const std::string& tail) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const std::string mebibyte(std::size_t{1} << 20, fill);
  bool good = std::fputs(head.c_str(), out) >= 0;
  for (std::uint64_t i = 0; good && i < setup.lineMiB; ++i)
    good = std::fwrite(mebibyte.data(), 1, mebibyte.size(), out) == mebibyte.size();
  good = good && std::fputs(tail.c_str(), out) >= 0;
  return std::fclose(out) == 0 && good;
}

/// Two copies of the sample host, with a long menu line and a long
/// settings line.
bool makeLongLineHosts() {
  for (fs::path* dir : {&setup.longMenuDir, &setup.longSettingsDir}) {
    std::string pattern = (setup.base / "kestam-bench-line-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("kestam-user-scan-bench: mkdtemp");
      return false;
    }
    *dir = pattern;
    std::error_code error;
    fs::copy_file(setup.sampleDir / "USERS.DAT", *dir / "USERS.DAT", error);
    if (error) return false;
  }
  std::error_code error;
  fs::copy_file(fs::path(KESTAM_EXAMPLES) / "KESTAM.CFG", setup.longMenuDir / "KESTAM.CFG", error);
  return !error &&
         writeLongLine(setup.longMenuDir / "EXTPROT.MNU", "E Ext-Long,", 'x', "\r\nQ Quill,Q.EXE\r\n") &&
         writeLongLine(setup.longSettingsDir / "KESTAM.CFG", "Long-line host\r\n", 'u',
                       "/\r\n\r\nPROTOCOL\r\n");
}

struct LongLineRuns {
  long menuKiB = 0;
  long settingsKiB = 0;
};

/// One run on each long-line host: the menu's charts, the settings' stops.
LongLineRuns runLongLines() {
  LongLineRuns peaks;
  const int menuStatus = runChild({KESTAM_BINARY}, &peaks.menuKiB, &setup.longMenuDir);
  const int settingsStatus = runChild({KESTAM_BINARY}, &peaks.settingsKiB, &setup.longSettingsDir);
  if (menuStatus != 0 || peaks.menuKiB < 0 || !fs::exists(setup.longMenuDir / "PROTOCOL.BBS")) {
    std::fprintf(stderr, "kestam-user-scan-bench: the long menu line did not chart (exit status %d)\n",
                 menuStatus);
    broken = true;
  }
  // "Bad file name" is a failed run, exit status 1, with no bulletin.
  if (settingsStatus != 1 || peaks.settingsKiB < 0 || fs::exists(setup.longSettingsDir / "PROTOCOL.BBS")) {
    std::fprintf(stderr, "kestam-user-scan-bench: the long settings line did not stop the run"
                 " (exit status %d)\n", settingsStatus);
    broken = true;
  }
  return peaks;
}

void printLongLines(const LongLineRuns& peaks) {
  std::printf("\nOne line of %llu MiB, peak resident memory of the whole run:\n",
              static_cast<unsigned long long>(setup.lineMiB));
  for (const auto& [what, kib] : {std::pair{"in the menu (charted)       ", peaks.menuKiB},
                                  std::pair{"in the settings (Bad name)  ", peaks.settingsKiB}}) {
    std::printf("  %s  %8.2f MiB                 (target < %ld MiB: %s)\n", what,
                static_cast<double>(kib) / 1024, kMemoryTargetKiB / 1024,
                kib < kMemoryTargetKiB ? "met" : "MISSED");
  }
}

void printSummary(double scanOverRead, double runOverCat, const Paired& sampleHost) {
  const double scan = median(secondsOf["scan"]), read = median(secondsOf["read"]);
  const double run = median(secondsOf["kestam"]), cat = median(secondsOf["cat"]);
  const double mib = static_cast<double>(setup.sizeMiB);
  std::printf("\nUser file of %.0f MiB, warm page cache; times are medians, ratios the median"
              " of %ld back-to-back pairs:\n", mib, setup.pairs);
  std::printf("  scanUserFile (PosixFileSystem)  %8.2f ms  %7.0f MiB/s\n", scan * 1e3, mib / scan);
  std::printf("  plain 1 MiB read loop           %8.2f ms  %7.0f MiB/s   scan / read loop %.2f\n",
              read * 1e3, mib / read, scanOverRead);
  std::printf("  kestam, the whole run           %8.2f ms\n", run * 1e3);
  std::printf("  cat USERS.DAT > /dev/null       %8.2f ms                  kestam / cat %.2f"
              "  (target <= %.2f: %s)\n",
              cat * 1e3, runOverCat, kRunTarget, runOverCat <= kRunTarget ? "met" : "MISSED");
  std::printf("  kestam peak resident memory     %8.2f MiB                 (target < %ld MiB: %s)\n",
              static_cast<double>(peakKiB) / 1024, kMemoryTargetKiB / 1024,
              peakKiB < kMemoryTargetKiB ? "met" : "MISSED");
  std::printf("\nSample host (%llu user records, its settings and menu), medians of %ld"
              " back-to-back pairs:\n", static_cast<unsigned long long>(kSampleHostRecords),
              setup.hostPairs);
  std::printf("  kestam, the whole run           %8.3f ms\n", sampleHost.aSeconds * 1e3);
  std::printf("  cat USERS.DAT > /dev/null       %8.3f ms                  kestam / cat %.2f"
              "  (target <= %.2f: %s)\n",
              sampleHost.bSeconds * 1e3, sampleHost.ratio, kSmallHostTarget,
              sampleHost.ratio <= kSmallHostTarget ? "met" : "MISSED");
#if defined(__SANITIZE_ADDRESS__)
  std::printf("  (built with sanitizers: these figures say nothing about a release build)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // For every child: cat in a UTF-8 locale first loads the locale's files,
  // which would make kestam look faster beside it than it is.
  setenv("LC_ALL", "C", 1);
  for (int i = 1; i < argc;) {
    if (!takeOption(argc, argv, i)) ++i;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const auto removeHosts = [] {
    std::error_code ignored;
    if (!setup.dir.empty()) fs::remove_all(setup.dir, ignored);
    if (!setup.sampleDir.empty()) fs::remove_all(setup.sampleDir, ignored);
    if (!setup.longMenuDir.empty()) fs::remove_all(setup.longMenuDir, ignored);
    if (!setup.longSettingsDir.empty()) fs::remove_all(setup.longSettingsDir, ignored);
  };
  if (!makeHost() || !makeSampleHost() || !makeLongLineHosts()) {
    removeHosts();
    return 1;
  }
  // The new user files on the disk now, so that their write-back does not
  // slow the runs timed next, kestam's own writes above all.
  for (const fs::path& dir : {setup.dir, setup.sampleDir}) {
    const int fd = ::open((dir / "USERS.DAT").c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }

  const auto each = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    if (setup.iterations > 0) b->Iterations(setup.iterations);
  };
  each(benchmark::RegisterBenchmark("scanUserFile/PosixFileSystem", scanBenchmark));
  each(benchmark::RegisterBenchmark("read_loop/1MiB", readLoopBenchmark));
  each(benchmark::RegisterBenchmark("kestam/whole_run", kestamBenchmark));
  each(benchmark::RegisterBenchmark("cat/to_dev_null", catBenchmark));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!broken) {
    const double scanOverRead = pairedRatio(scanOnce, readOnce, setup.pairs).ratio;
    const double runOverCat = pairedRatio(kestamOnce, catOnce, setup.pairs).ratio;
    const Paired sampleHost = pairedRatio(sampleKestamOnce, sampleCatOnce, setup.hostPairs);
    measurePeak();
    const LongLineRuns longLines = runLongLines();
    if (!broken) {
      printSummary(scanOverRead, runOverCat, sampleHost);
      printLongLines(longLines);
    }
  }
  removeHosts();
  return broken ? 1 : 0;
}
