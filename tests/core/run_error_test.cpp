// SPDX-License-Identifier: MIT
#include "core/run_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "core/file_failures.h"
#include "core/run_file.h"
#include "memory_file_system.h"
#include "report_text.h"
#include "run_errors.h"

namespace kestam {
namespace {

using testing::FileOp;
using testing::MemoryFileSystem;
using testing::raisedBy;

constexpr RunErrorKind kKinds[] = {
#define KESTAM_KIND(name, number, message) RunErrorKind::name,
    KESTAM_RUN_ERRORS(KESTAM_KIND)
#undef KESTAM_KIND
};
constexpr Place kPlaces[] = {
#define KESTAM_PLACE(name) Place::name,
    KESTAM_FILE_PLACES(KESTAM_PLACE) KESTAM_OTHER_PLACES(KESTAM_PLACE)
#undef KESTAM_PLACE
};

TEST(RunErrorAddress, NamesThePlaceAndTheKindAndNothingElse) {
  // Equal places and kinds give equal addresses, whatever the detail.
  EXPECT_EQ(RunError(RunErrorKind::overflow, "one", Place::userShares).location(),
            RunError(RunErrorKind::overflow, "two", Place::userShares).location());
  // "Overflow" is 6; the shares are the 18th place of the run.
  EXPECT_EQ(RunError(RunErrorKind::overflow, "", Place::userShares).location(), "0012:0006");
  EXPECT_EQ(RunError(RunErrorKind::pathNotFound, "", Place::settingsWalk).location(), "0001:004C");

  std::set<std::string> seen;
  for (const Place place : kPlaces) {
    for (const RunErrorKind kind : kKinds) {
      const std::string address = RunError(kind, "", place).location();
      EXPECT_TRUE(testing::isLocation(address)) << address;
      EXPECT_TRUE(seen.insert(address).second) << address << " names two places";
    }
  }
}

// A few rows of the failure table, as the host's tables give them.
TEST(FileFailureTable, GivesEachPlaceItsOwnWording) {
  using enum FileFault;
  using K = RunErrorKind;
  const FileOutcome absent = FileOutcome::absent();
  const struct {
    FileFault fault;
    Place place;
    FileOutcome outcome;
  } cells[] = {
      // No settings file, or one that cannot be opened for any reason but
      // a refusal: "File not found".
      {notFound, Place::settingsOpen, K::fileNotFound},
      {noHandle, Place::settingsOpen, K::fileNotFound},
      {accessDenied, Place::settingsOpen, K::pathFileAccessError},
      {sharingViolation, Place::settingsOpen, K::permissionDenied},
      // No free handle: an access error for the user file, "Too many files"
      // for the bulletin.
      {noHandle, Place::usersOpen, K::pathFileAccessError},
      {noHandle, Place::bulletinReplace, K::tooManyFiles},
      {noDirectoryEntry, Place::menuProbe, K::tooManyFiles},
      {pathNotFound, Place::menuWalk, K::pathNotFound},
      {badName, Place::bulletinWalk, K::badFileName},
      // A missing menu adds no rows and a missing user file holds no
      // record; an empty menu already gone when it is to be deleted (another
      // run deleted it) is as deleted. A missing directory stops the run.
      {notFound, Place::menuProbe, absent},
      {notFound, Place::usersOpen, absent},
      {notFound, Place::menuDelete, absent},
      {pathNotFound, Place::menuProbe, K::pathNotFound},
      {pathNotFound, Place::usersOpen, K::pathNotFound},
      // Once open, a file that must be there reads as missing.
      {notFound, Place::menuRead, K::fileNotFound},
      {notFound, Place::usersRead, K::pathFileAccessError},
      {diskFull, Place::bulletinWrite, K::diskFull},
      {accessDenied, Place::bulletinWrite, K::pathFileAccessError},
      {notReady, Place::usersRead, K::diskNotReady},
  };
  for (const auto& cell : cells) {
    const FileOutcome got = fileFailureOutcome(cell.fault, cell.place);
    EXPECT_TRUE(got == cell.outcome)
        << "place " << static_cast<int>(cell.place) << ", fault " << static_cast<int>(cell.fault)
        << ": " << (got.isAbsent() ? "absent" : runErrorMessage(got.kind()));
  }
}

TEST(RunFile, FailuresNameThePathAndTheReasonAndTheirPlace) {
  MemoryFileSystem files;
  files.addFile("F", "bytes");
  auto error = raisedBy([&] {
    RunPath::locate(files, "NONE", Place::settingsWalk)
        .open(OpenMode::readOnly, Place::settingsOpen);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RunErrorKind::fileNotFound);
  EXPECT_EQ(error->place(), Place::settingsOpen);
  EXPECT_EQ(error->detail(), "NONE: No such file or directory");

  RunFile file =
      RunPath::locate(files, "F", Place::usersWalk).open(OpenMode::readOnly, Place::usersOpen);
  files.failOp(FileOp::size, FileFault::badName);
  error = raisedBy([&] { file.size(Place::usersRead); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RunErrorKind::badFileName);
  EXPECT_EQ(error->place(), Place::usersRead);
  EXPECT_EQ(error->detail().rfind("F: ", 0), 0u) << error->detail();
}

TEST(RunPath, AWalkRefusedStopsAtOnceAndAnyOtherWalkFailureWhenTheFileIsUsed) {
  MemoryFileSystem files;
  files.failOp(FileOp::locate, FileFault::accessDenied);
  auto error = raisedBy([&] { RunPath::locate(files, "X\\F", Place::menuWalk); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RunErrorKind::pathFileAccessError);
  EXPECT_EQ(error->place(), Place::menuWalk);

  // No directory X: kept until the file is opened, then told as the walk's.
  std::optional<RunPath> walked;
  EXPECT_FALSE(raisedBy([&] { walked.emplace(RunPath::locate(files, "X\\F", Place::menuWalk)); }));
  error = raisedBy([&] { walked->openIfPresent(OpenMode::readOnly, Place::menuProbe); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RunErrorKind::pathNotFound);
  EXPECT_EQ(error->place(), Place::menuWalk);
}

std::size_t callsOf(const MemoryFileSystem& files, FileOp op) {
  return static_cast<std::size_t>(std::count_if(files.calls().begin(), files.calls().end(),
                                                [op](const auto& call) { return call.op == op; }));
}

RunFile openAsUserFile(FileSystem& files, OpenMode mode) {
  return RunPath::locate(files, "F", Place::usersWalk).open(mode, Place::usersOpen);
}

TEST(RunFile, CloseReportsAFailureAndTheFileIsClosedAnyway) {
  MemoryFileSystem files;
  files.addFile("F", "");
  RunFile file = openAsUserFile(files, OpenMode::readOnly);
  files.failOp(FileOp::close, FileFault::deviceTimeout);
  const auto error = raisedBy([&] { file.close(Place::usersRead); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Device timeout");
  EXPECT_EQ(files.openCount(), 0u);
  file.close(Place::usersRead);  // already closed: no second close reaches the file system
  EXPECT_EQ(callsOf(files, FileOp::close), 1u);
}

TEST(RunFile, DestructorDiscardsAnOpenFileOnce) {
  MemoryFileSystem files;
  files.addFile("F", "");
  {
    RunFile file = openAsUserFile(files, OpenMode::readOnly);
    RunFile moved(std::move(file));
    EXPECT_EQ(files.openCount(), 1u);
  }
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(callsOf(files, FileOp::open), 1u);
  EXPECT_EQ(callsOf(files, FileOp::discard), 1u);
  EXPECT_EQ(callsOf(files, FileOp::close), 0u);
  // A file being replaced keeps the old bytes when it is discarded.
  {
    RunReplacement pending =
        RunPath::locate(files, "F", Place::bulletinWalk).beginReplace(Place::bulletinReplace);
    RunReplacement moved(std::move(pending));
    const std::string text = "new";
    moved.write(std::as_bytes(std::span(text.data(), text.size())), Place::bulletinWrite);
  }
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(callsOf(files, FileOp::discard), 2u);
  EXPECT_EQ(callsOf(files, FileOp::commit), 0u);
  EXPECT_EQ(files.contents("F"), "");
}

}  // namespace
}  // namespace kestam
