// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/console.h"
#include "core/file_system.h"
#include "core/run_error.h"

namespace kestam {

/// Exit status of a failed run.
inline constexpr int kExitFailed = 1;

/// The whole program on the real console and file system: returns the exit
/// status, 0 after a good run, kExitFailed after a failed one.
int runProgram();

/// The run on the given console and file system; the same exit status.
int runProgram(Console& console, FileSystem& files);

/// Runs `run`, which makes the run's console and file system and calls
/// runProgram with them, and gives its exit status. Anything else it
/// throws (out of memory, say) ends it with exit status 1 and one line to
/// `writeDiagnostic`, once `run`'s objects are gone and so the terminal is
/// put back: "kestam: out of memory" for an allocation that failed, which
/// takes no memory to tell.
int runCatchingAll(const std::function<int()>& run,
                   const std::function<void(std::string_view)>& writeDiagnostic);

/// Reports a failure on the console: its diagnosticLine on standard error,
/// then the one report line and, when the console is interactive, the
/// closing key wait.
void reportRunError(Console& console, const RunError& error);

/// "kestam: " and `detail` as one line for standard error: every byte
/// below 32, and 127, is written as an escape ("\n", "\x1b", ...), so that
/// no file name or file content can break the line or drive the terminal.
std::string diagnosticLine(std::string_view detail);

/// The banner's second line.
extern const char* const kNoticeLine;

}  // namespace kestam
