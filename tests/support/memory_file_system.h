// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"

namespace kestam::testing {

/// The file operations, as the double counts and logs them.
/// `release` is a Location's directory let go; `discard` a file read that
/// goes unclosed, or a replacement that goes uncommitted.
enum class FileOp {
  locate,
  open,
  size,
  readAt,
  write,
  close,
  writability,
  remove,
  release,
  discard,
  nextData,
  replace,  ///< beginReplace
  commit,
};

/// The name of a fault as the code spells it, for test output and the
/// double's reasons.
std::string_view faultName(FileFault fault);

/// An in-memory FileSystem for tests. Paths are taken as spelt; the part up
/// to the last "/" or "\" must be a directory added with addDirectory (the
/// empty prefix, the current directory, always exists), or locate fails
/// with pathNotFound. A Location's directory counts in no open-file
/// figure; letting it go is logged as a `release` of the directory's path.
/// It logs every call, tracks the open files, and fails a chosen call with
/// a chosen fault. `readTrusted` reads like `readOnly` (there is no owner
/// here); a replacement gathers what is written and puts it in the file's
/// place at commit, and not at all on a failed commit or a discard. A
/// discard is logged but never fails.
class MemoryFileSystem final : public FileSystem {
 public:
  struct Call {
    FileOp op;
    std::string path;  // for handle operations, the path the file was opened by
  };

  MemoryFileSystem();

  // Setting up.
  void addDirectory(std::string path);
  void addFile(std::string path, std::string bytes, bool readOnly = false);
  void setReadOnly(const std::string& path, bool readOnly);
  void removeFile(const std::string& path) { files_.erase(path); }

  // Sparse files: `size` bytes, of which only the `extents` (offset to
  // bytes) are stored; every other byte lies in a hole and reads as 0.
  // nextData tells them apart as SEEK_DATA and SEEK_HOLE do, extents that
  // touch as one. contents() and bytesOf() do not serve them.
  void addSparseFile(std::string path, std::uint64_t size,
                     std::map<std::uint64_t, std::string> extents);
  /// Whether nextData can tell data from holes in `path`; when not, it
  /// says it cannot, as on a file system without SEEK_DATA.
  void setHolesKnown(const std::string& path, bool known);
  /// Cuts `path` to `size` bytes, or lengthens it: a sparse file by a
  /// hole, another by zero bytes.
  void resize(const std::string& path, std::uint64_t size);

  // Looking.
  bool exists(const std::string& path) const;
  /// The bytes of a file; fails the test (throws) if it does not exist.
  const std::string& contents(const std::string& path) const;
  const std::vector<Call>& calls() const { return calls_; }
  std::size_t callCount() const { return calls_.size(); }
  std::size_t openCount() const { return open_.size(); }
  /// Locations whose directory has not been closed.
  std::size_t locatedCount() const { return located_.size(); }
  std::size_t mostOpenAtOnce() const { return mostOpen_; }

  // Faults. A failed call is logged and counted like any other; it changes
  // nothing, except that a failed close or commit still ends the file.
  /// Fails the n-th call from now on (1 is the next call), of any kind.
  void failCall(std::size_t n, FileFault fault);
  /// Fails the n-th call of kind `op` from now on. A failed write stores
  /// the first `storedBytes` of its bytes before it fails, as a disk that
  /// fills up in the middle of a write does.
  void failOp(FileOp op, FileFault fault, std::size_t n = 1, std::size_t storedBytes = 0);
  /// Fails the next call of kind `op` on `path`, whenever it comes.
  void failOn(FileOp op, std::string path, FileFault fault);
  /// Runs after each successful size() call, to change files behind the
  /// reader's back (a host that truncates the user file, say).
  std::function<void(MemoryFileSystem&)> afterSize;

  Location locate(std::string_view path) override;
  ReadFile open(const Location& at, OpenMode mode) override;
  PendingReplacement beginReplace(const Location& at) override;
  void removeProbed(const Location& at, const ReadFile& probed) override;

  /// The file bytes as given, for tests that set files up in place.
  std::string& bytesOf(const std::string& path);

 private:
  struct File {
    std::string bytes;
    bool readOnly = false;
    // A sparse file's stored data by offset, and its size; `bytes` is
    // unused then.
    std::optional<std::map<std::uint64_t, std::string>> extents;
    std::uint64_t sparseSize = 0;
    bool holesKnown = true;

    std::uint64_t size() const { return extents ? sparseSize : bytes.size(); }
  };
  struct Handle {
    std::string path;
    bool replacing = false;
    std::uint64_t position = 0;
    std::string replacement;  // what a replacement has written so far
  };
  class Directory;
  class Read;
  class Replacement;

  struct Planned {
    std::size_t n;
    FileFault fault;
    std::size_t storedBytes;
  };

  /// Logs the call and throws the fault planned for it; for a write that
  /// is to store some bytes first, gives that plan back instead.
  std::optional<Planned> enter(FileOp op, std::string path);
  std::string pathAt(const Location& at) const;
  Handle& handle(int file);
  int opened(std::string path, bool replacing);
  /// A file read or a replacement that goes without its close or commit.
  void discard(int file) noexcept;

  // What the handles do.
  std::int64_t size(int file);
  std::size_t readAt(int file, std::uint64_t offset, std::span<std::byte> buffer);
  DataRegion nextData(int file, std::uint64_t offset);
  Writability writability(int file);
  void close(int file);
  void write(int file, std::span<const std::byte> bytes);
  void commit(int file);
  void release(int directory) noexcept;

  std::map<std::string, File> files_;
  std::set<std::string> directories_;
  std::map<int, Handle> open_;
  std::map<int, std::string> located_;  // directory handle: the path up to the name
  int nextHandle_ = 3;
  std::size_t mostOpen_ = 0;
  std::vector<Call> calls_;
  std::optional<std::pair<std::size_t, FileFault>> failCall_;
  std::map<FileOp, Planned> failOp_;
  std::map<std::pair<FileOp, std::string>, FileFault> failOn_;
};

}  // namespace kestam::testing
