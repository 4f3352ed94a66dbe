#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

/// True when the kernel started this process set-user-ID or set-group-ID
/// (or with file capabilities): its environment and its caller's files
/// then belong to someone it must not act for.
bool startedWithPrivilege();

/// The real file system, with the host's DOS path rules on top of POSIX:
/// "\" separates like "/"; a component that does not exist as spelt is
/// matched ignoring ASCII case (the exact spelling wins, then the first in
/// byte order); a drive letter names no drive here ("Path not found"); a
/// wildcard, a control character, or more than 129 bytes as given is a bad
/// name. A file created new keeps the spelling given.
///
/// - One walk per path: locate() opens "/" (absolute) or the working
///   directory held since construction (relative), then each component in
///   turn relative to the last with O_PATH | O_NOFOLLOW, looks at what it
///   opened with fstat, and follows symbolic links itself (at most 40).
///   ".." is a component like any other. Later operations on the file use
///   the directory descriptor and the name it found, never the path.
/// - Special files: files are opened without blocking and then looked at.
///   One opened for reading (readOnly, readTrusted) must be a regular file
///   and stays non-blocking; one opened to be replaced, a regular file or
///   a character device (so /dev/null and /dev/full work). Anything else, a
///   directory, FIFO, socket or block device, is refused (accessDenied).
/// - Trust::rootOnly, at every step of a walk: a directory is passed
///   through only when root owns it and no user other than root may write
///   it, by its mode (a group other than 0) or by an access ACL; a sticky
///   directory that anyone may write (/tmp) only towards an entry root
///   owns. The directory that holds the file must be trusted outright. A
///   symbolic link is followed only when root owns it. The working
///   directory's own path (getcwd) is walked by the same rule before the
///   first relative path, and must lead to the directory held. A
///   readTrusted file must belong to root and be writable by nobody else.
///   Refusals are accessDenied, with the rule as the reason and the
///   directory or link as the subject. Under Trust::kernel the kernel's
///   permission checks alone decide.
/// - Replacing: a regular file is replaced by a new one made in its
///   directory (O_TMPFILE where the file system has it, otherwise a unique
///   name with O_EXCL), given the old file's mode, owner and group, and
///   renamed over it at close(); the catchable signals are held from the
///   moment the new file has a name until the rename, so that no file is
///   left behind. A character device, a file with several hard links or
///   with an access ACL, a file in a directory where this process may not
///   create one, and a file whose owner or group a new file could not be
///   given are written in place instead, and cut to length at close(). An existing file is
///   first opened for writing, without being cut, so that the kernel says
///   whether it may be written at all.
/// - Locks: lock() takes flock(LOCK_EX), polled for up to `lockWait`; a
///   wait in vain is lockBusy.
///
/// Handles are file descriptors, opened close-on-exec, never as a
/// controlling terminal; reads and writes do no path work.
class PosixFileSystem final : public FileSystem {
 public:
  /// `lockWait`: how long a lock waits for another holder. `trust` is
  /// decided once, here, and the working directory is held from here on.
  explicit PosixFileSystem(std::chrono::milliseconds lockWait = std::chrono::seconds(30),
                           Trust trust = trustOfThisProcess());

  Location locate(std::string_view path) override;
  FileHandle open(const Location& at, OpenMode mode) override;
  std::int64_t size(FileHandle file) override;
  std::size_t readAt(FileHandle file, std::uint64_t offset,
                     std::span<std::byte> buffer) override;
  void write(FileHandle file, std::span<const std::byte> bytes) override;
  void close(FileHandle file) override;
  void discard(FileHandle file) noexcept override;
  /// By the read-only mount flag and faccessat(AT_EACCESS), which weighs
  /// the effective user, every group, ACLs and the immutable flag.
  bool isReadOnly(FileHandle file) override;
  void lock(FileHandle file) override;
  void removeProbed(const Location& at, FileHandle probed) override;
  /// By lseek's SEEK_DATA and SEEK_HOLE. A file system that knows no holes
  /// reports the whole file as data; one that does not have the calls
  /// cannot say. Moves the file's position, which reads do not use.
  DataRegion nextData(FileHandle file, std::uint64_t offset) override;

 private:
  /// The working directory, checked under rootOnly the first time.
  posix::Fd workingDirectory();

  class HeldSignals;
  /// A file written to replace another, until it takes its place.
  struct Replacement {
    Replacement();
    Replacement(Replacement&&) noexcept;
    Replacement& operator=(Replacement&&) noexcept;
    ~Replacement();

    posix::Fd directory;     // where it goes
    std::string target;      // the name it replaces
    std::string temporary;   // its own name there, once it has one
    std::unique_ptr<HeldSignals> held;
  };
  FileHandle openReplacement(const Location& at);
  void putInPlace(posix::Fd file, Replacement replacement);

  std::map<int, Replacement> replacements_;

  std::chrono::milliseconds lockWait_;
  Trust trust_;
  posix::Fd cwd_;
  int cwdError_ = 0;
  bool cwdChecked_ = false;
  /// Whether anyone may write the working directory (sticky), which then
  /// only leads to entries root owns.
  bool cwdShared_ = false;
  /// Its path, as refusals name what lies below it; empty until checked.
  std::string cwdShown_;
};

}  // namespace kestam
