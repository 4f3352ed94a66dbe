#include "platform/posix_file_system.h"
#include "platform/posix_file_system_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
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

// The most symbolic links followed for one path, as the kernel allows.
constexpr int kMostLinks = 40;

// What a privileged run tells the sysop beside a refusal.
const char* const kRunAsOwner = "; run kestam as the host's own user (crontab -u USER)";

[[noreturn]] void refuse(const std::string& subject, const std::string& why) {
  throw FileFailure{FileFault::accessDenied, why, subject.empty() ? "." : subject};
}

[[noreturn]] void refuseFile(const std::string& why) {
  throw FileFailure{FileFault::accessDenied, why};
}

std::optional<std::string> matchIn(DIR* directory, std::string_view wanted) {
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(directory)) {
    if (dos_path::equalIgnoringCase(entry->d_name, wanted)) matches.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return dos_path::chooseSpelling(wanted, matches);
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

std::string describe(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

// The fields of a POSIX access ACL as stored in its extended attribute:
// a 4-byte version, then 8-byte entries, all little-endian.
constexpr std::uint16_t kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10, kAclWrite = 0x2;

// Whether `directory`'s access ACL lets a user or group other than root
// write it. Only asked when its mode shows group write, which with an ACL
// is the mask: without it no named entry may write anyway.
bool aclLetsOthersWrite(int directory) {
  // Extended attributes cannot be read through an O_PATH descriptor.
  Fd readable(retryOnInterrupt(
      [&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!readable.valid()) fail(errno, FileOperation::openOrCreate);
  std::vector<unsigned char> acl(4 + 8 * 64);
  ssize_t length = -1;
  for (;;) {
    length = ::fgetxattr(readable.get(), "system.posix_acl_access", acl.data(), acl.size());
    if (length >= 0 || errno != ERANGE) break;
    acl.resize(acl.size() * 2);
  }
  if (length < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return false;
    fail(errno, FileOperation::openOrCreate);
  }
  const auto field16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(acl[at] | (acl[at + 1] << 8));
  };
  const auto field32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(acl[at] | (acl[at + 1] << 8) | (acl[at + 2] << 16) |
                                      (static_cast<std::uint32_t>(acl[at + 3]) << 24));
  };
  bool maskWrites = true;
  bool namedWrites = false;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(length); at += 8) {
    const std::uint16_t tag = field16(at);
    const bool writes = (field16(at + 2) & kAclWrite) != 0;
    if (tag == kAclMask) maskWrites = writes;
    if ((tag == kAclUser || tag == kAclGroup) && field32(at + 4) != 0 && writes) namedWrites = true;
  }
  return namedWrites && maskWrites;
}

// A directory that a walk has reached.
struct Directory {
  Fd fd;
  std::string shown;    // its path as walked, for the sysop; "" for "."
  bool shared = false;  // sticky and anyone may write it: it leads only to root's entries
};

std::string joined(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  return directory.back() == '/' ? directory + std::string(name)
                                 : directory + "/" + std::string(name);
}

// Refuses a directory a privileged run must not pass through, because a
// user other than root could change what lies below it; says whether it
// is shared (sticky, anyone may write it).
bool judgeDirectory(int directory, const struct stat& info, const std::string& shown) {
  const std::string below = std::string(", so root does not trust what lies below") + kRunAsOwner;
  if (info.st_uid != 0) refuse(shown, "belongs to uid " + std::to_string(info.st_uid) + below);
  const bool groupWrites = (info.st_mode & S_IWGRP) != 0;
  if (groupWrites && info.st_gid != 0)
    refuse(shown, "group " + std::to_string(info.st_gid) + " may write it" + below);
  if (groupWrites && aclLetsOthersWrite(directory))
    refuse(shown, "its access ACL lets another user or group write it" + below);
  if ((info.st_mode & S_IWOTH) == 0) return false;
  if ((info.st_mode & S_ISVTX) == 0) refuse(shown, "anyone may write it" + below);
  return true;
}

Directory rootDirectory(Trust trust) {
  Fd root(retryOnInterrupt([] { return ::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.valid()) fail(errno, FileOperation::openOrCreate, false);
  bool shared = false;
  if (trust == Trust::rootOnly) {
    struct stat info {};
    if (::fstat(root.get(), &info) != 0) fail(errno, FileOperation::openOrCreate);
    shared = judgeDirectory(root.get(), info, "/");
  }
  return Directory{std::move(root), "/", shared};
}

// One name still to walk; names from a link's target are taken as spelt,
// names from the host's paths by the host's rules.
struct Component {
  std::string name;
  bool hostRules;
};

// Puts the directory names of `target` on `pending` (a stack: the next
// name last), and gives back its last name, empty when it ends with "/";
// when `allDirectories`, the last name goes on `pending` too.
std::string pushNames(std::string_view target, std::vector<Component>& pending,
                      bool allDirectories) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && target[i] != '/') continue;
    std::string name(target.substr(start, i - start));
    if (!name.empty() || i == target.size()) names.push_back(std::move(name));
    start = i + 1;
  }
  std::string last;
  if (!allDirectories) {
    last = std::move(names.back());
    names.pop_back();
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name)
    if (!name->empty())
    pending.push_back(Component{std::move(*name), false});
  return last;
}

