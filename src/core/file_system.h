// SPDX-License-Identifier: MIT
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
  notFound,          ///< the file does not exist, its directory does;
                     ///< only an operation by name (locate, open,
                     ///< removeProbed) meets it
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
};

/// Thrown by every FileSystem operation that fails.
struct FileFailure {
  explicit FileFailure(FileFault fault, std::string reason = {}, std::string subject = {})
      : fault(fault), subject(std::move(subject)), reason(std::move(reason)) {}

  FileFault fault;
  /// What the failure concerns when it is not the file itself: the
  /// directory or link of the path that a rule refused. Empty otherwise.
  std::string subject;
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
  /// The file is replaced whole by what is written: a missing one is
  /// created, an existing one must be a regular file or a character device
  /// and writable by this process. The bytes written take its place only
  /// when close() succeeds, all at once where the implementation can (a
  /// new file renamed over it); until then, and after discard(), the old
  /// file stays as it was. Where a file must be written in place (a
  /// device, a file of several names), the bytes go to it from its start
  /// and close() cuts it to them.
  replace,
};

/// The host's limit on a path, in bytes as given: a longer one is no valid
/// file name (FileFault::badName).
inline constexpr std::size_t kLongestPath = 129;

class FileSystem;

/// An open file, or the directory of a Location, as a FileSystem hands it
/// out. It has one owner: it can be moved, not copied, and one that goes
/// without being closed (FileSystem::close) is discarded through the
/// FileSystem that gave it, so that no path can leak it or close it twice.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileHandle&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = std::exchange(other.owner_, nullptr);
      id_ = std::exchange(other.id_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  bool isOpen() const { return owner_ != nullptr; }
  /// The number the FileSystem that gave it knows it by.
  int id() const { return id_; }

 private:
  friend class FileSystem;
  FileHandle(FileSystem* owner, int id) : owner_(owner), id_(id) {}
  inline void reset() noexcept;

  FileSystem* owner_ = nullptr;
  int id_ = -1;
};

/// What a walk saw at a file's name.
enum class FileType : std::uint8_t {
  unseen,  ///< nothing: the file is missing, or could not be looked at
  regular,
  directory,
  characterDevice,
  blockDevice,
  fifo,
  socket,
  symbolicLink,  ///< never in a Location: the walk follows links
  other,         ///< of a kind the run has no word for
};

/// Where a path leads, found by one walk of it (FileSystem::locate): the
/// directory that holds the file, held open, and the file's name as spelt
/// there. The file itself may be missing. Everything later done to that
/// file goes through it, so that no path is looked up twice.
struct Location {
  FileHandle directory;
  std::string name;
  /// What the walk saw at the name. When it saw nothing, the operation on
  /// the file judges.
  FileType found = FileType::unseen;
};

/// Whether a file may be written, as FileSystem::writability says.
enum class Writability : std::uint8_t {
  writable,
  readOnlyFile,        ///< its mode, an ACL or an immutable flag refuses this process
  readOnlyFileSystem,  ///< the file system it is on is mounted read-only
};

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

/// The file operations of the run. Paths follow the host's own rules (see
/// the real implementation); every operation either succeeds or throws
/// FileFailure, and nothing is retried. No operation waits on another
/// program: nothing is locked, so no holder of a lock can delay a run.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Walks `path` once, as far as the directory that holds its file, and
  /// follows the file's own name where it is a symbolic link. Refusals of
  /// the implementation's trust rules are `accessDenied`, with the
  /// directory or link concerned as FileFailure::subject.
  virtual Location locate(std::string_view path) = 0;
  /// Opens the file at `at`.
  virtual FileHandle open(const Location& at, OpenMode mode) = 0;
  /// The file's size in bytes.
  virtual std::int64_t size(const FileHandle& file) = 0;
  /// Reads up to `buffer.size()` bytes at `offset`; fewer only at the end
  /// of the file. Returns the number read.
  virtual std::size_t readAt(const FileHandle& file, std::uint64_t offset,
                             std::span<std::byte> buffer) = 0;
  /// Appends all of `bytes` at the file's current position.
  virtual void write(const FileHandle& file, std::span<const std::byte> bytes) = 0;
  /// Closes a file, or a Location's directory; a file opened to be
  /// replaced takes its place now. The handle is gone even when this
  /// throws.
  virtual void close(FileHandle file) = 0;
  /// Whether this process may write the open file, and if not, what stops
  /// it. Opens nothing.
  virtual Writability writability(const FileHandle& file) = 0;
  /// Deletes the file at `at`, which `probed` has open, once it has made
  /// sure that the name still leads to that same file, a regular file of
  /// length 0; anything else is refused (accessDenied) and kept.
  virtual void removeProbed(const Location& at, const FileHandle& probed) = 0;
  /// The first stretch of stored data at or after `offset` in a file
  /// opened for reading, so that a reader can count a hole instead of
  /// reading its zeros. `begin` >= `offset`. When only a hole or nothing
  /// follows `offset`, begin == end == the larger of `offset` and the
  /// file's size now. When the file system cannot tell data from holes:
  /// {offset, DataRegion::kNoEnd}, and the reader reads as it would
  /// anyway.
  virtual DataRegion nextData(const FileHandle& file, std::uint64_t offset) = 0;

 protected:
  /// The handle an implementation gives out for its own number `id`.
  FileHandle adopt(int id) { return FileHandle(this, id); }
  /// Takes the number back from a handle being closed, which then owns
  /// nothing, so that it is not discarded as well.
  static int release(FileHandle& file) {
    file.owner_ = nullptr;
    return std::exchange(file.id_, -1);
  }
  /// Closes `id` without completing it, for a handle that goes unclosed: a
  /// file opened to be replaced leaves the old one as it was, and nothing
  /// of it stays. Never throws.
  virtual void discard(int id) noexcept = 0;

 private:
  friend class FileHandle;
};

void FileHandle::reset() noexcept {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->discard(std::exchange(id_, -1));
}

}  // namespace kestam
