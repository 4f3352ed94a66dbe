#include "run/run_file.h"

#include <utility>

namespace kestam {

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

void raiseFileFailure(const FileFailure& failure, std::string_view path,
                      const FaultMessages& messages, SourceLocation where) {
  const RunErrorKind kind = runErrorFor(failure.fault, messages);
  std::string detail(path);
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
  try {
    return operation();
  } catch (const FileFailure& failure) {
    raiseFileFailure(failure, path, messages, where);
  }
}

}  // namespace

void createEmptyFile(FileSystem& files, std::string_view path,
                     const FaultMessages& messages, SourceLocation where) {
  guarded([&] { files.createEmpty(path); }, path, messages, where);
}

void deleteFile(FileSystem& files, std::string_view path,
                const FaultMessages& messages, SourceLocation where) {
  guarded([&] { files.remove(path); }, path, messages, where);
}

RunFile::RunFile(FileSystem& files, FileHandle handle, std::string path,
                 const FaultMessages& messages)
    : files_(&files), handle_(handle), path_(std::move(path)), messages_(&messages) {}

RunFile RunFile::open(FileSystem& files, std::string path, OpenMode mode,
                      const FaultMessages& messages, SourceLocation where) {
  const FileHandle handle = guarded([&] { return files.open(path, mode); }, path, messages, where);
  return RunFile(files, handle, std::move(path), messages);
}

RunFile RunFile::openCreatingMissing(FileSystem& files, std::string path,
                                     const FaultMessages& messages,
                                     const FaultMessages& createMessages, SourceLocation where) {
  try {
    const FileHandle handle = files.open(path, OpenMode::readOnly);
    return RunFile(files, handle, std::move(path), messages);
  } catch (const FileFailure& failure) {
    if (failure.fault != FileFault::notFound) raiseFileFailure(failure, path, messages, where);
  }
  createEmptyFile(files, path, createMessages, where);
  return open(files, std::move(path), OpenMode::readOnly, messages, where);
}

RunFile::RunFile(RunFile&& other) noexcept
    : files_(other.files_),
      handle_(other.handle_),
      path_(std::move(other.path_)),
      messages_(other.messages_),
      open_(other.open_) {
  other.open_ = false;
}

RunFile::~RunFile() {
  if (!open_) return;
  try {
    files_->close(handle_);
  } catch (const FileFailure&) {
    // Only reached while another failure is being reported.
  }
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
  open_ = false;
  guarded([&] { files_->close(handle_); }, path_, *messages_, where);
}

DataRegion RunFile::nextData(std::uint64_t offset, SourceLocation where) {
  return guarded([&] { return files_->nextData(handle_, offset); }, path_, *messages_, where);
}

}  // namespace kestam
