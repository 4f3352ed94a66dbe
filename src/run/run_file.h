#pragma once

#include <cstddef>
#include <cstdint>
#include "run/source_location.h"
#include <span>
#include <string_view>

#include "platform/file_system.h"
#include "run/run_error.h"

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

/// Raises the RunError for `fault`, located at the caller.
[[noreturn]] void raiseFileFault(
    FileFault fault, const FaultMessages& messages,
    SourceLocation where = SourceLocation::current());

/// Creates an empty file, raising the phase's RunError on failure.
void createEmptyFile(FileSystem& files, std::string_view path,
                     const FaultMessages& messages,
                     SourceLocation where = SourceLocation::current());

/// Deletes a file, raising the phase's RunError on failure.
void deleteFile(FileSystem& files, std::string_view path,
                const FaultMessages& messages,
                SourceLocation where = SourceLocation::current());

/// An open file of one phase. Each operation raises the phase's RunError,
/// located where the phase called it. The destructor closes a file still
/// open and ignores a failure there, since a RunError is on its way.
class RunFile {
 public:
  /// Opens `path`, raising the phase's RunError on failure.
  static RunFile open(FileSystem& files, std::string_view path, OpenMode mode,
                      const FaultMessages& messages,
                      SourceLocation where = SourceLocation::current());

  /// Takes over a handle that the phase opened itself.
  RunFile(FileSystem& files, FileHandle handle, const FaultMessages& messages)
      : files_(&files), handle_(handle), messages_(&messages) {}
  RunFile(RunFile&& other) noexcept;
  RunFile& operator=(RunFile&&) = delete;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile();

  std::int64_t size(SourceLocation where = SourceLocation::current());
  std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer,
                     SourceLocation where = SourceLocation::current());
  void write(std::span<const std::byte> bytes,
             SourceLocation where = SourceLocation::current());
  /// Closes the file; a failure is reported, and the file is closed anyway.
  void close(SourceLocation where = SourceLocation::current());

  bool isOpen() const { return open_; }
  const FaultMessages& messages() const { return *messages_; }

 private:
  FileSystem* files_;
  FileHandle handle_;
  const FaultMessages* messages_;
  bool open_ = true;
};

}  // namespace kestam
