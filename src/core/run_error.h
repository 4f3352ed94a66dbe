// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kestam {

// The run-time error catalogue: kind, number, message. The numbers name
// the kinds in the report's address.
#define KESTAM_RUN_ERRORS(X)                           \
  X(illegalFunctionCall, 5, "Illegal function call")   \
  X(overflow, 6, "Overflow")                           \
  X(divisionByZero, 11, "Division by zero")            \
  X(deviceTimeout, 24, "Device timeout")               \
  X(deviceFault, 25, "Device fault")                   \
  X(fileNotFound, 53, "File not found")                \
  X(deviceIoError, 57, "Device I/O error")             \
  X(diskFull, 61, "Disk full")                         \
  X(inputPastEndOfFile, 62, "Input past end of file")  \
  X(badFileName, 64, "Bad file name")                  \
  X(tooManyFiles, 67, "Too many files")                \
  X(deviceUnavailable, 68, "Device unavailable")       \
  X(permissionDenied, 70, "Permission denied")         \
  X(diskNotReady, 71, "Disk not ready")                \
  X(diskMediaError, 72, "Disk-media error")            \
  X(pathFileAccessError, 75, "Path/File access error") \
  X(pathNotFound, 76, "Path not found")

enum class RunErrorKind : std::uint8_t {
#define KESTAM_KIND(name, number, message) name = number,
  KESTAM_RUN_ERRORS(KESTAM_KIND)
#undef KESTAM_KIND
};

/// The fixed message text of a kind.
std::string_view runErrorMessage(RunErrorKind kind);

/// Whether `kind` is one of the catalogue's kinds. None is 0, so that a
/// value nobody gave (a defaulted one) is never a kind.
constexpr bool isRunErrorKind(RunErrorKind kind) {
  switch (kind) {
#define KESTAM_KNOWN(name, number, message) case RunErrorKind::name:
    KESTAM_RUN_ERRORS(KESTAM_KNOWN)
#undef KESTAM_KNOWN
    return true;
  }
  return false;
}
static_assert(!isRunErrorKind(RunErrorKind{}), "no kind may be 0");

// Every place of the run where a run-time error can arise, in the order a
// run meets them; the address counts them from 1. The places that use a file come first:
// they are the columns of the failure table (core/file_failures.h).
// clang-format off
#define KESTAM_FILE_PLACES(X)                                  \
  X(settingsWalk) X(settingsOpen) X(settingsRead)              \
  X(menuWalk) X(menuProbe) X(menuRead) X(menuDelete)           \
  X(usersWalk) X(usersOpen) X(usersRead)                       \
  X(bulletinWalk) X(bulletinReplace) X(bulletinWrite)
// clang-format on
#define KESTAM_OTHER_PLACES(X)                                  \
  X(settingsLines) /* the file ends before its fourth line */   \
  X(menuLine)      /* a menu line that cannot be taken apart */ \
  X(menuKept)      /* an empty menu that is read-only */        \
  X(protocolTable) /* a row the table cannot take */            \
  X(userShares)    /* each row's share of the records */        \
  X(barLengths)    /* each row's bar on the chart's scale */    \
  X(numberMask)    /* a number field of the bulletin */

enum class Place : std::uint8_t {
#define KESTAM_PLACE(name) name,
  KESTAM_FILE_PLACES(KESTAM_PLACE) KESTAM_OTHER_PLACES(KESTAM_PLACE)
#undef KESTAM_PLACE
};

/// The failure that stops the run. Only runProgram catches it.
class RunError {
 public:
  /// `detail` tells the sysop what failed and why, as "what: why" (for
  /// a file, "path: reason"); the report puts it on standard error.
  RunError(RunErrorKind kind, std::string detail, Place place)
      : kind_(kind), detail_(std::move(detail)), place_(place) {}

  RunErrorKind kind() const { return kind_; }
  std::string_view message() const { return runErrorMessage(kind_); }
  const std::string& detail() const { return detail_; }
  Place place() const { return place_; }
  /// "PPPP:KKKK": the place's number and the kind's, in uppercase
  /// hexadecimal. It names the place in a bug report, and stays the same
  /// whatever becomes of the code around it.
  std::string location() const;

 private:
  RunErrorKind kind_;
  std::string detail_;
  Place place_;
};

}  // namespace kestam
