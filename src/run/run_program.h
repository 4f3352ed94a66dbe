// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <new>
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

/// "kestam: " and `detail` as one line for standard error: every byte
/// below 32, and 127, is written as an escape ("\n", "\x1b", ...), so that
/// no file name or file content can break the line or drive the terminal.
std::string diagnosticLine(std::string_view detail);

/// Runs `run`, which makes the run's console and file system and calls
/// runProgram with them, and gives its exit status. Anything else it
/// throws (out of memory, say) ends it with exit status 1 and one line to
/// `writeDiagnostic`, once `run`'s objects are gone and so the terminal is
/// put back: "kestam: out of memory" for an allocation that failed, which
/// takes no memory to tell. A template, so that the start of every run
/// makes no std::function and calls through none.
template <typename Run, typename WriteDiagnostic>
int runCatchingAll(const Run& run, const WriteDiagnostic& writeDiagnostic) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    writeDiagnostic("kestam: out of memory");
  } catch (const std::exception& failure) {
    try {
      writeDiagnostic(diagnosticLine(failure.what()));
    } catch (const std::bad_alloc&) {
      writeDiagnostic("kestam: out of memory");
    }
  } catch (...) {
    writeDiagnostic("kestam: an unexpected failure");
  }
  return kExitFailed;
}

/// Reports a failure on the console: its diagnosticLine on standard error,
/// then the one report line and, when the console is interactive, the
/// closing key wait.
void reportRunError(Console& console, const RunError& error);

/// The banner's second line.
extern const char* const kNoticeLine;

}  // namespace kestam