// Reads the symbolic link `link` (opened with O_PATH | O_NOFOLLOW) that a
// walk met at `shown`, after the rules for following it; an absolute
// target starts the walk again at "/".
std::string readLink(int link, const struct stat& info, const std::string& shown, Trust trust,
                     int& links, Directory& at) {
  if (trust == Trust::rootOnly && info.st_uid != 0)
    refuse(shown, "a symbolic link that belongs to uid " + std::to_string(info.st_uid) +
                      ", which root does not follow" + kRunAsOwner);
  if (++links > kMostLinks) fail(ELOOP, FileOperation::openOrCreate);
  std::string target(4096, '\0');
  const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
  if (length < 0) fail(errno, FileOperation::openOrCreate);
  if (static_cast<std::size_t>(length) == target.size()) fail(ENAMETOOLONG, FileOperation::openOrCreate);
  target.resize(static_cast<std::size_t>(length));
  if (target.empty()) fail(ENOENT, FileOperation::openOrCreate, false);
  if (target.front() == '/') at = rootDirectory(trust);
  return target;
}

// Walks the directory names on `pending` from `at`, following links, until
// none is left; `at` is then where they led.
void walkDirectories(Directory& at, std::vector<Component>& pending, Trust trust, int& links) {
  while (!pending.empty()) {
    const Component next = std::move(pending.back());
    pending.pop_back();
    const std::string name = next.hostRules ? spellingIn(at.fd.get(), next.name) : next.name;
    std::string shown = joined(at.shown, name);
    Fd entry(retryOnInterrupt(
        [&] { return ::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    // A directory named in the path is missing: "Path not found".
    if (!entry.valid()) fail(errno, FileOperation::openOrCreate, false);
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) fail(errno, FileOperation::openOrCreate);
    if (trust == Trust::rootOnly && at.shared && info.st_uid != 0)
      refuse(shown, "belongs to uid " + std::to_string(info.st_uid) +
                        " in a directory anyone may write, so root does not trust it" + kRunAsOwner);
    if (S_ISLNK(info.st_mode)) {
      const std::string target = readLink(entry.get(), info, shown, trust, links, at);
      // Every name of a link in the middle of a path is a directory.
      pushNames(target, pending, true);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, FileOperation::openOrCreate);
    const bool shared = trust == Trust::rootOnly && judgeDirectory(entry.get(), info, shown);
    at = Directory{std::move(entry), std::move(shown), shared};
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

bool startedWithPrivilege() { return ::getauxval(AT_SECURE) != 0; }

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

PosixFileSystem::PosixFileSystem(std::chrono::milliseconds lockWait, Trust trust)
    : lockWait_(lockWait),
      trust_(trust),
      cwd_(retryOnInterrupt([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); })),
      cwdError_(cwd_.valid() ? 0 : errno) {}

Fd PosixFileSystem::workingDirectory() {
  if (!cwd_.valid()) fail(cwdError_, FileOperation::openOrCreate, false);
  if (trust_ == Trust::rootOnly && !cwdChecked_) {
    // The working directory is trusted only as far as its own path is.
    std::string path(4096, '\0');
    if (::getcwd(path.data(), path.size()) == nullptr) fail(errno, FileOperation::openOrCreate, false);
    path.resize(std::strlen(path.c_str()));
    if (path.empty() || path.front() != '/')
      refuse(path, "the working directory lies outside this process's root, so root does not trust it");
    Directory at = rootDirectory(trust_);
    std::vector<Component> pending;
    pushNames(path, pending, true);
    int links = 0;
    walkDirectories(at, pending, trust_, links);
    struct stat walked {}, held {};
    if (::fstat(at.fd.get(), &walked) != 0 || ::fstat(cwd_.get(), &held) != 0)
      fail(errno, FileOperation::openOrCreate);
    if (walked.st_dev != held.st_dev || walked.st_ino != held.st_ino)
      refuse(path, "no longer leads to the working directory, so root does not trust it");
    cwdShared_ = at.shared;
    cwdShown_ = std::move(path);
    cwdChecked_ = true;
  }
  Fd copy(::fcntl(cwd_.get(), F_DUPFD_CLOEXEC, 0));
  // Under a descriptor limit of 0, fcntl says EINVAL: no descriptor left.
  if (!copy.valid()) fail(errno == EINVAL ? EMFILE : errno, FileOperation::openOrCreate);
  return copy;
}

Location PosixFileSystem::locate(std::string_view given) {
  if (const auto fault = dos_path::characterFault(given)) {
    throw FileFailure{*fault, *fault == FileFault::badName
                                  ? "a wildcard or control character in the name"
                                  : "there are no drive letters on this system"};
  }
  // Counted as the host's programs see the path, not from the root: where
  // the run was started does not count.
  if (given.size() > kLongestPath)
    throw FileFailure{FileFault::badName, "longer than 129 bytes"};
  if (given.empty()) throw FileFailure{FileFault::notFound, std::strerror(ENOENT)};
  const dos_path::Split split = dos_path::split(given);

  Directory at = split.absolute ? rootDirectory(trust_)
                                : Directory{workingDirectory(), cwdShown_, cwdShared_};
  std::vector<Component> pending;
  for (std::size_t i = split.components.size() - 1; i-- > 0;)
    pending.push_back(Component{std::string(split.components[i]), true});
  Component last{std::string(split.components.back()), true};
  int links = 0;
  for (;;) {
    walkDirectories(at, pending, trust_, links);
    // A path that ends with a separator names the directory itself.
    if (last.name.empty()) fail(EISDIR, FileOperation::openOrCreate);
    if (trust_ == Trust::rootOnly && at.shared)
      refuse(at.shown, std::string("anyone may write it, so root uses no file in it") + kRunAsOwner);
    std::string name = last.hostRules ? spellingIn(at.fd.get(), last.name) : last.name;
    Fd entry(retryOnInterrupt(
        [&] { return ::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat info {};
    // Anything but a link is for the operation on the file to judge.
    if (!entry.valid() || ::fstat(entry.get(), &info) != 0 || !S_ISLNK(info.st_mode))
      return Location{at.fd.release(), std::move(name)};
    const std::string target = readLink(entry.get(), info, joined(at.shown, name), trust_, links, at);
    last = Component{pushNames(target, pending, false), false};
  }
}

namespace {

// Fails for an open of `at` that gave `error`, telling apart what the walk
// could not have seen.
[[noreturn]] void failOpen(const Location& at, int error) {
  struct stat info {};
  if (::fstatat(at.directory, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // The walk followed every link already: this one appeared since.
    if (error == ELOOP && S_ISLNK(info.st_mode))
      refuseFile("became a symbolic link after its path was walked");
    // A FIFO with no reader, or a socket: no file, whatever the mode.
    if (error == ENXIO && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
      refuseFile(describe(info.st_mode) + ", not a regular file");
  }
  fail(error, FileOperation::openOrCreate);
}

constexpr int kOpenFlags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

}  // namespace

FileHandle PosixFileSystem::open(const Location& at, OpenMode mode) {
  if (mode == OpenMode::replace) return openReplacement(at);
  // Files that are read stay non-blocking, so that no read can hang (a
  // link to /proc/kmsg, say).
  Fd file(retryOnInterrupt([&] { return ::openat(at.directory, at.name.c_str(), O_RDONLY | kOpenFlags); }));
  if (!file.valid()) failOpen(at, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(errno, FileOperation::openOrCreate);
  // A directory is refused as the host refuses to open one as a file.
  if (S_ISDIR(info.st_mode)) fail(EISDIR, FileOperation::openOrCreate);
  if (!S_ISREG(info.st_mode)) refuseFile(describe(info.st_mode) + ", not a regular file");
  if (mode == OpenMode::readTrusted && trust_ == Trust::rootOnly) {
    // Its lines say which files root touches: only root may say so.
    if (info.st_uid != 0)
      refuseFile("belongs to uid " + std::to_string(info.st_uid) + ", so root does not trust it" +
                 kRunAsOwner);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      refuseFile(std::string("group or others may write it, so root does not trust it") + kRunAsOwner);
  }
  return file.release();
}

// Holds every catchable signal that ends a process but those a fault
// raises, for as long as it lives, and lets them in again after.
class PosixFileSystem::HeldSignals {
 public:
  HeldSignals() {
    sigset_t all;
    ::sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&all, fault);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_;
};

PosixFileSystem::Replacement::Replacement() = default;
PosixFileSystem::Replacement::Replacement(Replacement&&) noexcept = default;
PosixFileSystem::Replacement& PosixFileSystem::Replacement::operator=(Replacement&&) noexcept = default;
PosixFileSystem::Replacement::~Replacement() {
  // Not put in place: nothing of it may stay.
  if (!temporary.empty()) ::unlinkat(directory.get(), temporary.c_str(), 0);
}

namespace {

// A name for a new file beside `target` that no other run uses.
std::string temporaryName(const std::string& target, unsigned attempt) {
  return "." + target + ".kestam-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

// Gives a writable file to be written over in place: a device is written
// as it expects to be, blocking.
FileHandle inPlace(Fd file) {
  const int now = ::fcntl(file.get(), F_GETFL);
  if (now < 0 || ::fcntl(file.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
    fail(errno, FileOperation::openOrCreate);
  return file.release();
}

}  // namespace

FileHandle PosixFileSystem::openReplacement(const Location& at) {
  // The file there now, opened for writing but not cut: the kernel says
  // whether this process may write it (its mode, an ACL, an immutable
  // flag), so that a rename never gets round the file's own rights.
  Fd old(retryOnInterrupt([&] { return ::openat(at.directory, at.name.c_str(), O_WRONLY | kOpenFlags); }));
  struct stat oldInfo {};
  if (!old.valid()) {
    if (errno != ENOENT) failOpen(at, errno);
  } else {
    if (::fstat(old.get(), &oldInfo) != 0) fail(errno, FileOperation::openOrCreate);
    if (S_ISDIR(oldInfo.st_mode)) fail(EISDIR, FileOperation::openOrCreate);
    if (!S_ISREG(oldInfo.st_mode) && !S_ISCHR(oldInfo.st_mode))
      refuseFile(describe(oldInfo.st_mode) + ", neither a regular file nor a character device");
    // A device has nothing to replace, and every name of a file with
    // several must keep showing the same file.
    if (S_ISCHR(oldInfo.st_mode) || oldInfo.st_nlink > 1) return inPlace(std::move(old));
    // An access ACL is more than a new file could be given: its group bits
    // would take the mask, and its named entries would be lost.
    if (::fgetxattr(old.get(), "system.posix_acl_access", nullptr, 0) >= 0)
      return inPlace(std::move(old));
  }

  Replacement replacement;
  replacement.directory = Fd(::fcntl(at.directory, F_DUPFD_CLOEXEC, 0));
  if (!replacement.directory.valid()) fail(errno, FileOperation::openOrCreate);
  replacement.target = at.name;
  // 0666 less the umask for a new bulletin, as for any new file.
  Fd fresh(retryOnInterrupt([&] { return ::openat(at.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }));
  if (!fresh.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, which no signal may leave behind.
    replacement.held = std::make_unique<HeldSignals>();
    for (unsigned attempt = 0; !fresh.valid() && attempt < 100; ++attempt) {
      std::string name = temporaryName(at.name, attempt);
      fresh = Fd(retryOnInterrupt([&] {
        return ::openat(at.directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666);
      }));
      if (fresh.valid()) replacement.temporary = std::move(name);
      else if (errno != EEXIST) break;
    }
  }
  if (!fresh.valid()) {
    // A directory this run may not add to, over a bulletin it may write.
    if ((errno == EACCES || errno == EPERM) && old.valid()) return inPlace(std::move(old));
    fail(errno, FileOperation::openOrCreate);
  }
  if (old.valid()) {
    struct stat freshInfo {};
    if (::fstat(fresh.get(), &freshInfo) != 0) fail(errno, FileOperation::openOrCreate);
    if ((freshInfo.st_uid != oldInfo.st_uid || freshInfo.st_gid != oldInfo.st_gid) &&
        ::fchown(fresh.get(), oldInfo.st_uid, oldInfo.st_gid) != 0) {
      // Not ours to give away: written in place, so that no run ever
      // takes another user's file over.
      if (errno == EPERM) return inPlace(std::move(old));
      fail(errno, FileOperation::openOrCreate);
    }
    if (::fchmod(fresh.get(), oldInfo.st_mode & 07777) != 0) fail(errno, FileOperation::openOrCreate);
  }
  const int handle = fresh.release();
  replacements_.emplace(handle, std::move(replacement));
  return handle;
}

void PosixFileSystem::putInPlace(Fd file, Replacement replacement) {
  const int directory = replacement.directory.get();
  if (!replacement.held) replacement.held = std::make_unique<HeldSignals>();
  if (replacement.temporary.empty()) {
    // An unnamed file gets a name of its own first: linkat cannot replace.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    for (unsigned attempt = 0; replacement.temporary.empty(); ++attempt) {
      std::string name = temporaryName(replacement.target, attempt);
      // By descriptor needs a capability; through /proc it needs none.
      if (::linkat(file.get(), "", directory, name.c_str(), AT_EMPTY_PATH) == 0 ||
          ((errno == ENOENT || errno == EPERM) &&
           ::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
        replacement.temporary = std::move(name);
      } else if (errno != EEXIST || attempt >= 100) {
        fail(errno, FileOperation::readOrWrite);
      }
    }
  }
  // What the file system could not store yet shows here, before the old
  // bulletin is let go.
  if (::close(file.release()) != 0 && errno != EINTR) fail(errno, FileOperation::readOrWrite);
  if (::renameat(directory, replacement.temporary.c_str(), directory, replacement.target.c_str()) != 0)
    fail(errno, FileOperation::readOrWrite);
  replacement.temporary.clear();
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
  if (auto found = replacements_.find(file); found != replacements_.end()) {
    Replacement replacement = std::move(found->second);
    replacements_.erase(found);
    putInPlace(Fd(file), std::move(replacement));
    return;
  }
  // A file written in place loses what lies past the new bytes only now.
  // A device has no length.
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

void PosixFileSystem::discard(FileHandle file) noexcept {
  if (auto found = replacements_.find(file); found != replacements_.end()) {
    // Its destructor removes what has a name.
    replacements_.erase(found);
    ::close(file);
    return;
  }
  try {
    close(file);
  } catch (const FileFailure&) {
    // Discarded: there is nothing left to report it to.
  }
}

void PosixFileSystem::removeProbed(const Location& at, FileHandle probed) {
  struct stat opened {}, named {};
  if (::fstat(probed, &opened) != 0) fail(errno, FileOperation::readOrWrite);
  if (::fstatat(at.directory, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    fail(errno, FileOperation::openOrCreate);
  if (S_ISDIR(named.st_mode)) fail(EISDIR, FileOperation::openOrCreate);
  if (!S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    refuseFile("no longer the file that was found empty, so it is not deleted");
  if (named.st_size != 0) refuseFile("no longer empty, so it is not deleted");
  if (::unlinkat(at.directory, at.name.c_str(), 0) != 0) fail(errno, FileOperation::openOrCreate);
}

bool PosixFileSystem::isReadOnly(FileHandle file) {
  struct statvfs mount {};
  if (::fstatvfs(file, &mount) != 0) fail(errno, FileOperation::readOrWrite);
  if ((mount.f_flag & ST_RDONLY) != 0) return true;
  // The kernel's answer for the effective ids, every group and any ACL.
  if (::faccessat(file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return false;
  if (errno == EACCES || errno == EPERM || errno == EROFS) return true;
  // A kernel or emulator without faccessat2: the permission bits.
  if (errno != EINVAL && errno != ENOSYS) fail(errno, FileOperation::readOrWrite);
  const uid_t user = ::geteuid();
  if (user == 0) return false;
  struct stat info {};
  if (::fstat(file, &info) != 0) fail(errno, FileOperation::readOrWrite);
  if (info.st_uid == user) return (info.st_mode & S_IWUSR) == 0;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  const bool inGroup = info.st_gid == ::getegid() ||
                       std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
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
