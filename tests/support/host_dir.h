#pragma once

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
  /// In `base` instead of the temporary directory.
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

/// What a run of the real binary gave.
struct BinaryRun {
  int exitStatus = -1;  ///< the exit status, or 128 + signal number
  std::string output;   ///< all of standard output
  std::string errors;   ///< all of standard error
};

/// Runs the built kestam in `dir` with standard input from /dev/null and
/// standard output and error to files; `asUser` >= 0 runs it as that uid
/// and gid, which needs canSwitchUser(). `hangGuardSeconds` > 0 ends a run
/// that takes longer by SIGALRM (exit status 128 + SIGALRM).
BinaryRun runKestam(const std::string& dir, int asUser = -1, unsigned hangGuardSeconds = 0);

/// A Unix-domain socket bound at `path` for the life of the object: a name
/// in a host that is no file at all. The name stays when it goes.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path);

 private:
  posix::Fd socket_;
};

}  // namespace kestam::testing
