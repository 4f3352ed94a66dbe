#pragma once

#include <array>
#include <cstddef>

#include "platform/file_system.h"
#include "core/run_error.h"

namespace kestam {

/// The number of places that use a file: the columns below.
inline constexpr std::size_t kFilePlaceCount = 0
#define KESTAM_COUNT(name) +1
    KESTAM_FILE_PLACES(KESTAM_COUNT)
#undef KESTAM_COUNT
    ;

/// What the sysop is told when a file operation fails: a row for each
/// FileFault, a column for each place of the run that uses a file. This
/// table alone decides it; the faults themselves come from the one errno
/// table, in platform/posix_file_system.cpp.
namespace file_failures {

using enum FileFault;
// Short names, so that a row reads as one line.
inline constexpr RunErrorKind FNF = RunErrorKind::fileNotFound, PNF = RunErrorKind::pathNotFound,
                              BAD = RunErrorKind::badFileName,
                              PFA = RunErrorKind::pathFileAccessError,
                              TMF = RunErrorKind::tooManyFiles, PD = RunErrorKind::permissionDenied,
                              DSK = RunErrorKind::diskFull, DU = RunErrorKind::deviceUnavailable,
                              DNR = RunErrorKind::diskNotReady, DME = RunErrorKind::diskMediaError,
                              DF = RunErrorKind::deviceFault, DT = RunErrorKind::deviceTimeout,
                              DIO = RunErrorKind::deviceIoError;

struct Row {
  FileFault fault;
  std::array<RunErrorKind, kFilePlaceCount> cells;
};

// A text file that must exist (the settings, the menu's lines) reads as
// missing for every failure to reach it but a refusal. The menu probe and
// the user file are access errors but for a missing directory or a bad
// name, and a full directory stops the menu and the bulletin as "Too many
// files". Device failures read the same everywhere.
// clang-format off
inline constexpr Row kTable[] = {
//                       settings        menu                 user file       bulletin
//                       walk open read  walk prob read del   walk open read  walk repl write
  {notFound,         {{FNF, FNF, FNF,  PFA, PFA, FNF, FNF,  PFA, PFA, PFA,  TMF, TMF, PFA}}},
  {pathNotFound,     {{FNF, FNF, FNF,  PNF, PNF, FNF, PNF,  PNF, PNF, PNF,  PNF, PNF, PFA}}},
  {badName,          {{FNF, FNF, FNF,  BAD, BAD, FNF, BAD,  BAD, BAD, BAD,  BAD, BAD, PFA}}},
  {accessDenied,     {{PFA, PFA, PFA,  PFA, PFA, PFA, PFA,  PFA, PFA, PFA,  PFA, PFA, PFA}}},
  {sharingViolation, {{PD,  PD,  PD,   PD,  PD,  PD,  PD,   PD,  PD,  PD,   PD,  PD,  PD }}},
  {writeProtected,   {{PD,  PD,  PD,   PD,  PD,  PD,  PD,   PD,  PD,  PD,   PD,  PD,  PD }}},
  {noDirectoryEntry, {{FNF, FNF, FNF,  TMF, TMF, FNF, TMF,  PFA, PFA, PFA,  TMF, TMF, PFA}}},
  {noHandle,         {{FNF, FNF, FNF,  PFA, PFA, FNF, PFA,  PFA, PFA, PFA,  TMF, TMF, PFA}}},
  {diskFull,         {{DSK, DSK, DSK,  DSK, DSK, DSK, DSK,  DSK, DSK, DSK,  DSK, DSK, DSK}}},
  {unknownUnit,      {{DU,  DU,  DU,   DU,  DU,  DU,  DU,   DU,  DU,  DU,   DU,  DU,  DU }}},
  {notReady,         {{DNR, DNR, DNR,  DNR, DNR, DNR, DNR,  DNR, DNR, DNR,  DNR, DNR, DNR}}},
  {unknownMedium,    {{DME, DME, DME,  DME, DME, DME, DME,  DME, DME, DME,  DME, DME, DME}}},
  {writeFault,       {{DF,  DF,  DF,   DF,  DF,  DF,  DF,   DF,  DF,  DF,   DF,  DF,  DF }}},
  {deviceTimeout,    {{DT,  DT,  DT,   DT,  DT,  DT,  DT,   DT,  DT,  DT,   DT,  DT,  DT }}},
  {deviceError,      {{DIO, DIO, DIO,  DIO, DIO, DIO, DIO,  DIO, DIO, DIO,  DIO, DIO, DIO}}},
  // Another run held the lock all along; the exit status tells it apart.
  {lockBusy,         {{PD,  PD,  PD,   PD,  PD,  PD,  PD,   PD,  PD,  PD,   PD,  PD,  PD }}},
};
// clang-format on

constexpr bool rowsInFaultOrder() {
  for (std::size_t i = 0; i < std::size(kTable); ++i)
    if (static_cast<std::size_t>(kTable[i].fault) != i) return false;
  return std::size(kTable) == static_cast<std::size_t>(lockBusy) + 1;
}
static_assert(rowsInFaultOrder(), "one row per FileFault, in its order");

}  // namespace file_failures

/// The message for `fault` met at `place`, a place that uses a file.
constexpr RunErrorKind fileFailureKind(FileFault fault, Place place) {
  const auto column = static_cast<std::size_t>(place);
  return column < kFilePlaceCount
             ? file_failures::kTable[static_cast<std::size_t>(fault)].cells[column]
             : RunErrorKind::deviceIoError;
}

}  // namespace kestam
