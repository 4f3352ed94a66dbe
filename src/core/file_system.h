// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

/// How a file is opened to be read. Files that are only read are opened
/// for reading only, so that no other program's lease or watch sees a
/// writer.
enum class OpenMode : std::uint8_t {
  /// The file must exist and be a regular file.
  readOnly,
  /// As readOnly, for a file whose contents decide which files the run
  /// touches (the settings): the implementation may demand more of who
  /// owns it and who may write it.
  readTrusted,
};

/// The host's limit on a path, in bytes as given: a longer one is no valid
/// file name (FileFault::badName).
inline constexpr std::size_t kLongestPath = 129;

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

/// The directory a walk led to, held open until it goes. Only the
/// FileSystem that walked to it knows what it holds.
class HeldDirectory {
 public:
  /// What the FileSystem holds; letting it go never fails.
  class Impl {
   public:
    virtual ~Impl() = default;
  };

  HeldDirectory() = default;
  explicit HeldDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  /// For the FileSystem that made it.
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Where a path leads, found by one walk of it (FileSystem::locate): the
/// directory that holds the file, held open, and the file's name as spelt
/// there. The file itself may be missing. Everything later done to that
/// file goes through it, so that no path is looked up twice.
struct Location {
  HeldDirectory directory;
  std::string name;
  /// What the walk saw at the name. When it saw nothing, the operation on
  /// the file judges.
  FileType found = FileType::unseen;
};

/// Whether a file may be written, as ReadFile::writability says.
enum class Writability : std::uint8_t {
  writable,
  readOnlyFile,        ///< its mode, an ACL or an immutable flag refuses this process
  readOnlyFileSystem,  ///< the file system it is on is mounted read-only
};

/// Where data lies in an open file from some offset on (ReadFile::nextData).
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

/// A file opened for reading. It can be moved, not copied; it is closed
/// when it goes. Every operation throws FileFailure when it fails.
class ReadFile {
 public:
  /// What a FileSystem does for a file it opened. Its destructor closes
  /// the file, if close() has not, and never throws.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual std::int64_t size() = 0;
    virtual std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer) = 0;
    virtual DataRegion nextData(std::uint64_t offset) = 0;
    virtual Writability writability() = 0;
    virtual void close() = 0;
  };

  ReadFile() = default;
  explicit ReadFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  bool isOpen() const { return impl_ != nullptr; }
  /// The file's size in bytes.
  std::int64_t size() { return impl_->size(); }
  /// Reads up to `buffer.size()` bytes at `offset`; fewer only at the end
  /// of the file. Returns the number read.
  std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer) {
    return impl_->readAt(offset, buffer);
  }
  /// The first stretch of stored data at or after `offset`, so that a
  /// reader can count a hole instead of reading its zeros. `begin` >=
  /// `offset`. When only a hole or nothing follows `offset`, begin == end
  /// == the larger of `offset` and the file's size now. When the file
  /// system cannot tell data from holes: {offset, DataRegion::kNoEnd}, and
  /// the reader reads as it would anyway.
  DataRegion nextData(std::uint64_t offset) { return impl_->nextData(offset); }
  /// Whether this process may write the file, and if not, what stops it.
  /// Opens nothing.
  Writability writability() { return impl_->writability(); }
  /// Closes the file. It is closed even when this throws.
  void close() { std::unique_ptr<Impl>(std::move(impl_))->close(); }

  /// For the FileSystem that made it.
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// A file being written to replace the file at a Location whole
/// (FileSystem::beginReplace). Nothing written shows until commit(); one
/// that goes uncommitted, or whose commit() fails, leaves the old file as
/// it was, and nothing of the new one stays. Where a file must be written
/// in place (a device, a file of several names), the bytes go to it from
/// its start, and commit() cuts it to them. It can be moved, not copied.
class PendingReplacement {
 public:
  /// What a FileSystem does for a replacement it began. Its destructor
  /// discards what commit() has not put in place, and never throws.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual void write(std::span<const std::byte> bytes) = 0;
    virtual void commit() = 0;
  };

  PendingReplacement() = default;
  explicit PendingReplacement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  bool isPending() const { return impl_ != nullptr; }
  /// Appends all of `bytes` to what is written.
  void write(std::span<const std::byte> bytes) { impl_->write(bytes); }
  /// Puts what was written in the old file's place, all at once where the
  /// implementation can. The replacement is over even when this throws.
  void commit() { std::unique_ptr<Impl>(std::move(impl_))->commit(); }

 private:
  std::unique_ptr<Impl> impl_;
};

/// The file operations of the run. Paths follow the host's own rules (see
/// the real implementation); every operation either succeeds or throws
/// FileFailure, and nothing is retried. No operation waits on another
/// program: nothing is locked, so no holder of a lock can delay a run. A
/// Location or ReadFile is only ever given back to the FileSystem that made
/// it, and none outlives it.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Walks `path` once, as far as the directory that holds its file, and
  /// follows the file's own name where it is a symbolic link. Refusals of
  /// the implementation's trust rules are `accessDenied`, with the
  /// directory or link concerned as FileFailure::subject.
  virtual Location locate(std::string_view path) = 0;
  /// Opens the file at `at` to read it.
  virtual ReadFile open(const Location& at, OpenMode mode) = 0;
  /// Begins to replace the file at `at`: a missing one is created, an
  /// existing one must be a regular file or a character device and
  /// writable by this process.
  virtual PendingReplacement beginReplace(const Location& at) = 0;
  /// Deletes the file at `at`, which `probed` has open, once it has made
  /// sure that the name still leads to that same file, a regular file of
  /// length 0; anything else is refused (accessDenied) and kept.
  virtual void removeProbed(const Location& at, const ReadFile& probed) = 0;
};

}  // namespace kestam
