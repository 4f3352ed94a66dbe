// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix_fd.h"
#include "platform/trust_rules.h"

namespace kestam {

/// Where a walk led: the directory that holds the file, held open, and the
/// file's name as spelt there. The file itself may be missing.
struct WalkedPath {
  /// Not held when the walk ended in the working directory, which the walk
  /// holds for good (PathWalk::workingDirectory).
  posix::Fd directory;
  std::string name;
  /// The file's type by the walk's fstat of it, so that what may not be
  /// opened is refused before it is.
  FileType type = FileType::unseen;
};

/// Walks the host's paths one directory at a time, from "/" or from the
/// working directory held since construction, never by a path string:
/// each component is opened relative to the last with O_PATH | O_NOFOLLOW
/// (directories with O_DIRECTORY too, so that an automount is triggered)
/// and looked at with fstat; symbolic links are followed by the walk
/// itself (at most 40), by the rule for every run (trust::whyNotFollowed),
/// and ".." is a component like any other. The host's spelling rules apply
/// at each step, through that directory's own listing, read as a stream.
/// Under Trust::rootOnly every step is held to root's rules (see
/// trust_rules.h), and the working directory's own path, however long, is
/// walked by them before the first relative path and must lead to the
/// directory held.
class PathWalk {
 public:
  /// `user`: the effective user, taken once for the run.
  PathWalk(Trust trust, unsigned user);

  /// Walks `path` as far as the directory that holds its file, and follows
  /// the file's own name where it is a symbolic link. Throws FileFailure;
  /// a refusal by root's rules is accessDenied, with the directory or link
  /// as its subject.
  WalkedPath locate(std::string_view path);

  Trust trust() const { return trust_; }
  /// The effective user.
  unsigned user() const { return user_; }
  /// The working directory, held from construction until the walk goes.
  int workingDirectory() const { return cwd_.get(); }
  /// Whether it is held open for reading (O_RDONLY), not only as a place
  /// (O_PATH), which is all a directory the run may not read allows.
  bool workingDirectoryReadable() const { return cwdReadable_; }
  /// Its statx, taken once at construction.
  const struct statx& workingDirectorySeen() const { return cwdSeen_; }

 private:
  /// Whether a directory of that device and inode is the one held.
  bool isWorkingDirectory(dev_t device, ino_t inode) const;
  /// Checks the working directory under rootOnly, the first time only.
  void checkWorkingDirectory();

  Trust trust_;
  unsigned user_;  // the effective user, who follows the links
  posix::Fd cwd_;
  bool cwdReadable_ = false;
  struct statx cwdSeen_ {};  // taken once
  int cwdError_ = 0;
  bool cwdChecked_ = false;
  /// Whether anyone may write the working directory (sticky), which then
  /// only leads to entries root owns.
  bool cwdShared_ = false;
  /// Its path, as refusals name what lies below it; empty until checked.
  std::string cwdShown_;
};

/// How every file a walk found is opened, whatever for: without waiting (a
/// FIFO or a device could), without following a link the walk did not,
/// closed on exec, and never as the controlling terminal.
inline constexpr int kOpenFlags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

/// Throws the failure of an open of `name` in `directory` (a walk's) that
/// met `error`, telling apart what the walk could not have seen: a link
/// that has appeared since, a FIFO or socket; and, `writing`, a file that
/// is read-only for everyone.
[[noreturn]] void failOpenAt(int directory, const std::string& name, int error,
                             bool writing = false);

}  // namespace kestam
