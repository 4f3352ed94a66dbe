#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestam {

namespace {

struct FaultRow {
  int error;
  FileFault openOrCreate;
  FileFault readOrWrite;
};

using enum FileFault;

// Rows that only a path operation can meet say deviceError on the other
// side: should a handle operation ever report them, nothing better is known.
constexpr FaultRow kFaultTable[] = {
    // The name is not in its directory; pathNotFound when that is missing too.
    {ENOENT, notFound, deviceError},
    // A name used as a directory is a file: the directory does not exist.
    {ENOTDIR, pathNotFound, deviceError},
    // Too many symbolic links: the path leads to no directory we can reach.
    {ELOOP, pathNotFound, deviceError},
    // A name the system cannot hold is no valid file name.
    {ENAMETOOLONG, badName, badName},
    // Permission bits or an ACL refuse the access.
    {EACCES, accessDenied, accessDenied},
    // An immutable or append-only file, or a sealed one: a refusal of rights.
    {EPERM, accessDenied, accessDenied},
    // DOS refuses to open a directory as a file with a denial of access.
    {EISDIR, accessDenied, accessDenied},
    // Creating a file that is already there is refused like DOS's create-new.
    {EEXIST, accessDenied, deviceError},
    // The file system is mounted read-only: a write-protected disk.
    {EROFS, writeProtected, writeProtected},
    // Another user of the file or device holds it.
    {EBUSY, sharingViolation, sharingViolation},
    // A running program's image cannot be written: it is in use.
    {ETXTBSY, sharingViolation, sharingViolation},
    // A mandatory lock or a lease of another process stands in the way.
    {EAGAIN, sharingViolation, sharingViolation},
    // This process has no descriptor left.
    {EMFILE, noHandle, noHandle},
    // The system's open-file table is full.
    {ENFILE, noHandle, noHandle},
    // No room: for a new directory entry or inode when creating, for the data
    // when writing.
    {ENOSPC, noDirectoryEntry, diskFull},
    // The quota is spent, which the program sees as the same lack of room.
    {EDQUOT, noDirectoryEntry, diskFull},
    // The file has reached the largest size allowed: no room for more data.
    {EFBIG, deviceError, diskFull},
    // A handle used for what it was not opened for, as a write to a file
    // opened for reading: DOS refuses such access.
    {EBADF, deviceError, accessDenied},
    // The device reported a failure of its own.
    {EIO, deviceError, deviceError},
    // A device file whose device is not there, or a socket, which is no file.
    {ENXIO, unknownUnit, unknownUnit},
    // A device file of a kind this system has no driver for.
    {ENODEV, unknownUnit, unknownUnit},
#ifdef ENOMEDIUM
    // A removable drive with no medium in it.
    {ENOMEDIUM, notReady, notReady},
#endif
#ifdef EMEDIUMTYPE
    // A medium of a kind the drive cannot read.
    {EMEDIUMTYPE, unknownMedium, unknownMedium},
#endif
    // A device or remote file system did not answer in time.
    {ETIMEDOUT, deviceTimeout, deviceTimeout},
};

// Anything else is a failure of the device or system we know nothing about.
constexpr FaultRow kFallbackRow{0, deviceError, deviceError};

[[noreturn]] void fail(int error, FileOperation operation, bool directoryExists = true) {
  throwFailure(error, operation, directoryExists);
}

// `prefix` is a directory as the system calls take it: "" for the current
// directory, otherwise ending with "/".
const char* directoryName(const std::string& prefix) {
  return prefix.empty() ? "." : prefix.c_str();
}

bool isDirectory(const std::string& prefix) {
  struct stat info {};
  return ::stat(directoryName(prefix), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> findIgnoringCase(const std::string& prefix,
                                            std::string_view wanted) {
  DIR* directory = ::opendir(directoryName(prefix));
  // A directory we may not list has no entry we can match.
  if (directory == nullptr) return std::nullopt;
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(directory)) {
    if (dos_path::equalIgnoringCase(entry->d_name, wanted)) matches.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return dos_path::chooseSpelling(wanted, matches);
}

// A path as the system calls take it, and the directory its last name is
// looked up in.
struct Target {
  std::string path;
  std::string directory;
};

Target resolve(std::string_view given) {
  if (const auto fault = dos_path::characterFault(given)) {
    throw FileFailure{*fault, *fault == FileFault::badName
                                  ? "a wildcard or control character in the name"
                                  : "there are no drive letters on this system"};
  }
  // Counted as the host's programs see the path, not from the root: where
  // the run was started does not count.
  if (given.size() > dos_path::kMaxPathBytes)
    throw FileFailure{FileFault::badName, "longer than 129 bytes"};
  const dos_path::Split split = dos_path::split(given);

  std::string prefix = split.absolute ? "/" : "";
  // Once a name cannot be looked at for another reason than its absence,
  // the rest is taken as spelt and the system call says what is wrong.
  bool matching = true;
  for (std::size_t i = 0; i < split.components.size(); ++i) {
    const std::string_view name = split.components[i];
    const bool last = i + 1 == split.components.size();
    if (name.empty()) return Target{prefix, prefix};
    std::string candidate = prefix + std::string(name);
    struct stat info {};
    if (matching && ::lstat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        matching = false;
      } else if (auto spelling = findIgnoringCase(prefix, name)) {
        candidate = prefix + *spelling;
      } else if (!last) {
        throw FileFailure{FileFault::pathNotFound, std::strerror(ENOENT)};
      }
    }
    if (last) return Target{std::move(candidate), std::move(prefix)};
    prefix = std::move(candidate) + "/";
  }
  return Target{prefix, prefix};
}

[[noreturn]] void failAt(int error, const Target& target) {
  fail(error, FileOperation::openOrCreate, error != ENOENT || isDirectory(target.directory));
}

int openRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int flagsFor(OpenMode mode) {
  switch (mode) {
    case OpenMode::readOnly: return O_RDONLY;
    case OpenMode::replace: return O_WRONLY | O_CREAT | O_TRUNC;
  }
  return O_RDONLY;
}

}  // namespace

FileFault faultForErrno(int error, FileOperation operation, bool directoryExists) {
  // They may be one value or two; one row serves both.
  if (error == EWOULDBLOCK) error = EAGAIN;
  const auto found = std::find_if(std::begin(kFaultTable), std::end(kFaultTable),
                                  [error](const FaultRow& row) { return row.error == error; });
  const FaultRow& row = found == std::end(kFaultTable) ? kFallbackRow : *found;
  const FileFault fault =
      operation == FileOperation::openOrCreate ? row.openOrCreate : row.readOrWrite;
  return fault == notFound && !directoryExists ? pathNotFound : fault;
}

void throwFailure(int error, FileOperation operation, bool directoryExists) {
  throw FileFailure{faultForErrno(error, operation, directoryExists), std::strerror(error)};
}

std::vector<int> errnosWithFaultRow() {
  std::vector<int> errors;
  for (const FaultRow& row : kFaultTable) errors.push_back(row.error);
  return errors;
}

FileHandle PosixFileSystem::open(std::string_view path, OpenMode mode) {
  const Target target = resolve(path);
  const int fd = openRetrying(target.path, flagsFor(mode));
  if (fd < 0) failAt(errno, target);
  if (mode == OpenMode::readOnly) {
    // Only a read-only open of a directory gets this far.
    struct stat info {};
    const int error = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (error != 0) {
      ::close(fd);
      failAt(error, target);
    }
  }
  return fd;
}

void PosixFileSystem::createEmpty(std::string_view path) {
  const Target target = resolve(path);
  const int fd = openRetrying(target.path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) failAt(errno, target);
  close(fd);
}

std::int64_t PosixFileSystem::size(FileHandle file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) fail(errno, FileOperation::readOrWrite);
  return info.st_size;
}

