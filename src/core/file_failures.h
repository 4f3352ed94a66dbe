// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>

#include "core/file_system.h"
#include "core/run_error.h"

namespace kestam {

/// The number of places that use a file: the columns below.
inline constexpr std::size_t kFilePlaceCount = 0
#define KESTAM_COUNT(name) +1
    KESTAM_FILE_PLACES(KESTAM_COUNT)
#undef KESTAM_COUNT
    ;

/// What a file operation's fault at one place of the run comes to: the
/// message the sysop is told, or, where a file that is not there is no
/// failure, `absent`. It has no default: a cell must be given.
class FileOutcome {
 public:
  /// Implicit, so that a row of the table reads as its messages.
  constexpr FileOutcome(RunErrorKind kind) : kind_(kind) {}
  static constexpr FileOutcome absent() { return FileOutcome(); }

  constexpr bool isAbsent() const { return absent_; }
  /// The message; only for an outcome that is not absent.
  constexpr RunErrorKind kind() const { return kind_; }
  /// A kind of the catalogue, or absent: never a value nobody gave.
  constexpr bool isValid() const { return absent_ || isRunErrorKind(kind_); }
  constexpr bool operator==(const FileOutcome&) const = default;

 private:
  constexpr FileOutcome() : kind_(), absent_(true) {}
  RunErrorKind kind_;
  bool absent_ = false;
};

/// What the sysop is told when a file operation fails: a row for each
/// FileFault, a column for each place of the run that uses a file. This
/// table alone decides it; the faults themselves come from the file
/// system (the POSIX one has one table of errno values).
namespace file_failures {

using enum FileFault;
// Short names, so that a row reads as one line.
inline constexpr RunErrorKind FNF = RunErrorKind::fileNotFound, PNF = RunErrorKind::pathNotFound,
                              BAD = RunErrorKind::badFileName,
                              PFA = RunErrorKind::pathFileAccessError,
                              TMF = RunErrorKind::tooManyFiles, PD = RunErrorKind::permissionDenied,
                              DSK = RunErrorKind::diskFull, DU = RunErrorKind::deviceUnavailable,
                              DNR = RunErrorKind::diskNotReady, DME = RunErrorKind::diskMediaError,
                              DT = RunErrorKind::deviceTimeout, DIO = RunErrorKind::deviceIoError;
// Not there, and no failure: the run goes on without the file.
//  - menu probe: no menu, so no menu rows;
//  - menu delete: the empty menu is gone already (another run deleted
//    it), as the delete wanted;
//  - user file open: no user file, so no record; the shares then stop the
//    run with "Overflow" (0 / 0), told as "does not exist, so there is no
//    user record".
inline constexpr FileOutcome ABS = FileOutcome::absent();

/// One row: a cell for every column, or it does not compile.
struct Row {
  template <typename... Cells>
  requires(sizeof...(Cells) == kFilePlaceCount) constexpr Row(FileFault fault, Cells... cells)
      : fault(fault), cells{FileOutcome(cells)...} {}

  FileFault fault;
  std::array<FileOutcome, kFilePlaceCount> cells;
};

// A text file that must exist (the settings, the menu's lines) reads as
// missing for every failure to reach it but a refusal. The menu probe and
// the user file are access errors but for a missing directory or a bad
// name, and a full directory stops the menu and the bulletin as "Too many
// files". Device failures read the same everywhere.
// clang-format off
inline constexpr Row kTable[] = {
//                settings        menu                 user file       bulletin
//                walk open read  walk prob read del   walk open read  walk repl write
  {notFound,         FNF, FNF, FNF,  PFA, ABS, FNF, ABS,  PFA, ABS, PFA,  TMF, TMF, PFA},
  {pathNotFound,     FNF, FNF, FNF,  PNF, PNF, FNF, PNF,  PNF, PNF, PNF,  PNF, PNF, PFA},
  {badName,          FNF, FNF, FNF,  BAD, BAD, FNF, BAD,  BAD, BAD, BAD,  BAD, BAD, PFA},
  {accessDenied,     PFA, PFA, PFA,  PFA, PFA, PFA, PFA,  PFA, PFA, PFA,  PFA, PFA, PFA},
  {sharingViolation, PD,  PD,  PD,   PD,  PD,  PD,  PD,   PD,  PD,  PD,   PD,  PD,  PD },
  {writeProtected,   PD,  PD,  PD,   PD,  PD,  PD,  PD,   PD,  PD,  PD,   PD,  PD,  PD },
  {noDirectoryEntry, FNF, FNF, FNF,  TMF, TMF, FNF, TMF,  PFA, PFA, PFA,  TMF, TMF, PFA},
  {noHandle,         FNF, FNF, FNF,  PFA, PFA, FNF, PFA,  PFA, PFA, PFA,  TMF, TMF, PFA},
  {diskFull,         DSK, DSK, DSK,  DSK, DSK, DSK, DSK,  DSK, DSK, DSK,  DSK, DSK, DSK},
  {unknownUnit,      DU,  DU,  DU,   DU,  DU,  DU,  DU,   DU,  DU,  DU,   DU,  DU,  DU },
  {notReady,         DNR, DNR, DNR,  DNR, DNR, DNR, DNR,  DNR, DNR, DNR,  DNR, DNR, DNR},
  {unknownMedium,    DME, DME, DME,  DME, DME, DME, DME,  DME, DME, DME,  DME, DME, DME},
  {deviceTimeout,    DT,  DT,  DT,   DT,  DT,  DT,  DT,   DT,  DT,  DT,   DT,  DT,  DT },
  {deviceError,      DIO, DIO, DIO,  DIO, DIO, DIO, DIO,  DIO, DIO, DIO,  DIO, DIO, DIO},
};
// clang-format on

constexpr bool rowsInFaultOrder() {
  for (std::size_t i = 0; i < std::size(kTable); ++i)
    if (static_cast<std::size_t>(kTable[i].fault) != i) return false;
  return std::size(kTable) == static_cast<std::size_t>(deviceError) + 1;
}
static_assert(rowsInFaultOrder(), "one row per FileFault, in its order");

// Every cell a kind of the catalogue or absent, and absent only for a file
// that is not there: a missing directory or any other fault always stops
// the run.
constexpr bool everyCellGiven() {
  for (const Row& row : kTable)
    for (const FileOutcome cell : row.cells)
      if (!cell.isValid() || (cell.isAbsent() && row.fault != notFound)) return false;
  return true;
}
static_assert(everyCellGiven(), "every cell a message, or absent for a file not found");

}  // namespace file_failures

/// What `fault` met at `place` comes to, for a place that uses a file.
constexpr FileOutcome fileFailureOutcome(FileFault fault, Place place) {
  const auto column = static_cast<std::size_t>(place);
  return column < kFilePlaceCount
             ? file_failures::kTable[static_cast<std::size_t>(fault)].cells[column]
             : FileOutcome(RunErrorKind::deviceIoError);
}

}  // namespace kestam
