// SPDX-License-Identifier: MIT
// kestam-bench-peak PROGRAM [ARG...]: runs PROGRAM with standard input,
// output and error on /dev/null, waits for it, and prints on standard
// output its peak resident set in KiB, as wait4 gives it (ru_maxrss), and
// its exit status: "KIB STATUS".
//
// A program of its own because a child's ru_maxrss also counts what its
// process held before the exec: for a child of the benchmark, the
// benchmark's own memory. Forked from this small static program, the child
// starts from this one's few pages, far below any run of kestam.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kestam-bench-peak PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) _exit(126);
    ::execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return 4;
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::printf("%ld %d\n", usage.ru_maxrss, exitStatus) > 0 ? 0 : 5;
}
