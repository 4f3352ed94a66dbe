// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/file_system.h"
#include "platform/path_walk.h"
#include "platform/trust_rules.h"

namespace kestam {

/// The real file system, with the host's path rules on top of POSIX:
/// "\" separates like "/"; a component that does not exist as spelt is
/// matched ignoring ASCII case (the exact spelling wins, then the least in
/// byte order); a drive letter names no drive here ("Path not found"); a
/// wildcard, a control character, or more than 129 bytes as given is a bad
/// name. A file created new keeps the spelling given.
///
/// - Paths are walked once each (PathWalk); everything later done to a
///   file uses the directory descriptor and the name the walk found. A
///   Location in the working directory borrows the walk's own descriptor
///   of it, which stays open for the rest of the run.
/// - Special files: a file's type as its walk saw it decides before it is
///   opened, and it is looked at again once opened without blocking. One
///   opened for reading must be a regular file and stays non-blocking; one
///   to be replaced a regular file or a character device. Anything else is
///   refused (accessDenied) and never opened.
/// - Under Trust::rootOnly, a readTrusted file must belong to root and be
///   writable by nobody else (trust_rules.h).
/// - Replacing: see FileReplacement.
///
/// Files are file descriptors, opened close-on-exec, never as a
/// controlling terminal; reads and writes do no path work.
class PosixFileSystem final : public FileSystem {
 public:
  /// A run's: the effective user is taken once, here, and decides the
  /// trust; the working directory is held from here on.
  PosixFileSystem();
  /// The same with the trust given.
  explicit PosixFileSystem(Trust trust);

  Location locate(std::string_view path) override;
  /// The file's writability comes from the read-only mount flag and
  /// faccessat(AT_EACCESS), which weighs the effective user, every group,
  /// ACLs and the immutable flag. A regular file with a block stored for
  /// every byte is all data by its fstat; for any other, lseek's SEEK_DATA
  /// and SEEK_HOLE say where data lies. They move the file's position,
  /// which reads do not use.
  ReadFile open(const Location& at, OpenMode mode) override;
  PendingReplacement beginReplace(const Location& at) override;
  void removeProbed(const Location& at, const ReadFile& probed) override;

 private:
  struct User {
    unsigned id;
  };
  explicit PosixFileSystem(User user);
  PosixFileSystem(Trust trust, User user);

  PathWalk walk_;
  bool workingDirectoryListed_ = false;
};

}  // namespace kestam
