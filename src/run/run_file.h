#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "run/run_error.h"
#include "run/source_location.h"

namespace kestam {

/// How one phase words the file faults whose message differs between the
/// phases. Sharing conflicts, write protection, a full disk and device
/// failures read the same in every phase (runErrorFor).
struct FaultMessages {
  RunErrorKind notFound;
  RunErrorKind pathNotFound;
  RunErrorKind badName;
  RunErrorKind accessDenied;
  RunErrorKind noDirectoryEntry;
  RunErrorKind noHandle;
};

/// The message a phase gives for a file fault.
RunErrorKind runErrorFor(FileFault fault, const FaultMessages& messages);

/// Raises the phase's RunError for a failed operation on `path`, with
/// "path: reason" as its detail, located at the caller.
[[noreturn]] void raiseFileFailure(const FileFailure& failure, std::string_view path,
                                   const FaultMessages& messages,
                                   SourceLocation where = SourceLocation::current());

/// An open file of one phase, which knows the path it was opened by. Each
/// operation raises the phase's RunError, located where the phase called
/// it. The destructor discards a file still open (FileSystem::discard),
/// since a RunError is on its way.
class RunFile {
 public:
  /// Opens `path`, raising the phase's RunError on failure.
  static RunFile open(FileSystem& files, std::string path, OpenMode mode,
                      const FaultMessages& messages,
                      SourceLocation where = SourceLocation::current());
  RunFile(RunFile&& other) noexcept;
  RunFile& operator=(RunFile&&) = delete;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile();

  /// From here on, failures are worded by `messages`.
  void useMessages(const FaultMessages& messages) { messages_ = &messages; }

  std::int64_t size(SourceLocation where = SourceLocation::current());
  std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer,
                     SourceLocation where = SourceLocation::current());
  void write(std::span<const std::byte> bytes,
             SourceLocation where = SourceLocation::current());
  /// See FileSystem::isReadOnly.
  bool isReadOnly(SourceLocation where = SourceLocation::current());
  /// See FileSystem::lock.
  void lock(SourceLocation where = SourceLocation::current());
  /// Closes the file; a failure is reported, and the file is closed anyway.
  void close(SourceLocation where = SourceLocation::current());
  /// See FileSystem::nextData.
  DataRegion nextData(std::uint64_t offset, SourceLocation where = SourceLocation::current());

  bool isOpen() const { return open_; }
  const std::string& path() const { return path_; }

 private:
  friend class RunPath;
  RunFile(FileSystem& files, FileHandle handle, std::string path,
          const FaultMessages& messages);

  FileSystem* files_;
  FileHandle handle_;
  std::string path_;
  const FaultMessages* messages_;
  bool open_ = true;
};

/// A host file's path, walked once when the settings are read: where the
/// walk led, or the failure it met, which the phase that uses the file
/// raises in its turn. Everything the phase does to the file goes through
/// what the walk found. The destructor lets the directory go.
class RunPath {
 public:
  /// Walks `path`. A refusal of access raises the phase's RunError at
  /// once, worded by `messages`, so that a run that must not touch the
  /// host's files stops before it has touched any; every other failure is
  /// kept for the phase.
  static RunPath locate(FileSystem& files, std::string path, const FaultMessages& messages,
                        SourceLocation where = SourceLocation::current());

  RunPath(RunPath&& other) noexcept;
  RunPath& operator=(RunPath&&) = delete;
  RunPath(const RunPath&) = delete;
  RunPath& operator=(const RunPath&) = delete;
  ~RunPath();

  const std::string& path() const { return path_; }

  /// Opens the file, raising the walk's failure or the open's as the
  /// phase's RunError, worded by `messages`.
  RunFile open(OpenMode mode, const FaultMessages& messages,
               SourceLocation where = SourceLocation::current());
  /// As open, but a file that is not there (while its directory is) gives
  /// none.
  std::optional<RunFile> openIfPresent(OpenMode mode, const FaultMessages& messages,
                                       SourceLocation where = SourceLocation::current());
  /// Deletes the file that `probe`, opened here and still open, found
  /// empty; see FileSystem::removeProbed.
  void removeProbed(RunFile& probe, const FaultMessages& messages,
                    SourceLocation where = SourceLocation::current());

 private:
  RunPath(FileSystem& files, std::string path) : files_(&files), path_(std::move(path)) {}
  FileHandle opened(OpenMode mode, const FaultMessages& messages, SourceLocation where);

  FileSystem* files_;
  std::string path_;
  std::optional<Location> location_;
  std::optional<FileFailure> failure_;
};

}  // namespace kestam
