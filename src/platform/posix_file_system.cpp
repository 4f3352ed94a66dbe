// SPDX-License-Identifier: MIT
// What the file layer does with what a walk found: opens a file to read
// it, begins a replacement, deletes the empty menu. And what it hands
// out: a file read (its size, reads, holes, writability and close), a
// directory held, a replacement (see FileReplacement).
#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/errno_faults.h"
#include "platform/posix_io.h"
#include "platform/replace_file.h"

namespace kestam {

namespace {

using posix::Fd;

// The directory a walk led to: one it opened, or the working directory,
// which the walk holds for the whole run and only lends, open for reading
// where it may be read.
class PosixDirectory final : public HeldDirectory::Impl {
 public:
  explicit PosixDirectory(Fd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  PosixDirectory(int borrowed, bool readable, const struct statx& seen)
      : fd_(borrowed), lentReadable_(readable), seen_(&seen) {}
  int fd() const { return fd_; }
  FileReplacement::Directory forReplace() const { return {fd_, lentReadable_, seen_}; }

 private:
  Fd owned_;
  int fd_;
  bool lentReadable_ = false;
  const struct statx* seen_ = nullptr;  // a lent one's, as the walk took it
};

const PosixDirectory& directoryAt(const Location& at) {
  return static_cast<const PosixDirectory&>(at.directory.impl());
}

int directoryOf(const Location& at) { return directoryAt(at).fd(); }

class PosixReadFile final : public ReadFile::Impl {
 public:
  // `opened`: the file's fstat, taken when it was opened.
  PosixReadFile(Fd file, const struct stat& opened)
      : file_(std::move(file)), info_(opened), infoFresh_(true) {}
  int fd() const { return file_.get(); }

  std::int64_t size() override { return info().st_size; }

  std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer) override {
    // Once the file is being read, its size and blocks are taken anew
    // each time they are asked for.
    infoFresh_ = false;
    // The size last seen ends a regular file's read; a size of 0 says
    // nothing (a file of /proc has content all the same).
    const std::uint64_t end = S_ISREG(info_.st_mode) && info_.st_size > 0
                                  ? static_cast<std::uint64_t>(info_.st_size)
                                  : ~std::uint64_t{0};
    return posix_io::readFully(
        [fd = fd()](std::byte* data, std::size_t count, std::uint64_t at) {
          return KESTAM_SYSCALL_ONCE(pread, fd, data, count, static_cast<off_t>(at));
        },
        offset, buffer, end);
  }

  DataRegion nextData(std::uint64_t offset) override;
  Writability writability() override;

  void close() override {
    if (posix::closeOnce(file_.release()) != 0) fail(errno, FileOperation::readOrWrite);
  }

 private:
  // The fstat taken at the open serves every question asked before the
  // first read (the size, the holes, the mode): nothing of this run's has
  // touched the file in between, so a second fstat would only cost a call.
  const struct stat& info() {
    if (!infoFresh_ && KESTAM_SYSCALL(fstat, fd(), &info_) != 0)
      fail(errno, FileOperation::readOrWrite);
    return info_;
  }

  Fd file_;
  struct stat info_;
  bool infoFresh_;
};

Writability PosixReadFile::writability() {
  const int file = fd();
  struct statvfs mount {};
  if (KESTAM_SYSCALL(fstatvfs, file, &mount) != 0) fail(errno, FileOperation::readOrWrite);
  if ((mount.f_flag & ST_RDONLY) != 0) return Writability::readOnlyFileSystem;
  // Root may write it, but the host means it to be kept.
  const struct stat& info = this->info();
  if (trust::readOnlyForEveryone(info.st_mode)) return Writability::readOnlyFile;
  // The kernel's answer for the effective ids, every group and any ACL.
  if (KESTAM_SYSCALL(faccessat, file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
    return Writability::writable;
  if (errno == EROFS) return Writability::readOnlyFileSystem;
  if (errno == EACCES || errno == EPERM) return Writability::readOnlyFile;
  // A kernel or emulator without faccessat2: the permission bits.
  if (errno != EINVAL && errno != ENOSYS) fail(errno, FileOperation::readOrWrite);
  const uid_t user = ::geteuid();
  if (user == 0) return Writability::writable;
  const unsigned bit = info.st_uid == user ? S_IWUSR : isOurGroup(info.st_gid) ? S_IWGRP : S_IWOTH;
  return (info.st_mode & bit) != 0 ? Writability::writable : Writability::readOnlyFile;
}

DataRegion PosixReadFile::nextData(std::uint64_t offset) {
  const int file = fd();
  // Errors that say the call itself is not there for this file.
  const auto cannotSay = [](int error) {
    return error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP || error == ESPIPE;
  };
  constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kLargestOffset) return {offset, offset};
  // A file with a block stored for every byte has no hole to look for.
  struct stat info = this->info();
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_blocks) >= (size + 511) / 512)
    return {offset, std::max(offset, size)};
  const off_t data = KESTAM_SYSCALL(lseek, file, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (cannotSay(errno)) return {offset, DataRegion::kNoEnd};
    // ENXIO: no data at or after the offset, only a hole up to the end,
    // or the offset is at or past the end. The end is taken again: a file
    // cut short since the size above was taken would otherwise give a
    // hole that is no longer there.
    if (errno != ENXIO) fail(errno, FileOperation::readOrWrite);
    if (KESTAM_SYSCALL(fstat, file, &info) != 0) fail(errno, FileOperation::readOrWrite);
    const std::uint64_t end = std::max<std::uint64_t>(offset, std::max<off_t>(info.st_size, 0));
    return {end, end};
  }
  const off_t hole = KESTAM_SYSCALL(lseek, file, data, SEEK_HOLE);
  // Cut short between the two calls, or no answer: what follows is read.
  if (hole < 0) return {static_cast<std::uint64_t>(data), DataRegion::kNoEnd};
  return {static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)};
}

