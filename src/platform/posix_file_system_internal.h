#pragma once

// The pure and the testable parts of the real file system, for its own
// source and its tests.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix_fd.h"

namespace kestam {

/// Which kind of operation met an errno: the same errno can mean different
/// things when a file is opened or created and when it is read or written.
/// Every operation by path (open, create, delete) is `openOrCreate`; every
/// operation on an open file (size, read, write, close) is `readOrWrite`.
enum class FileOperation { openOrCreate, readOrWrite };

/// The one table from operating-system errors to file faults. A `notFound`
/// becomes `pathNotFound` when `directoryExists` is false, that is, when
/// the directory the name was looked up in is missing too. An errno the
/// table does not know is a `deviceError`.
FileFault faultForErrno(int error, FileOperation operation,
                        bool directoryExists = true);

/// Throws the FileFailure for `error`: its fault by faultForErrno and the
/// system's text for it as the reason.
[[noreturn]] void throwFailure(int error, FileOperation operation, bool directoryExists = true);

/// The loops around the system's read and write calls, apart so that short
/// transfers and interruptions can be tested; inlined, they cost nothing.
namespace posix_io {

/// Calls `read(data, count, offset)`, which behaves as pread, until
/// `buffer` is full or a call returns 0 (the end of the file); EINTR is
/// retried, any other error throws FileFailure. Returns the bytes read.
template <typename Read>
std::size_t readFully(Read&& read, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto n = posix::retryOnInterrupt(
        [&] { return read(buffer.data() + done, buffer.size() - done, offset + done); });
    if (n < 0) throwFailure(errno, FileOperation::readOrWrite);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

/// Calls `write(data, count)`, which behaves as write, until all of
/// `bytes` is written; EINTR is retried, any other error throws
/// FileFailure, and a call that takes nothing is a full disk.
template <typename Write>
void writeFully(Write&& write, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n =
        posix::retryOnInterrupt([&] { return write(bytes.data() + done, bytes.size() - done); });
    if (n < 0) throwFailure(errno, FileOperation::readOrWrite);
    if (n == 0) throwFailure(ENOSPC, FileOperation::readOrWrite);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace posix_io

/// The pure parts of the DOS path rules.
namespace dos_path {

/// True for "/" and "\".
constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }

/// What is wrong with the characters or the drive of `path`, if anything:
/// a wildcard ("*", "?") or a control character (bytes 0 to 31 and 127)
/// is `badName`; a leading drive letter and colon is `pathNotFound`, as
/// there are no drives here. The characters are checked first.
std::optional<FileFault> characterFault(std::string_view path);

/// A path taken apart at its separators.
struct Split {
  bool absolute = false;  ///< it begins with a separator
  /// The names between separators; empty ones are dropped except the last,
  /// which is empty when the path is empty or ends with a separator (it
  /// then names a directory, not a file).
  std::vector<std::string_view> components;
};
Split split(std::string_view path);

/// True when `a` and `b` are the same ignoring ASCII letter case.
bool equalIgnoringCase(std::string_view a, std::string_view b);

/// Which of a directory's `entries` the name `wanted` means: `wanted`
/// itself when present, otherwise the first in byte order of those equal
/// to it ignoring ASCII case, otherwise none.
std::optional<std::string> chooseSpelling(std::string_view wanted,
                                          const std::vector<std::string>& entries);

}  // namespace dos_path
}  // namespace kestam
