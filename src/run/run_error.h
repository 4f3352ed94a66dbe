#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "run/source_location.h"

namespace kestam {

// The run-time error catalogue: kind, number, message. The numbers only
// identify the kinds; nothing ever shows them.
#define KESTAM_RUN_ERRORS(X)                             \
  X(illegalFunctionCall, 5, "Illegal function call")     \
  X(overflow, 6, "Overflow")                             \
  X(divisionByZero, 11, "Division by zero")              \
  X(deviceTimeout, 24, "Device timeout")                 \
  X(deviceFault, 25, "Device fault")                     \
  X(outOfPaper, 27, "Out of paper")                      \
  X(fileNotFound, 53, "File not found")                  \
  X(deviceIoError, 57, "Device I/O error")               \
  X(diskFull, 61, "Disk full")                           \
  X(inputPastEndOfFile, 62, "Input past end of file")    \
  X(badFileName, 64, "Bad file name")                    \
  X(tooManyFiles, 67, "Too many files")                  \
  X(deviceUnavailable, 68, "Device unavailable")         \
  X(permissionDenied, 70, "Permission denied")           \
  X(diskNotReady, 71, "Disk not ready")                  \
  X(diskMediaError, 72, "Disk-media error")              \
  X(pathFileAccessError, 75, "Path/File access error")   \
  X(pathNotFound, 76, "Path not found")

enum class RunErrorKind : std::uint8_t {
#define KESTAM_KIND(name, number, message) name = number,
  KESTAM_RUN_ERRORS(KESTAM_KIND)
#undef KESTAM_KIND
};

/// The fixed message text of a kind.
std::string_view runErrorMessage(RunErrorKind kind);

/// The failure that stops the run. Only runProgram catches it.
class RunError {
 public:
  /// `detail` tells the sysop what failed and why, as "what: why" (for
  /// a file, "path: reason"); the report puts it on standard error.
  /// `gaveUpWaiting`: the run stopped because another run held what it
  /// needed for the whole wait, so that trying later may succeed.
  RunError(RunErrorKind kind, std::string detail,
           SourceLocation where = SourceLocation::current(), bool gaveUpWaiting = false)
      : kind_(kind), detail_(std::move(detail)), where_(where), gaveUpWaiting_(gaveUpWaiting) {}

  RunErrorKind kind() const { return kind_; }
  std::string_view message() const { return runErrorMessage(kind_); }
  const std::string& detail() const { return detail_; }
  bool gaveUpWaiting() const { return gaveUpWaiting_; }
  /// "SSSS:LLLL": the raising source file's number and the line, in
  /// uppercase hexadecimal, so that every place that raises reads apart.
  std::string location() const;

 private:
  RunErrorKind kind_;
  std::string detail_;
  SourceLocation where_;
  bool gaveUpWaiting_;
};

/// The number by which `location` names a source file: its row in the
/// table of files that raise, counted from 1; 0 for a file not listed.
std::uint16_t sourceFileNumber(std::string_view fileName);

}  // namespace kestam
