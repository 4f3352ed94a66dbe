#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestam {

/// What the operating system said when a file operation failed, in the
/// terms the run's failure tables are written in. The platform never names
/// a message; each phase turns a fault into its own message.
enum class FileFault : std::uint8_t {
  notFound,          ///< the file does not exist, its directory does
  pathNotFound,      ///< a directory named in the path does not exist
  badName,           ///< the path is no valid file name
  accessDenied,      ///< refused for lack of access rights, or by the file
                     ///< layer's own rules (see the implementation)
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
  lockBusy,          ///< another held the lock for the whole wait: trying
                     ///< again later may succeed
};

/// Thrown by every FileSystem operation that fails.
struct FileFailure {
  explicit FileFailure(FileFault fault, std::string reason = {})
      : fault(fault), reason(std::move(reason)) {}

  FileFault fault;
  /// Why, in the system's words (its text for the errno) or the rule's
  /// that refused; empty when nothing more is known.
  std::string reason;
};

/// How a file is opened. Files that are only read are opened for reading
/// only, so that no other program's lease or watch sees a writer.
enum class OpenMode : std::uint8_t {
  /// Read only; the file must exist and be a regular file.
  readOnly,
  /// As readOnly, for a file whose contents decide which files the run
  /// touches (the settings): the implementation may demand more of who
  /// owns it and who may write it.
  readTrusted,
  /// Write only, from the start; a missing file is created. The file must
  /// be a regular file or a character device. Once open it is locked as by
  /// lock(), waiting as lock() does, so that two writers never mix their
  /// bytes; the lock lasts until it is closed. None of its old bytes stay
  /// once it is closed: close() cuts it to the bytes written, also after a
  /// failed write (an implementation may cut it to length 0 at once).
  replace,
};

/// The host's limit on a path, in bytes as given: a longer one is no valid
/// file name (FileFault::badName).
inline constexpr std::size_t kLongestPath = 129;

/// An open file, as handed out by a FileSystem. Only the FileSystem that
/// opened it gives it meaning.
using FileHandle = int;

/// Where data lies in an open file from some offset on (FileSystem::nextData).
struct DataRegion {
  /// An end that no file reaches: the file system cannot say where the
  /// data ends, so all of it may be data.
  static constexpr std::uint64_t kNoEnd = ~std::uint64_t{0};

  /// The bytes from the offset asked about up to `begin` lie in a hole
  /// and read as zeros.
  std::uint64_t begin = 0;
  /// The bytes from `begin` up to `end` are stored data; none when equal.
  std::uint64_t end = 0;
};

/// The file operations of the run. Paths follow the host's DOS rules (see
/// the real implementation); every operation either succeeds or throws
/// FileFailure, and nothing is retried. No operation waits on another
/// program but the locks, and they only for a bounded time.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens a file.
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
  /// Closes the file, and with it any lock taken on it. The handle is gone
  /// even when this throws.
  virtual void close(FileHandle file) = 0;
  /// True when this process may not write the open file: its permissions
  /// refuse us, or its file system is read-only. Opens nothing.
  virtual bool isReadOnly(FileHandle file) = 0;
  /// Takes an exclusive advisory lock on the open file, waiting up to
  /// 30 seconds while another holds it; a wait in vain is `lockBusy`.
  /// Closing the file releases the lock.
  virtual void lock(FileHandle file) = 0;
  /// Deletes one regular file (or a symbolic link) by path; anything else
  /// is refused (accessDenied).
  virtual void remove(std::string_view path) = 0;
  /// The first stretch of stored data at or after `offset` in a file
  /// opened for reading, so that a reader can count a hole instead of
  /// reading its zeros. `begin` >= `offset`. When only a hole or nothing
  /// follows `offset`, begin == end == the larger of `offset` and the
  /// file's size now. When the file system cannot tell data from holes:
  /// {offset, DataRegion::kNoEnd}, and the reader reads as it would
  /// anyway.
  virtual DataRegion nextData(FileHandle file, std::uint64_t offset) = 0;
};

}  // namespace kestam
