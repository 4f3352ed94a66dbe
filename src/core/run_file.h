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

/// An open file of one phase, which knows the path it was opened by. Each
/// operation names the place of the run it serves, and raises the RunError
/// that the failure table gives there. A file still open when it goes is
/// discarded (see FileHandle), since a RunError is on its way.
class RunFile {
 public:
  RunFile(RunFile&&) noexcept = default;
  RunFile& operator=(RunFile&&) = delete;

  std::int64_t size(Place place);
  std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer, Place place);
  /// See FileSystem::nextData.
  DataRegion nextData(std::uint64_t offset, Place place);
  void write(std::span<const std::byte> bytes, Place place);
  /// See FileSystem::writability.
  Writability writability(Place place);
  /// Closes the file; a failure is reported, and the file is closed anyway.
  void close(Place place);

  const std::string& path() const { return path_; }

 private:
  friend class RunPath;
  RunFile(FileSystem& files, FileHandle handle, std::string path)
      : files_(&files), handle_(std::move(handle)), path_(std::move(path)) {}

  FileSystem* files_;
  FileHandle handle_;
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
