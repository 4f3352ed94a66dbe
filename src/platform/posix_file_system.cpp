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
#include <limits>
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

using posix::Fd;
using posix::retryOnInterrupt;

// The most symbolic links followed for one name, as the kernel allows.
constexpr int kMostLinks = 40;

// What a privileged run tells the sysop beside a refusal.
const char* const kRunAsOwner = "; run kestam as the host's own user (crontab -u USER)";

[[noreturn]] void refuse(const std::string& why) { throw FileFailure{FileFault::accessDenied, why}; }

// `prefix` is a directory as the system calls take it: "" for the current
// directory, otherwise ending with "/".
const char* directoryName(const std::string& prefix) {
  return prefix.empty() ? "." : prefix.c_str();
}

std::optional<std::string> matchIn(DIR* directory, std::string_view wanted) {
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(directory)) {
    if (dos_path::equalIgnoringCase(entry->d_name, wanted)) matches.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return dos_path::chooseSpelling(wanted, matches);
}

std::optional<std::string> findIgnoringCase(const std::string& prefix, std::string_view wanted) {
  DIR* directory = ::opendir(directoryName(prefix));
  // A directory we may not list has no entry we can match.
  if (directory == nullptr) return std::nullopt;
  return matchIn(directory, wanted);
}

// Where a path leads: the directory its last name is looked up in, and that
// name as given (empty when the path names a directory).
struct Target {
  std::string directory;
  std::string name;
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
  if (given.empty()) throw FileFailure{FileFault::notFound, std::strerror(ENOENT)};
  const dos_path::Split split = dos_path::split(given);

  std::string prefix = split.absolute ? "/" : "";
  // Once a name cannot be looked at for another reason than its absence,
  // the rest is taken as spelt and the system call says what is wrong.
  bool matching = true;
  for (std::size_t i = 0; i + 1 < split.components.size(); ++i) {
    std::string candidate = prefix + std::string(split.components[i]);
    struct stat info {};
    if (matching && ::lstat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        matching = false;
      } else if (auto spelling = findIgnoringCase(prefix, split.components[i])) {
        candidate = prefix + *spelling;
      } else {
        throw FileFailure{FileFault::pathNotFound, std::strerror(ENOENT)};
      }
    }
    prefix = std::move(candidate) + "/";
  }
  return Target{std::move(prefix), std::string(split.components.back())};
}

std::string describe(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

// Why a privileged run must not use a directory, if it must not: another
// user could put a file or a link of theirs there.
std::optional<std::string> untrustedDirectory(const struct stat& info) {
  if (info.st_uid != 0)
    return "its directory belongs to uid " + std::to_string(info.st_uid);
  if ((info.st_mode & S_IWOTH) != 0) return std::string("its directory may be written by anyone");
  if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0)
    return "its directory may be written by group " + std::to_string(info.st_gid);
  return std::nullopt;
}

// The directory a file lies in, opened for looking up names only (O_PATH:
// neither reading nor writing it is needed), and a name in it.
struct Place {
  Fd directory;
  std::string name;
};

// Opens `path` as a directory relative to `from`; `directoryExists` says
// what a missing one means (a missing directory of the path given, or a
// link that leads nowhere).
Fd openDirectory(int from, const std::string& path, Trust trust, bool directoryExists) {
  Fd directory(retryOnInterrupt([&] {
    return ::openat(from, path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }));
  if (!directory.valid()) fail(errno, FileOperation::openOrCreate, directoryExists);
  if (trust == Trust::rootOnly) {
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0) fail(errno, FileOperation::openOrCreate);
    if (auto why = untrustedDirectory(info)) refuse(*why + kRunAsOwner);
  }
  return directory;
}

