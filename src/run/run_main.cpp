// SPDX-License-Identifier: MIT
#include <cstdio>
#include <string_view>

#include "platform/posix_console.h"
#include "platform/posix_file_system.h"
#include "run/run_program.h"

namespace kestam {

int runProgram() {
  // A set-ID kestam would read a caller's settings with another's rights.
  if (startedWithPrivilege()) {
    std::fputs(
        "kestam: not made to run set-user-ID or set-group-ID; install it without those "
        "bits and run it as the host's own user\n",
        stderr);
    return 1;
  }
  return runCatchingAll(
      [] {
        // For the rest of the process: its end undoes them.
        holdSignals(signalsTheRunHolds());
        PosixConsole console;
        PosixFileSystem files;
        return runProgram(console, files);
      },
      // Without the console, which is gone by now; nothing here allocates.
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
      });
}

}  // namespace kestam
