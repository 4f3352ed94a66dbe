// SPDX-License-Identifier: MIT
#include "core/run_file.h"

#include <utility>

#include "core/file_failures.h"

namespace kestam {

// Runs a phase's file operations and turns each FileFailure that escapes them into a RunError with
// a kind, a detail and a place. RunPath::locate walks a path once and keeps what it found. The
// other RunPath operations first raise a failure kept from that walk, then work on the stored
// location; opening or replacing yields a RunFile or RunReplacement with its own copy of the path.
// Errors raised here go through raiseFileFailure, which looks up the fault and place in the
// failure table.
void raiseFileFailure(const FileFailure& failure, std::string_view path, Place place) {
  const FileOutcome outcome = fileFailureOutcome(failure.fault, place);
  // Absent is an answer only where the run asks whether a file is there;
  // anywhere else the system said what it should not have.
  const RunErrorKind kind = outcome.isAbsent() ? RunErrorKind::deviceIoError : outcome.kind();
  // With neither subject nor reason in the failure, path "A/USERS.DAT" and kind fileNotFound give
  // "A/USERS.DAT: File not found".
  std::string detail(failure.subject.empty() ? path : std::string_view(failure.subject));
  detail += ": ";
  detail += failure.reason.empty() ? runErrorMessage(kind) : std::string_view(failure.reason);
  throw RunError(kind, std::move(detail), place);
}

namespace {

// Whether the failure table says that `failure` at `place` only means the
// file is not there, which is no failure.
bool onlyAbsent(const FileFailure& failure, Place place) {
  return fileFailureOutcome(failure.fault, place).isAbsent();
}

// The one place where a file operation's failure becomes the run's error.
template <typename Operation>
auto guarded(Operation&& operation, std::string_view path, Place place) -> decltype(operation()) {
  try {
    return operation();
  } catch (const FileFailure& failure) {
    // This call never returns, so the handler needs no value to give back, whatever type the
    // operation has.
    raiseFileFailure(failure, path, place);
  }
}

}  // namespace

std::int64_t RunFile::size(Place place) {
  return guarded([&] { return file_.size(); }, path_, place);
}

std::size_t RunFile::readAt(std::uint64_t offset, std::span<std::byte> buffer, Place place) {
  return guarded([&] { return file_.readAt(offset, buffer); }, path_, place);
}

DataRegion RunFile::nextData(std::uint64_t offset, Place place) {
  return guarded([&] { return file_.nextData(offset); }, path_, place);
}

Writability RunFile::writability(Place place) {
  return guarded([&] { return file_.writability(); }, path_, place);
}

void RunFile::close(Place place) {
  // A file that is no longer open has nothing to close, so this raises nothing.
  if (!file_.isOpen()) return;
  guarded([&] { file_.close(); }, path_, place);
}

void RunReplacement::write(std::span<const std::byte> bytes, Place place) {
  guarded([&] { pending_.write(bytes); }, path_, place);
}

void RunReplacement::commit(Place place) {
  guarded([&] { pending_.commit(); }, path_, place);
}

// The result holds either a location or a failure, not both: when the walk throws, location_ stays
// empty and failure_ is set.
RunPath RunPath::locate(FileSystem& files, std::string path, Place walk) {
  RunPath walked(files, std::move(path), walk);
  try {
    walked.location_ = files.locate(walked.path_);
  } catch (const FileFailure& failure) {
    if (failure.fault == FileFault::accessDenied) raiseFileFailure(failure, walked.path_, walk);
    walked.failure_ = failure;
  }
  return walked;
}

// Callers must run this before they dereference location_, which is empty after a failed walk. The
// error carries walk_, not the place of the operation that was asked for.
void RunPath::raiseWalkFailure() const {
  if (failure_) raiseFileFailure(*failure_, path_, walk_);
}

RunFile RunPath::open(OpenMode mode, Place place) {
  raiseWalkFailure();
  return RunFile(guarded([&] { return files_->open(*location_, mode); }, path_, place), path_);
}

std::optional<RunFile> RunPath::openIfPresent(OpenMode mode, Place place) {
  raiseWalkFailure();
  try {
    return RunFile(files_->open(*location_, mode), path_);
  } catch (const FileFailure& failure) {
    // Anything but absence leaves by the throw, so reaching the empty result below means only that
    // the file is not there.
    if (!onlyAbsent(failure, place)) raiseFileFailure(failure, path_, place);
  }
  return std::nullopt;
}

RunReplacement RunPath::beginReplace(Place place) {
  raiseWalkFailure();
  return RunReplacement(guarded([&] { return files_->beginReplace(*location_); }, path_, place),
                        path_);
}

void RunPath::removeProbed(RunFile& probe, Place place) {
  raiseWalkFailure();
  try {
    files_->removeProbed(*location_, probe.file_);
  } catch (const FileFailure& failure) {
    if (!onlyAbsent(failure, place)) raiseFileFailure(failure, path_, place);
  }
}

}  // namespace kestam
