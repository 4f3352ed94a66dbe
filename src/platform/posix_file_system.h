#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace kestam {

/// The real file system, with the host's DOS path rules on top of POSIX:
/// "\" separates like "/"; a component that does not exist as spelt is
/// matched ignoring ASCII case (the exact spelling wins, then the first in
/// byte order); a drive letter names no drive here ("Path not found"); a
/// wildcard, a control character, or more than 129 bytes once made absolute
/// is a bad name.
class PosixFileSystem final : public FileSystem {
 public:
  FileHandle open(std::string_view path, OpenMode mode) override;
  void createEmpty(std::string_view path) override;
  std::int64_t size(FileHandle file) override;
  std::size_t readAt(FileHandle file, std::uint64_t offset,
                     std::span<std::byte> buffer) override;
  void write(FileHandle file, std::span<const std::byte> bytes) override;
  void close(FileHandle file) override;
  void remove(std::string_view path) override;
};

/// Which kind of operation met an errno: the same errno can mean different
/// things when a file is opened or created and when it is read or written.
enum class FileOperation { openOrCreate, readOrWrite };

/// The one table from operating-system errors to file faults.
FileFault faultForErrno(int error, FileOperation operation);

}  // namespace kestam
