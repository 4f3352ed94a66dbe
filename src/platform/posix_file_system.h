#pragma once

#include <cerrno>
#include <chrono>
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

/// Whom the file layer trusts with the files a run touches.
enum class Trust : std::uint8_t {
  /// The kernel's permission checks decide, as for any program.
  kernel,
  /// A privileged run's rule: nothing that another user could have
  /// redirected or planted is opened, created, read, written or deleted.
  rootOnly,
};

/// `rootOnly` when the effective user is root, `kernel` otherwise.
Trust trustOfThisProcess();

/// The real file system, with the host's DOS path rules on top of POSIX:
/// "\" separates like "/"; a component that does not exist as spelt is
/// matched ignoring ASCII case (the exact spelling wins, then the first in
/// byte order); a drive letter names no drive here ("Path not found"); a
/// wildcard, a control character, or more than 129 bytes as given is a bad
/// name. A file created new keeps the spelling given.
///
/// Every operation by path opens the directory the file lies in and works
/// relative to that descriptor, on what was actually opened: the checks
/// below are made with fstat on descriptors, never with a stat by path
/// before an open (names are looked at by path only to find their
/// spelling).
///
/// - Special files: files are opened without blocking and then looked at.
///   One opened for reading (readOnly, readTrusted) must be a regular file;
///   one opened to be replaced, a regular file or a character device (so
///   /dev/null and /dev/full work). Anything else, a directory, FIFO,
///   socket or block device, is refused at once (accessDenied), and remove
///   deletes nothing but a regular file or a symbolic link.
/// - Trust::rootOnly refuses (accessDenied, with the rule as the reason):
///   a file in a directory that a user other than root owns, that others
///   may write (sticky or not), or that a group other than root's may
///   write; a symbolic link that root does not own (one root owns is
///   followed, hop by hop, under the same rules, at most 40 hops); a
///   readTrusted file that root does not own or that group or others may
///   write. Under Trust::kernel the kernel alone decides, and follows links
///   by its own rules.
/// - Locks: lock() and every replace open take flock(LOCK_EX), polled for
///   up to `lockWait`; a wait in vain is lockBusy.
///
/// Handles are file descriptors, opened close-on-exec, never as a
/// controlling terminal; reads and writes do no path work.
class PosixFileSystem final : public FileSystem {
 public:
  /// `lockWait`: how long a lock waits for another holder. `trust` is
  /// decided once, here.
  explicit PosixFileSystem(std::chrono::milliseconds lockWait = std::chrono::seconds(30),
                           Trust trust = trustOfThisProcess())
      : lockWait_(lockWait), trust_(trust) {}

  FileHandle open(std::string_view path, OpenMode mode) override;
  void createEmpty(std::string_view path) override;
  std::int64_t size(FileHandle file) override;
  std::size_t readAt(FileHandle file, std::uint64_t offset,
                     std::span<std::byte> buffer) override;
  void write(FileHandle file, std::span<const std::byte> bytes) override;
  void close(FileHandle file) override;
  void remove(std::string_view path) override;
  /// By the permission bits for the effective user and groups (root may
  /// write any), and the read-only mount flag.
  bool isReadOnly(FileHandle file) override;
  void lock(FileHandle file) override;
  /// By lseek's SEEK_DATA and SEEK_HOLE. A file system that knows no holes
  /// reports the whole file as data; one that does not have the calls
  /// cannot say. Moves the file's position, which reads do not use.
  DataRegion nextData(FileHandle file, std::uint64_t offset) override;

 private:
  std::chrono::milliseconds lockWait_;
  Trust trust_;
};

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

/// The longest path, in bytes as given, that the rules accept.
inline constexpr std::size_t kMaxPathBytes = kLongestPath;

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
