// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "core/file_system.h"

namespace kestam::testing {

/// Passes every operation on to another FileSystem as it is. A double that
/// watches or changes a few operations derives from it, overrides only
/// those, and calls ForwardingFileSystem's own to pass them on.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  Location locate(std::string_view path) override { return inner_.locate(path); }
  FileHandle open(const Location& at, OpenMode mode) override { return inner_.open(at, mode); }
  std::int64_t size(const FileHandle& file) override { return inner_.size(file); }
  std::size_t readAt(const FileHandle& file, std::uint64_t offset,
                     std::span<std::byte> buffer) override {
    return inner_.readAt(file, offset, buffer);
  }
  void write(const FileHandle& file, std::span<const std::byte> bytes) override {
    inner_.write(file, bytes);
  }
  void close(FileHandle file) override { inner_.close(std::move(file)); }
  Writability writability(const FileHandle& file) override { return inner_.writability(file); }
  void removeProbed(const Location& at, const FileHandle& probed) override {
    inner_.removeProbed(at, probed);
  }
  DataRegion nextData(const FileHandle& file, std::uint64_t offset) override {
    return inner_.nextData(file, offset);
  }

 private:
  // Every handle is the inner file system's, and goes back to it.
  void discard(int) noexcept override {}

  FileSystem& inner_;
};

}  // namespace kestam::testing
