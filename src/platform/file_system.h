#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestam {

/// What the operating system said when a file operation failed, in the
/// terms the run's failure tables are written in. The platform never names
/// a message; each phase turns a fault into its own message.
enum class FileFault : std::uint8_t {
  notFound,          ///< the file does not exist, its directory does
  pathNotFound,      ///< a directory named in the path does not exist
  badName,           ///< the path is no valid file name
  accessDenied,      ///< refused for lack of access rights
  sharingViolation,  ///< another program holds the file locked or busy
  writeProtected,    ///< the disk (file system) is read-only
  noDirectoryEntry,  ///< a new file cannot be entered into its directory
  noHandle,          ///< no free file handle in the process or the system
  diskFull,          ///< a write found no room left
  unknownUnit,       ///< the device is not there or not recognised
  notReady,          ///< a removable medium is missing
  unknownMedium,     ///< the medium is of a kind the system cannot read
  writeFault,        ///< the device failed to store the data
  deviceTimeout,     ///< a character device did not answer in time
  deviceError,       ///< any other device or system error
};

/// Thrown by every FileSystem operation that fails.
struct FileFailure {
  FileFault fault;
};

/// How an existing file is opened.
enum class OpenMode : std::uint8_t {
  readOnly,
  readWrite,
  writeOnly,
  /// Write only; a missing file is created, an existing one cut to length 0.
  replace,
};

/// An open file, as handed out by a FileSystem. Only the FileSystem that
/// opened it gives it meaning.
using FileHandle = int;

/// The file operations of the run. Paths follow the host's DOS rules (see
/// the real implementation); every operation either succeeds or throws
/// FileFailure, and nothing is retried.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens a file. With every mode but `replace` the file must exist.
  virtual FileHandle open(std::string_view path, OpenMode mode) = 0;
  /// Creates a new empty file with ordinary permissions and closes it.
  virtual void createEmpty(std::string_view path) = 0;
  /// The file's size in bytes.
  virtual std::int64_t size(FileHandle file) = 0;
  /// Reads up to `buffer.size()` bytes at `offset`; fewer only at the end
  /// of the file. Returns the number read.
  virtual std::size_t readAt(FileHandle file, std::uint64_t offset,
                             std::span<std::byte> buffer) = 0;
  /// Appends all of `bytes` at the file's current position.
  virtual void write(FileHandle file, std::span<const std::byte> bytes) = 0;
  /// Closes the file. The handle is gone even when this throws.
  virtual void close(FileHandle file) = 0;
  /// Deletes one file by path.
  virtual void remove(std::string_view path) = 0;
};

}  // namespace kestam
