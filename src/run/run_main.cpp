#include "platform/posix_console.h"
#include "platform/posix_file_system.h"
#include "run/run_program.h"

namespace kestam {

int runProgram() {
  // Declared in this order so that the console is put back before the
  // break keys are.
  BreakKeysOff breakKeys;
  PosixConsole console;
  PosixFileSystem files;
  return runProgram(console, files);
}

}  // namespace kestam
