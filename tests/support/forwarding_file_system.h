// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/file_system.h"

namespace kestam::testing {

/// Passes every operation on to another FileSystem as it is. A double that
/// watches or changes a few operations derives from it, overrides only
/// those, and calls ForwardingFileSystem's own to pass them on. The
/// operations of a file read or a replacement come to the hooks below,
/// with the inner file system's own file.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  Location locate(std::string_view path) override { return inner_.locate(path); }
  ReadFile open(const Location& at, OpenMode mode) override {
    return ReadFile(std::make_unique<Read>(*this, inner_.open(at, mode)));
  }
  PendingReplacement beginReplace(const Location& at) override {
    return PendingReplacement(std::make_unique<Replacement>(*this, inner_.beginReplace(at)));
  }
  void removeProbed(const Location& at, const ReadFile& probed) override {
    inner_.removeProbed(at, static_cast<const Read&>(probed.impl()).inner);
  }

  // The hooks.
  virtual std::int64_t size(ReadFile& file) { return file.size(); }
  virtual std::size_t readAt(ReadFile& file, std::uint64_t offset, std::span<std::byte> buffer) {
    return file.readAt(offset, buffer);
  }
  virtual DataRegion nextData(ReadFile& file, std::uint64_t offset) {
    return file.nextData(offset);
  }
  virtual Writability writability(ReadFile& file) { return file.writability(); }
  virtual void write(PendingReplacement& pending, std::span<const std::byte> bytes) {
    pending.write(bytes);
  }

 private:
  struct Read final : ReadFile::Impl {
    Read(ForwardingFileSystem& outer, ReadFile file) : outer(outer), inner(std::move(file)) {}
    std::int64_t size() override { return outer.size(inner); }
    std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer) override {
      return outer.readAt(inner, offset, buffer);
    }
    DataRegion nextData(std::uint64_t offset) override { return outer.nextData(inner, offset); }
    Writability writability() override { return outer.writability(inner); }
    void close() override { inner.close(); }
    ForwardingFileSystem& outer;
    ReadFile inner;
  };
  struct Replacement final : PendingReplacement::Impl {
    Replacement(ForwardingFileSystem& outer, PendingReplacement pending)
        : outer(outer), inner(std::move(pending)) {}
    void write(std::span<const std::byte> bytes) override { outer.write(inner, bytes); }
    void commit() override { inner.commit(); }
    ForwardingFileSystem& outer;
    PendingReplacement inner;
  };

  FileSystem& inner_;
};

}  // namespace kestam::testing
