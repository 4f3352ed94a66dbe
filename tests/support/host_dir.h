// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix_fd.h"
#include "spawn.h"

namespace kestam::testing {

/// A fresh temporary directory, removed with everything in it at the end.
/// It is the creator's and only the creator may write it (mode 0755), so
/// that a run as root trusts it.
class HostDir {
 public:
  HostDir();
  /// In `base` instead of the temporary directory (empty: in the
  /// temporary directory).
  explicit HostDir(const std::string& base);
  ~HostDir();
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  /// Makes `user` (and the group of the same number) the directory's
  /// owner, for runs as that user that write in it.
  void giveTo(int user) const;

 private:
  std::string path_;
};

/// Makes `dir` the working directory for the life of the object, then
/// goes back. A member declared before a PosixFileSystem, which holds the
/// working directory it was made in.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

/// Every name below a directory, with its owner, group, mode and
/// modification time, and the bytes of a file or the target of a link:
/// two equal snapshots show that nothing changed, appeared or went.
/// `except`, when given, is left out with all below it.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::string& dir, const std::string& except = {});

/// Has kNobody run `make(path)` in a child. `path`'s directory, if root's,
/// is opened to everyone meanwhile and then put back.
void plantAsNobody(const std::string& path, const std::function<bool(const char*)>& make);
/// A symbolic link at `path` to `to`, made and owned by kNobody.
void linkAsNobody(const std::string& path, const std::string& to);
/// A file at `path` holding `bytes`, made and owned by kNobody.
void fileAsNobody(const std::string& path, const std::string& bytes, mode_t mode = 0644);

/// Whether this file system records reads in access times (it is not
/// mounted noatime), so that markUnread and readSinceMarked can tell.
bool accessTimesShowReads();
/// Sets the access time of `dir` and of everything below it to 0, before
/// any modification time, so that the next read of any of them moves it
/// (relatime too).
void markUnread(const std::string& dir);
/// The names, `dir` among them, read or listed since markUnread.
std::vector<std::string> readSinceMarked(const std::string& dir);

/// Whether the file system that holds `dir` tells holes apart (SEEK_HOLE).
bool holesKnownIn(const std::string& dir);
/// Writes `bytes` at `offset` into `path`, which is made (mode 0644) when
/// missing; what lies before the offset and was never written is a hole.
void writeAt(const std::string& path, off_t offset, const std::string& bytes);
/// The extended attribute `name` of `path` itself (not of a link's
/// target), or nothing if it has none.
std::optional<std::string> attributeOf(const std::string& path, const char* name);

/// A file in the temporary directory for a child's output, already
/// unlinked, so that nothing of it is left however the test ends.
posix::Fd unlinkedTemporaryFile();
/// All that `fd` holds, read from its start whatever its offset.
std::string readFromStart(int fd);

/// What a run of the real binary gave.
struct BinaryRun {
  int exitStatus = -1;  ///< the exit status, or 128 + signal number
  std::string output;   ///< all of standard output
  std::string errors;   ///< all of standard error
};

/// Runs the built kestam (or `binary`) in `dir` with standard input from
/// /dev/null and standard output and error to files; `asUser` >= 0 runs it
/// as that uid and gid, which needs canSwitchUser(). A run that has not
/// ended after `hangGuard` is killed and gives exit status kHung.
BinaryRun runKestam(const std::string& dir, int asUser = -1, const char* binary = nullptr,
                    std::chrono::seconds hangGuard = std::chrono::minutes(2));

/// A Unix-domain socket bound at `path` for the life of the object: a name
/// in a host that is no file at all. The name stays when it goes.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path);

 private:
  posix::Fd socket_;
};

}  // namespace kestam::testing
