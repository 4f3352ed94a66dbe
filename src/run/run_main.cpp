#include <cstdio>
#include <exception>

#include "platform/posix_console.h"
#include "platform/posix_file_system.h"
#include "run/run_program.h"

namespace kestam {

int runProgram() {
  // A set-ID kestam would read a caller's settings with another's rights.
  if (startedWithPrivilege()) {
    std::fputs("kestam: not made to run set-user-ID or set-group-ID; install it without those "
               "bits and run it as the host's own user\n",
               stderr);
    return 1;
  }
  try {
    // Declared in this order so that the console is put back before the
    // break keys and the file-size signal are.
    BreakKeysOff breakKeys;
    FileSizeSignalOff fileSizeSignal;
    PosixConsole console;
    PosixFileSystem files;
    return runProgram(console, files);
  } catch (const std::exception& failure) {
    // Not a run-time error of the run (out of memory, say): caught here so
    // that the terminal, the cursor and the break keys are put back first.
    std::fprintf(stderr, "kestam: %s\n", failure.what());
    return 1;
  }
}

}  // namespace kestam
