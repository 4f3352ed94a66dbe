/*
 * Carries file operations from the run to the file layer and turns each FileFailure that comes
 * back into a RunError with the messages of the current phase and the caller's source location. An
 * open file owns its handle until it is closed or, if still open when destroyed, discarded. A path
 * is walked first and opened later: the walk leaves either a directory to look the name up in or a
 * failure kept for the first use. Both hold the file system and the open file also its message
 * table by pointer, so these must outlive them.
 */
#include "run/run_file.h"

#include <utility>

namespace kestam {

// Only the first six faults depend on the phase, through `messages`; the others give the same kind
// wherever they happen.
RunErrorKind runErrorFor(FileFault fault, const FaultMessages& messages) {
  switch (fault) {
    case FileFault::notFound: return messages.notFound;
    case FileFault::pathNotFound: return messages.pathNotFound;
    case FileFault::badName: return messages.badName;
    case FileFault::accessDenied: return messages.accessDenied;
    case FileFault::noDirectoryEntry: return messages.noDirectoryEntry;
    case FileFault::noHandle: return messages.noHandle;
    // The rows below are the device-failure table, the same for every phase.
    case FileFault::sharingViolation: return RunErrorKind::permissionDenied;
    // A lock held too long is a sharing conflict that went on.
    case FileFault::lockBusy: return RunErrorKind::permissionDenied;
    case FileFault::writeProtected: return RunErrorKind::permissionDenied;
    case FileFault::diskFull: return RunErrorKind::diskFull;
    case FileFault::unknownUnit: return RunErrorKind::deviceUnavailable;
    case FileFault::notReady: return RunErrorKind::diskNotReady;
    case FileFault::unknownMedium: return RunErrorKind::diskMediaError;
    case FileFault::writeFault: return RunErrorKind::deviceFault;
    case FileFault::deviceTimeout: return RunErrorKind::deviceTimeout;
    case FileFault::deviceError: return RunErrorKind::deviceIoError;
  }
  return RunErrorKind::deviceIoError;
}

// The failure's own subject and reason win over `path` and the kind's message. With both empty,
// diskFull on "A.TXT" gives "A.TXT: Disk full". Only lockBusy sets gaveUpWaiting, which tells it
// from a sharing violation of the same kind.
void raiseFileFailure(const FileFailure& failure, std::string_view path,
                      const FaultMessages& messages, SourceLocation where) {
  const RunErrorKind kind = runErrorFor(failure.fault, messages);
  std::string detail(failure.subject.empty() ? path : std::string_view(failure.subject));
  detail += ": ";
  detail += failure.reason.empty() ? runErrorMessage(kind) : std::string_view(failure.reason);
  throw RunError(kind, std::move(detail), where, failure.fault == FileFault::lockBusy);
}

namespace {

// The one place where a file operation's failure becomes the phase's
// RunError.
template <typename Operation>
auto guarded(Operation&& operation, std::string_view path, const FaultMessages& messages,
             SourceLocation where) -> decltype(operation()) {
  // Only FileFailure is caught, so a RunError raised inside `operation` passes through with its
  // detail and location unchanged.
  try {
    return operation();
  } catch (const FileFailure& failure) {
    raiseFileFailure(failure, path, messages, where);
  }
}

}  // namespace

RunFile::RunFile(FileSystem& files, FileHandle handle, std::string path,
                 const FaultMessages& messages)
    : files_(&files), handle_(handle), path_(std::move(path)), messages_(&messages) {}

RunFile RunFile::open(FileSystem& files, std::string path, OpenMode mode,
                      const FaultMessages& messages, SourceLocation where) {
  // `path` is moved only after this call, since both the open and a failure's report read it.
  const FileHandle handle = guarded([&] { return files.open(path, mode); }, path, messages, where);
  return RunFile(files, handle, std::move(path), messages);
}

RunFile::RunFile(RunFile&& other) noexcept
    : files_(other.files_),
      handle_(other.handle_),
      path_(std::move(other.path_)),
      messages_(other.messages_),
      open_(other.open_) {
  // Leaves one owner of the handle; otherwise the moved-from object's destructor would discard the
  // file under the new one.
  other.open_ = false;
}

RunFile::~RunFile() {
  // Only reached open while another failure is being reported: what was
  // being written must not take the old file's place.
  if (open_) files_->discard(handle_);
}

std::int64_t RunFile::size(SourceLocation where) {
  return guarded([&] { return files_->size(handle_); }, path_, *messages_, where);
}

std::size_t RunFile::readAt(std::uint64_t offset, std::span<std::byte> buffer,
                            SourceLocation where) {
  return guarded([&] { return files_->readAt(handle_, offset, buffer); }, path_, *messages_,
                 where);
}

void RunFile::write(std::span<const std::byte> bytes, SourceLocation where) {
  guarded([&] { files_->write(handle_, bytes); }, path_, *messages_, where);
}

bool RunFile::isReadOnly(SourceLocation where) {
  return guarded([&] { return files_->isReadOnly(handle_); }, path_, *messages_, where);
}

void RunFile::lock(SourceLocation where) {
  guarded([&] { files_->lock(handle_); }, path_, *messages_, where);
}

void RunFile::close(SourceLocation where) {
  if (!open_) return;
  // Cleared before the call, so that a close that fails is not followed by a discard of the same
  // handle. A second close does nothing.
  open_ = false;
  guarded([&] { files_->close(handle_); }, path_, *messages_, where);
}

DataRegion RunFile::nextData(std::uint64_t offset, SourceLocation where) {
  return guarded([&] { return files_->nextData(handle_, offset); }, path_, *messages_, where);
}

RunPath RunPath::locate(FileSystem& files, std::string path, const FaultMessages& messages,
                        SourceLocation where) {
  RunPath walked(files, std::move(path));
  try {
    walked.location_ = files.locate(walked.path_);
  } catch (const FileFailure& failure) {
    // A refusal stops the run at once. Any other failure waits in failure_, so a path that is
    // never used raises nothing.
    if (failure.fault == FileFault::accessDenied)
      raiseFileFailure(failure, walked.path_, messages, where);
    walked.failure_ = failure;
  }
  return walked;
}

// A moved-from optional still holds a value, so location_ is emptied explicitly; otherwise both
// destructors would close the same directory.
RunPath::RunPath(RunPath&& other) noexcept
    : files_(other.files_),
      path_(std::move(other.path_)),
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

FileHandle RunPath::opened(OpenMode mode, const FaultMessages& messages, SourceLocation where) {
  // Must come before location_ is dereferenced, which is empty when the walk failed.
  if (failure_) raiseFileFailure(*failure_, path_, messages, where);
  return files_->open(*location_, mode);
}

RunFile RunPath::open(OpenMode mode, const FaultMessages& messages, SourceLocation where) {
  const FileHandle handle = guarded([&] { return opened(mode, messages, where); }, path_,
                                    messages, where);
  return RunFile(*files_, handle, path_, messages);
}

std::optional<RunFile> RunPath::openIfPresent(OpenMode mode, const FaultMessages& messages,
                                              SourceLocation where) {
  try {
    const FileHandle handle = opened(mode, messages, where);
    return RunFile(*files_, handle, path_, messages);
  } catch (const FileFailure& failure) {
    // Only a notFound from the open itself means absent. A failure kept from the walk, even
    // notFound, leaves opened() as a RunError and is not caught here.
    if (failure.fault != FileFault::notFound) raiseFileFailure(failure, path_, messages, where);
  }
  return std::nullopt;
}

void RunPath::removeProbed(RunFile& probe, const FaultMessages& messages, SourceLocation where) {
  if (failure_) raiseFileFailure(*failure_, path_, messages, where);
  // The probe keeps its handle, so the caller still has to close it afterwards.
  guarded([&] { files_->removeProbed(*location_, probe.handle_); }, path_, messages, where);
}

}  // namespace kestam
