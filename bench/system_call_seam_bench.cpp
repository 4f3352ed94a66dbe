// SPDX-License-Identifier: MIT
// What the file layer's seam for system calls costs when no test has set
// it, as every run does: a system call made through KESTAM_SYSCALL against
// the same call made directly, and the seam alone (the hook's check and the
// test for EINTR) around a call that does nothing. Without a hook the check
// is one load and one branch that always goes the same way: well under a
// nanosecond, against the hundreds a system call takes.
//
//   kestam-system-call-seam-bench [Google Benchmark flags]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/system_calls.h"

namespace {

// A descriptor to ask about: the standard input, or /dev/null when there
// is none.
int someDescriptor() {
  struct stat info {};
  return ::fstat(0, &info) == 0 ? 0 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void FstatDirect(benchmark::State& state) {
  const int fd = someDescriptor();
  struct stat info {};
  for (auto _ : state) benchmark::DoNotOptimize(::fstat(fd, &info));
}
BENCHMARK(FstatDirect);

void FstatThroughTheSeam(benchmark::State& state) {
  const int fd = someDescriptor();
  struct stat info {};
  for (auto _ : state) benchmark::DoNotOptimize(KESTAM_SYSCALL(fstat, fd, &info));
}
BENCHMARK(FstatThroughTheSeam);

// A "call" that the compiler cannot see through but that enters no
// kernel, so that the seam is all that differs.
int noCall(int value) {
  benchmark::DoNotOptimize(value);
  return value;
}

void NothingDirect(benchmark::State& state) {
  int value = 1;
  for (auto _ : state) benchmark::DoNotOptimize(noCall(value));
}
BENCHMARK(NothingDirect);

void NothingThroughTheSeam(benchmark::State& state) {
  int value = 1;
  using kestam::posix::SystemCall;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kestam::posix::callRetried(SystemCall::fstat, [&] { return noCall(value); }));
}
BENCHMARK(NothingThroughTheSeam);

}  // namespace

BENCHMARK_MAIN();