// The spelling `name` has in `directory`: as given when it is there (or
// cannot be looked for), otherwise the entry it matches ignoring case.
std::string spellingIn(int directory, const std::string& name) {
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return name;
  // A directory we may not list has no entry we can match.
  Fd listing(retryOnInterrupt(
      [&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  DIR* entries = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (entries == nullptr) return name;
  listing.release();  // the listing owns it now
  return matchIn(entries, name).value_or(name);
}

Place placeOf(const Target& target, Trust trust) {
  Fd directory = openDirectory(AT_FDCWD, target.directory, trust, false);
  // A path that ends with a separator names the directory itself.
  if (target.name.empty()) fail(EISDIR, FileOperation::openOrCreate);
  std::string name = spellingIn(directory.get(), target.name);
  return Place{std::move(directory), std::move(name)};
}

// A privileged run follows a symbolic link only when root owns it, and then
// to a directory that it would trust as much as the link's own.
void followLink(Place& place, Trust trust) {
  struct stat link {};
  if (::fstatat(place.directory.get(), place.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
    fail(errno, FileOperation::openOrCreate);
  if (!S_ISLNK(link.st_mode)) fail(ELOOP, FileOperation::openOrCreate);
  if (link.st_uid != 0)
    refuse("a symbolic link that belongs to uid " + std::to_string(link.st_uid) +
           ", which root does not follow" + kRunAsOwner);
  std::string to(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
  const ssize_t length = ::readlinkat(place.directory.get(), place.name.c_str(), to.data(), to.size());
  if (length < 0) fail(errno, FileOperation::openOrCreate);
  // Changed since it was looked at: refuse rather than read it again.
  if (static_cast<std::size_t>(length) == to.size()) fail(ELOOP, FileOperation::openOrCreate);
  to.resize(static_cast<std::size_t>(length));
  const std::size_t slash = to.rfind('/');
  std::string directory = slash == std::string::npos ? "" : to.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
  if (name.empty()) name = ".";
  // Relative to the link's own directory, as the kernel resolves it.
  Fd next = openDirectory(place.directory.get(), directory, trust, true);
  place = Place{std::move(next), std::move(name)};
}

// Opens the name at `place` with `flags`, without blocking, following
// symbolic links as `trust` allows.
Fd openAt(Place place, int flags, Trust trust) {
  flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (trust == Trust::rootOnly) flags |= O_NOFOLLOW;
  for (int hops = 0;; ++hops) {
    Fd file(retryOnInterrupt(
        [&] { return ::openat(place.directory.get(), place.name.c_str(), flags, 0666); }));
    if (file.valid()) return file;
    const int error = errno;
    if (error == ELOOP && trust == Trust::rootOnly && hops < kMostLinks) {
      followLink(place, trust);
      continue;
    }
    if (error == ENXIO) {
      // A FIFO with no reader, or a socket: no file, whatever the mode.
      struct stat info {};
      if (::fstatat(place.directory.get(), place.name.c_str(), &info, 0) == 0 &&
          (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        refuse(describe(info.st_mode) + ", not a regular file");
    }
    fail(error, FileOperation::openOrCreate);
  }
}

// Waits for an exclusive lock on `file`, polling, so that the wait has an
// end without a timer signal; the pause grows so that many waiting runs
// cost little.
void waitForLock(int file, std::chrono::milliseconds wait, FileOperation operation) {
  const auto end = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (retryOnInterrupt([&] { return ::flock(file, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) fail(errno, operation);
    if (std::chrono::steady_clock::now() >= end)
      throw FileFailure{FileFault::lockBusy,
                        "locked by another run; gave up after " +
                            std::to_string(wait.count() / 1000) + " s"};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Trust trustOfThisProcess() { return ::geteuid() == 0 ? Trust::rootOnly : Trust::kernel; }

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

FileHandle PosixFileSystem::open(std::string_view path, OpenMode mode) {
  const bool replace = mode == OpenMode::replace;
  Fd file = openAt(placeOf(resolve(path), trust_), replace ? O_WRONLY | O_CREAT : O_RDONLY, trust_);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(errno, FileOperation::openOrCreate);
  // A directory is refused as the host refuses to open one as a file.
  if (S_ISDIR(info.st_mode)) fail(EISDIR, FileOperation::openOrCreate);
  if (replace ? !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)) : !S_ISREG(info.st_mode)) {
    refuse(describe(info.st_mode) + (replace ? ", neither a regular file nor a character device"
                                             : ", not a regular file"));
  }
  if (mode == OpenMode::readTrusted && trust_ == Trust::rootOnly) {
    // Its lines say which files root touches: only root may say so.
    if (info.st_uid != 0)
      refuse("belongs to uid " + std::to_string(info.st_uid) + ", so root does not trust it" +
             kRunAsOwner);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      refuse(std::string("group or others may write it, so root does not trust it") + kRunAsOwner);
  }
  // Opened without blocking only so as not to hang on a FIFO; a device is
  // written as it expects to be.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    fail(errno, FileOperation::openOrCreate);
  // Written only once it is ours, so that another run's bytes are never
  // mixed with ours; close() cuts it to what was written.
  if (replace) waitForLock(file.get(), lockWait_, FileOperation::openOrCreate);
  return file.release();
}

void PosixFileSystem::createEmpty(std::string_view path) {
  // O_EXCL never follows a link, whatever the trust.
  Fd file = openAt(placeOf(resolve(path), trust_), O_WRONLY | O_CREAT | O_EXCL, trust_);
  close(file.release());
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
  // A replaced file is written over from its start and loses what lies
  // past the new bytes only now: cutting it to 0 first would make the file
  // system free and flush its blocks on every run, which on a small host
  // costs more than all the rest of the run. A device has no length.
  int error = 0;
  struct stat info {};
  const int flags = ::fcntl(file, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && ::fstat(file, &info) == 0 &&
      S_ISREG(info.st_mode)) {
    const off_t written = ::lseek(file, 0, SEEK_CUR);
    if (written < 0 || (written < info.st_size &&
                        retryOnInterrupt([&] { return ::ftruncate(file, written); }) != 0))
      error = errno;
  }
  // After EINTR the descriptor is gone all the same (Linux), and retrying
  // could close a descriptor someone else has just been given.
  if (::close(file) != 0 && errno != EINTR && error == 0) error = errno;
  if (error != 0) fail(error, FileOperation::readOrWrite);
}

void PosixFileSystem::remove(std::string_view path) {
  const Place place = placeOf(resolve(path), trust_);
  struct stat info {};
  if (::fstatat(place.directory.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    fail(errno, FileOperation::openOrCreate);
  if (S_ISDIR(info.st_mode)) fail(EISDIR, FileOperation::openOrCreate);
  if (S_ISLNK(info.st_mode) && trust_ == Trust::rootOnly && info.st_uid != 0)
    refuse("a symbolic link that belongs to uid " + std::to_string(info.st_uid) +
           ", which root does not touch" + kRunAsOwner);
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
    refuse(describe(info.st_mode) + ", not a regular file, so it is not deleted");
  if (::unlinkat(place.directory.get(), place.name.c_str(), 0) != 0)
    fail(errno, FileOperation::openOrCreate);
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
  waitForLock(file, lockWait_, FileOperation::readOrWrite);
}

DataRegion PosixFileSystem::nextData(FileHandle file, std::uint64_t offset) {
  // Errors that say the call itself is not there for this file.
  const auto cannotSay = [](int error) {
    return error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP || error == ESPIPE;
  };
  constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kLargestOffset) return {offset, offset};
  const off_t data = ::lseek(file, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (cannotSay(errno)) return {offset, DataRegion::kNoEnd};
    // ENXIO: no data at or after the offset, only a hole up to the end,
    // or the offset is at or past the end.
    if (errno != ENXIO) fail(errno, FileOperation::readOrWrite);
    const auto size = static_cast<std::uint64_t>(this->size(file));
    const std::uint64_t end = std::max(offset, size);
    return {end, end};
  }
  const off_t hole = ::lseek(file, data, SEEK_HOLE);
  // Cut short between the two calls, or no answer: what follows is read.
  if (hole < 0) return {static_cast<std::uint64_t>(data), DataRegion::kNoEnd};
  return {static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)};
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
