#include "run/run_file.h"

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

void raiseFileFault(FileFault fault, const FaultMessages& messages,
                    SourceLocation where) {
  throw RunError(runErrorFor(fault, messages), where);
}

void createEmptyFile(FileSystem& files, std::string_view path,
                     const FaultMessages& messages, SourceLocation where) {
  try {
    files.createEmpty(path);
  } catch (const FileFailure& failure) {
    raiseFileFault(failure.fault, messages, where);
  }
}

void deleteFile(FileSystem& files, std::string_view path,
                const FaultMessages& messages, SourceLocation where) {
  try {
    files.remove(path);
  } catch (const FileFailure& failure) {
    raiseFileFault(failure.fault, messages, where);
  }
}

RunFile RunFile::open(FileSystem& files, std::string_view path, OpenMode mode,
                      const FaultMessages& messages, SourceLocation where) {
  try {
    return RunFile(files, files.open(path, mode), messages);
  } catch (const FileFailure& failure) {
    raiseFileFault(failure.fault, messages, where);
  }
}

RunFile::RunFile(RunFile&& other) noexcept
    : files_(other.files_),
      handle_(other.handle_),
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
  try {
    return files_->size(handle_);
  } catch (const FileFailure& failure) {
    raiseFileFault(failure.fault, *messages_, where);
  }
}

std::size_t RunFile::readAt(std::uint64_t offset, std::span<std::byte> buffer,
                            SourceLocation where) {
  try {
    return files_->readAt(handle_, offset, buffer);
  } catch (const FileFailure& failure) {
    raiseFileFault(failure.fault, *messages_, where);
  }
}

void RunFile::write(std::span<const std::byte> bytes, SourceLocation where) {
  try {
    files_->write(handle_, bytes);
  } catch (const FileFailure& failure) {
    raiseFileFault(failure.fault, *messages_, where);
  }
}

void RunFile::close(SourceLocation where) {
  if (!open_) return;
  open_ = false;
  try {
    files_->close(handle_);
  } catch (const FileFailure& failure) {
    raiseFileFault(failure.fault, *messages_, where);
  }
}

}  // namespace kestam
