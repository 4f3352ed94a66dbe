// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/run_error.h"

namespace kestam {

/// Raises the RunError that the failure table gives for `failure` at
/// `place`, with "path: reason" as its detail (the directory or link the
/// failure names, when it names one, in place of the path).
[[noreturn]] void raiseFileFailure(const FileFailure& failure, std::string_view path, Place place);

/// A file of one phase opened for reading, which knows the path it was
/// opened by. Each operation names the place of the run it serves, and
/// raises the RunError that the failure table gives there. A file still
/// open when it goes is closed without a word, since a RunError is on its
/// way.
class RunFile {
 public:
  RunFile(RunFile&&) noexcept = default;
  RunFile& operator=(RunFile&&) = delete;

  std::int64_t size(Place place);
  std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer, Place place);
  /// See ReadFile::nextData.
  DataRegion nextData(std::uint64_t offset, Place place);
  /// See ReadFile::writability.
  Writability writability(Place place);
  /// Closes the file; a failure is reported, and the file is closed anyway.
  void close(Place place);

  const std::string& path() const { return path_; }

 private:
  friend class RunPath;
  RunFile(ReadFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  ReadFile file_;
  std::string path_;
};

/// A phase's replacement of a file (see PendingReplacement), which knows
/// the path it replaces. Each operation raises the RunError that the
/// failure table gives at its place.
class RunReplacement {
 public:
  RunReplacement(RunReplacement&&) noexcept = default;
  RunReplacement& operator=(RunReplacement&&) = delete;

  void write(std::span<const std::byte> bytes, Place place);
  /// Puts the new file in place: the one step after which the old file
  /// is gone. A failure is reported, and the old file stays.
  void commit(Place place);

 private:
  friend class RunPath;
  RunReplacement(PendingReplacement pending, std::string path)
      : pending_(std::move(pending)), path_(std::move(path)) {}

  PendingReplacement pending_;
  std::string path_;
};

/// A host file's path, walked once: where the walk led, or the failure it
/// met, which the phase that uses the file raises in its turn. Everything
/// the phase does to the file goes through what the walk found.
class RunPath {
 public:
  /// Walks `path`. A refusal of access raises at once, as met at `walk`,
  /// so that a run that must not touch the host's files stops before it
  /// has touched any; every other failure is kept for the phase.
  static RunPath locate(FileSystem& files, std::string path, Place walk);

  RunPath(RunPath&&) noexcept = default;
  RunPath& operator=(RunPath&&) = delete;

  const std::string& path() const { return path_; }

  /// Opens the file, raising the walk's failure (at the walk's place) or
  /// the open's (at `place`).
  RunFile open(OpenMode mode, Place place);
  /// As open, but where the failure table's cell at `place` is absent, a
  /// file that is not there gives none.
  std::optional<RunFile> openIfPresent(OpenMode mode, Place place);
  /// Begins to replace the file (see FileSystem::beginReplace), raising
  /// the walk's failure or the replacement's (at `place`).
  RunReplacement beginReplace(Place place);
  /// Deletes the file that `probe`, opened here and still open, found
  /// empty; see FileSystem::removeProbed. Where the failure table's cell
  /// at `place` is absent, a file already gone counts as deleted.
  void removeProbed(RunFile& probe, Place place);

 private:
  RunPath(FileSystem& files, std::string path, Place walk)
      : files_(&files), path_(std::move(path)), walk_(walk) {}
  /// Raises the walk's failure, if it met one.
  void raiseWalkFailure() const;

  FileSystem* files_;
  std::string path_;
  Place walk_;
  std::optional<Location> location_;
  std::optional<FileFailure> failure_;
};

}  // namespace kestam
