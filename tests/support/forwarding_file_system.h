#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/file_system.h"

namespace kestam::testing {

/// Passes every operation on to another FileSystem as it is. A double that
/// watches or changes a few operations derives from it, overrides only
/// those, and calls ForwardingFileSystem's own to pass them on.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  Location locate(std::string_view path) override { return inner_.locate(path); }
  FileHandle open(const Location& at, OpenMode mode) override { return inner_.open(at, mode); }
  std::int64_t size(FileHandle file) override { return inner_.size(file); }
  std::size_t readAt(FileHandle file, std::uint64_t offset, std::span<std::byte> buffer) override {
    return inner_.readAt(file, offset, buffer);
  }
  void write(FileHandle file, std::span<const std::byte> bytes) override { inner_.write(file, bytes); }
  void close(FileHandle file) override { inner_.close(file); }
  void discard(FileHandle file) noexcept override { inner_.discard(file); }
  bool isReadOnly(FileHandle file) override { return inner_.isReadOnly(file); }
  void lock(FileHandle file) override { inner_.lock(file); }
  void removeProbed(const Location& at, FileHandle probed) override {
    inner_.removeProbed(at, probed);
  }
  DataRegion nextData(FileHandle file, std::uint64_t offset) override {
    return inner_.nextData(file, offset);
  }

 private:
  FileSystem& inner_;
};

}  // namespace kestam::testing
