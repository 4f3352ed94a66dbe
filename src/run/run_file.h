#pragma once

#include <cstddef>
#include <cstdint>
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

/// Creates an empty file, raising the phase's RunError on failure.
void createEmptyFile(FileSystem& files, std::string_view path,
                     const FaultMessages& messages,
                     SourceLocation where = SourceLocation::current());

/// Deletes a file, raising the phase's RunError on failure.
void deleteFile(FileSystem& files, std::string_view path,
                const FaultMessages& messages,
                SourceLocation where = SourceLocation::current());

/// An open file of one phase, which knows the path it was opened by. Each
/// operation raises the phase's RunError, located where the phase called
/// it. The destructor closes a file still open and ignores a failure
/// there, since a RunError is on its way.
class RunFile {
 public:
  /// Opens `path`, raising the phase's RunError on failure.
  static RunFile open(FileSystem& files, std::string path, OpenMode mode,
                      const FaultMessages& messages,
                      SourceLocation where = SourceLocation::current());
  /// Opens `path` for reading; when it is not found (its directory is),
  /// first creates it empty, a failure of which `createMessages` word.
  /// Raises the phase's RunError on any other failure.
  static RunFile openCreatingMissing(FileSystem& files, std::string path,
                                     const FaultMessages& messages,
                                     const FaultMessages& createMessages,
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
  RunFile(FileSystem& files, FileHandle handle, std::string path,
          const FaultMessages& messages);

  FileSystem* files_;
  FileHandle handle_;
  std::string path_;
  const FaultMessages* messages_;
  bool open_ = true;
};

}  // namespace kestam