std::size_t PosixFileSystem::readAt(FileHandle file, std::uint64_t offset,
                                    std::span<std::byte> buffer) {
  return posix_io::readFully(
      [file](std::byte* data, std::size_t count, std::uint64_t at) {
        return ::pread(file, data, count, static_cast<off_t>(at));
      },
      offset, buffer);
}

void PosixFileSystem::write(FileHandle file, std::span<const std::byte> bytes) {
  posix_io::writeFully(
      [file](const std::byte* data, std::size_t count) { return ::write(file, data, count); },
      bytes);
}

void PosixFileSystem::close(FileHandle file) {
  // After EINTR the descriptor is gone all the same (Linux), and retrying
  // could close a descriptor someone else has just been given.
  if (::close(file) != 0 && errno != EINTR) fail(errno, FileOperation::readOrWrite);
}

void PosixFileSystem::remove(std::string_view path) {
  const Target target = resolve(path);
  if (::unlink(target.path.c_str()) != 0) failAt(errno, target);
}

bool PosixFileSystem::isReadOnly(FileHandle file) {
  struct statvfs mount {};
  if (::fstatvfs(file, &mount) != 0) fail(errno, FileOperation::readOrWrite);
  if ((mount.f_flag & ST_RDONLY) != 0) return true;
  const uid_t user = ::geteuid();
  if (user == 0) return false;
  struct stat info {};
  if (::fstat(file, &info) != 0) fail(errno, FileOperation::readOrWrite);
  if (info.st_uid == user) return (info.st_mode & S_IWUSR) == 0;
  bool inGroup = info.st_gid == ::getegid();
  gid_t groups[256];
  const int count = ::getgroups(256, groups);
  for (int i = 0; i < count && !inGroup; ++i) inGroup = groups[i] == info.st_gid;
  return (info.st_mode & (inGroup ? S_IWGRP : S_IWOTH)) == 0;
}

void PosixFileSystem::lock(FileHandle file) {
  // Polled rather than blocking, so that the wait has an end without a
  // timer signal; the pause grows so that many waiting runs cost little.
  const auto end = std::chrono::steady_clock::now() + lockWait_;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(file, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail(errno, FileOperation::readOrWrite);
    if (std::chrono::steady_clock::now() >= end)
      throw FileFailure{FileFault::sharingViolation,
                        "locked by another process; gave up after " +
                            std::to_string(lockWait_.count() / 1000) + " s"};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace dos_path {

std::optional<FileFault> characterFault(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '*' || c == '?' || byte < 32 || byte == 127) return FileFault::badName;
  }
  const bool driveLetter = path.size() >= 2 && path[1] == ':' &&
                           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (driveLetter) return FileFault::pathNotFound;
  return std::nullopt;
}

Split split(std::string_view path) {
  Split result;
  result.absolute = !path.empty() && isSeparator(path.front());
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i])) continue;
    const std::string_view name = path.substr(start, i - start);
    if (!name.empty() || i == path.size()) result.components.push_back(name);
    start = i + 1;
  }
  return result;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> chooseSpelling(std::string_view wanted,
                                          const std::vector<std::string>& entries) {
  std::optional<std::string> best;
  for (const std::string& entry : entries) {
    if (entry == wanted) return entry;
    // std::string compares as unsigned bytes, which is byte order.
    if (equalIgnoringCase(entry, wanted) && (!best || entry < *best)) best = entry;
  }
  return best;
}

}  // namespace dos_path
}  // namespace kestam
