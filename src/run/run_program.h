#pragma once

#include "platform/console.h"
#include "platform/file_system.h"
#include "run/run_error.h"

namespace kestam {

/// The whole program on the real console and file system: returns the exit
/// status, 0 after a good run and 1 after a failed one.
int runProgram();

/// The run on the given console and file system; the same exit status.
int runProgram(Console& console, FileSystem& files);

/// Reports a failure on the console: "kestam: " and the error's detail on
/// standard error, then the one report line and, when the console is
/// interactive, the closing key wait.
void reportRunError(Console& console, const RunError& error);

/// The banner's second line.
extern const char* const kNoticeLine;

}  // namespace kestam
