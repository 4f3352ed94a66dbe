#include "core/run_file.h"

#include <utility>

#include "core/file_failures.h"

namespace kestam {

void raiseFileFailure(const FileFailure& failure, std::string_view path, Place place) {
  const RunErrorKind kind = fileFailureKind(failure.fault, place);
  std::string detail(failure.subject.empty() ? path : std::string_view(failure.subject));
  detail += ": ";
  detail += failure.reason.empty() ? runErrorMessage(kind) : std::string_view(failure.reason);
  throw RunError(kind, std::move(detail), place, failure.fault == FileFault::lockBusy);
}

namespace {

// The one place where a file operation's failure becomes the run's error.
template <typename Operation>
auto guarded(Operation&& operation, std::string_view path, Place place) -> decltype(operation()) {
  try {
    return operation();
  } catch (const FileFailure& failure) {
    raiseFileFailure(failure, path, place);
  }
}

}  // namespace

RunFile::RunFile(RunFile&& other) noexcept
    : files_(other.files_),
      handle_(other.handle_),
      path_(std::move(other.path_)),
      open_(std::exchange(other.open_, false)) {}

RunFile::~RunFile() {
  // Only reached open while another failure is being reported: what was
  // being written must not take the old file's place.
  if (open_) files_->discard(handle_);
}

std::int64_t RunFile::size(Place place) {
  return guarded([&] { return files_->size(handle_); }, path_, place);
}

std::size_t RunFile::readAt(std::uint64_t offset, std::span<std::byte> buffer, Place place) {
  return guarded([&] { return files_->readAt(handle_, offset, buffer); }, path_, place);
}

DataRegion RunFile::nextData(std::uint64_t offset, Place place) {
  return guarded([&] { return files_->nextData(handle_, offset); }, path_, place);
}

void RunFile::write(std::span<const std::byte> bytes, Place place) {
  guarded([&] { files_->write(handle_, bytes); }, path_, place);
}

bool RunFile::isReadOnly(Place place) {
  return guarded([&] { return files_->isReadOnly(handle_); }, path_, place);
}

void RunFile::lock(Place place) {
  guarded([&] { files_->lock(handle_); }, path_, place);
}

void RunFile::close(Place place) {
  if (!open_) return;
  open_ = false;
  guarded([&] { files_->close(handle_); }, path_, place);
}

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

RunPath::RunPath(RunPath&& other) noexcept
    : files_(other.files_),
      path_(std::move(other.path_)),
      walk_(other.walk_),
      location_(std::exchange(other.location_, std::nullopt)),
      failure_(std::move(other.failure_)) {}

RunPath::~RunPath() {
  if (!location_) return;
  try {
    files_->close(location_->directory);
  } catch (const FileFailure&) {
    // A directory held only to look names up in loses nothing.
  }
}

void RunPath::raiseWalkFailure() const {
  if (failure_) raiseFileFailure(*failure_, path_, walk_);
}

RunFile RunPath::open(OpenMode mode, Place place) {
  raiseWalkFailure();
  const FileHandle handle = guarded([&] { return files_->open(*location_, mode); }, path_, place);
  return RunFile(*files_, handle, path_);
}

std::optional<RunFile> RunPath::openIfPresent(OpenMode mode, Place place) {
  raiseWalkFailure();
  try {
    return RunFile(*files_, files_->open(*location_, mode), path_);
  } catch (const FileFailure& failure) {
    if (failure.fault != FileFault::notFound) raiseFileFailure(failure, path_, place);
  }
  return std::nullopt;
}

void RunPath::removeProbed(RunFile& probe, Place place) {
  raiseWalkFailure();
  guarded([&] { files_->removeProbed(*location_, probe.handle_); }, path_, place);
}

}  // namespace kestam