// The bulletin being written: discarded when it goes uncommitted.
class PosixReplacement final : public PendingReplacement::Impl {
 public:
  PosixReplacement(FileReplacement::Directory directory, const std::string& name, unsigned user)
      : replacement_(directory, name, user) {}

  void write(std::span<const std::byte> bytes) override { replacement_.write(bytes); }
  void commit() override { replacement_.commit(); }

 private:
  FileReplacement replacement_;
};

}  // namespace

// The run's ids never change, so the effective user is asked for once.
PosixFileSystem::PosixFileSystem() : PosixFileSystem(User{::geteuid()}) {}
PosixFileSystem::PosixFileSystem(Trust trust) : PosixFileSystem(trust, User{::geteuid()}) {}
PosixFileSystem::PosixFileSystem(User user) : PosixFileSystem(trustOfUser(user.id), user) {}
PosixFileSystem::PosixFileSystem(Trust trust, User user) : walk_(trust, user.id) {}

Location PosixFileSystem::locate(std::string_view path) {
  WalkedPath walked = walk_.locate(path);
  auto directory = walked.directory.valid()
                       ? std::make_unique<PosixDirectory>(std::move(walked.directory))
                       : std::make_unique<PosixDirectory>(walk_.workingDirectory(),
                                                          walk_.workingDirectoryReadable(),
                                                          walk_.workingDirectorySeen());
  return Location{HeldDirectory(std::move(directory)), std::move(walked.name), walked.type};
}

ReadFile PosixFileSystem::open(const Location& at, OpenMode mode) {
  const int directory = directoryOf(at);
  // What the walk saw decides first: a device, FIFO or socket is never
  // opened, as opening one can have effects of its own.
  trust::refuseType(at.found, false);
  // Files that are read stay non-blocking, so that no read can hang (a
  // link to /proc/kmsg, say).
  Fd file(KESTAM_SYSCALL(openat, directory, at.name.c_str(), O_RDONLY | kOpenFlags));
  if (!file.valid()) failOpenAt(directory, at.name, errno);
  struct stat info {};
  if (KESTAM_SYSCALL(fstat, file.get(), &info) != 0) fail(errno, FileOperation::openOrCreate);
  // Changed since the walk: looked at again.
  trust::refuseType(trust::fileTypeOf(info.st_mode), false);
  trust::judgeHardLinks(directory, info, "", walk_.user());
  if (mode == OpenMode::readTrusted && walk_.trust() == Trust::rootOnly)
    trust::judgeSettingsFile(info);
  return ReadFile(std::make_unique<PosixReadFile>(std::move(file), info));
}

PendingReplacement PosixFileSystem::beginReplace(const Location& at) {
  trust::refuseType(at.found, true);
  FileReplacement::Directory directory = directoryAt(at).forReplace();
  if (directory.lent) {
    // Only replacements list the working directory through the walk's own
    // descriptor, each at most once.
    directory.listedBefore = workingDirectoryListed_;
    workingDirectoryListed_ = true;
  }
  return PendingReplacement(std::make_unique<PosixReplacement>(directory, at.name, walk_.user()));
}

void PosixFileSystem::removeProbed(const Location& at, const ReadFile& probed) {
  const int directory = directoryOf(at);
  struct stat opened {};
  struct stat named {};
  if (KESTAM_SYSCALL(fstat, static_cast<const PosixReadFile&>(probed.impl()).fd(), &opened) != 0)
    fail(errno, FileOperation::readOrWrite);
  if (KESTAM_SYSCALL(fstatat, directory, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    fail(errno, FileOperation::openOrCreate);
  if (S_ISDIR(named.st_mode)) fail(EISDIR, FileOperation::openOrCreate);
  if (!S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    trust::refuseFile("no longer the file that was found empty, so it is not deleted");
  if (named.st_size != 0) trust::refuseFile("no longer empty, so it is not deleted");
  if (KESTAM_SYSCALL(unlinkat, directory, at.name.c_str(), 0) != 0)
    fail(errno, FileOperation::openOrCreate);
}

}  // namespace kestam
