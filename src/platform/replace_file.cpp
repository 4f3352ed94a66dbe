// Replacing the bulletin. whyInPlace() alone decides between a new file
// renamed over the old one and the old file written over; the rest carries
// out what it decided.
#include "platform/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errno_faults.h"
#include "platform/path_walk.h"
#include "platform/trust_rules.h"

namespace kestam {

std::optional<InPlace> whyInPlace(const ReplaceFacts& facts) {
  if (facts.characterDevice) return InPlace::characterDevice;
  if (facts.links > 1) return InPlace::severalLinks;
  if (!facts.mayCreateInDirectory) return InPlace::closedDirectory;
  // Not ours to give away: no run ever takes another user's file over.
  if (!facts.mayGiveOwner) return InPlace::foreignOwner;
  if (!facts.mayGiveAttributes) return InPlace::foreignAttribute;
  return std::nullopt;
}

// Holds every catchable signal that ends a process but those a fault
// raises, for as long as it lives, and lets them in again after.
class FileReplacement::HeldSignals {
 public:
  HeldSignals() {
    sigset_t all;
    ::sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
      ::sigdelset(&all, fault);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_;
};

namespace {

using posix::Fd;

constexpr int kOpenFlags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// Random names to try before the run gives up: with 64 random bits, one
// is taken only if someone knows it.
constexpr unsigned kNameTries = 16;
constexpr std::size_t kRandomDigits = 16;

[[noreturn]] void fail(int error, FileOperation operation = FileOperation::openOrCreate) {
  throwFailure(error, operation);
}

[[noreturn]] void failWrite(int error) { fail(error, FileOperation::readOrWrite); }

[[noreturn]] void namesTaken() {
  throw FileFailure{FileFault::noDirectoryEntry,
                    "each of the " + std::to_string(kNameTries) +
                        " random names tried for the new file beside it was taken"};
}

std::string temporaryPrefix(const std::string& target) { return "." + target + ".kestam-"; }

// A name for a new file beside `target` that nobody can guess: 64 bits
// from the kernel's random source, no process id or count.
std::string temporaryName(const std::string& target) {
  unsigned char bytes[kRandomDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t count = KESTAM_SYSCALL(getrandom, bytes + got, sizeof bytes - got, 0);
    if (count < 0) fail(errno);
    got += static_cast<std::size_t>(count);
  }
  std::string name = temporaryPrefix(target);
  for (const unsigned char byte : bytes) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 0xF];
  }
  return name;
}

bool isTemporaryName(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + kRandomDigits && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool inGroups(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Whether this run may give a new file the extended attribute `name`:
// user ones always, the kernel's trusted and security ones as root, and
// of the system's own only the access ACL, which the file's owner sets.
bool maySet(std::string_view name) {
  if (name.starts_with("user.") || name == kAccessAcl) return true;
  return ::geteuid() == 0 && (name.starts_with("trusted.") || name.starts_with("security."));
}

// The extended attributes of `file` by name, or nothing if one of them
// cannot be read or is not the run's to set. None where the file system
// has none.
std::optional<std::vector<std::pair<std::string, std::string>>> attributesOf(int file) {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string names;
  for (;;) {
    const ssize_t size = KESTAM_SYSCALL(flistxattr, file, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return attributes;
      return std::nullopt;
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = KESTAM_SYSCALL(flistxattr, file, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (!maySet(name)) return std::nullopt;
    std::string value;
    for (;;) {
      const ssize_t size = KESTAM_SYSCALL(fgetxattr, file, name.c_str(), nullptr, 0);
      if (size < 0 && errno == ENODATA) break;  // removed meanwhile
      if (size < 0) return std::nullopt;
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = KESTAM_SYSCALL(fgetxattr, file, name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<std::size_t>(got));
        attributes.emplace_back(std::move(name), std::move(value));
        break;
      }
      if (errno != ERANGE) return std::nullopt;
    }
  }
  return attributes;
}

// What decides how the existing file in `directory` (its fstat `info`) is
// written, given whether all its extended attributes could be given.
ReplaceFacts factsOf(int directory, const struct stat& info, bool attributesReadable) {
  ReplaceFacts facts;
  facts.characterDevice = S_ISCHR(info.st_mode);
  facts.links = static_cast<unsigned>(info.st_nlink);
  facts.mayGiveAttributes = attributesReadable;
  // The kernel's answer for the effective ids, every group and any ACL.
  facts.mayCreateInDirectory =
      KESTAM_SYSCALL(faccessat, directory, ".", W_OK | X_OK, AT_EACCESS) == 0;
  struct stat held {};
  if (KESTAM_SYSCALL(fstat, directory, &held) != 0) fail(errno);
  // A new file is ours, in our group or the directory's (set-group-ID).
  const gid_t newGroup = (held.st_mode & S_ISGID) != 0 ? held.st_gid : ::getegid();
  facts.mayGiveOwner = ::geteuid() == 0 || (info.st_uid == ::geteuid() &&
                                            (info.st_gid == newGroup || inGroups(info.st_gid)));
  return facts;
}

// A writable file to be written over in place: a device is written as it
// expects to be, blocking.
Fd blocking(Fd file) {
  const int now = KESTAM_SYSCALL(fcntl, file.get(), F_GETFL);
  if (now < 0 || KESTAM_SYSCALL(fcntl, file.get(), F_SETFL, now & ~O_NONBLOCK) != 0) fail(errno);
  return file;
}

// The access ACL that a file created with mode 0666 would have got from
// the directory's default ACL `acl` (as stored: a version, then entries
// of tag, permissions and id, 2 + 2 + 4 bytes, little-endian): the
// owner's, the mask's (or without a mask the group's) and the others'
// permissions lose execute.
std::string createdWith0666(std::string acl) {
  constexpr std::size_t kHeader = 4, kEntry = 8;
  bool hasMask = false;
  for (std::size_t at = kHeader; at + kEntry <= acl.size(); at += kEntry)
    hasMask = hasMask || static_cast<unsigned char>(acl[at]) == 0x10;
  for (std::size_t at = kHeader; at + kEntry <= acl.size(); at += kEntry) {
    const auto tag = static_cast<unsigned char>(acl[at]);
    // user::, mask:: (group:: without one) and other::
    if (tag == 0x01 || tag == 0x20 || tag == (hasMask ? 0x10 : 0x04)) acl[at + 2] &= ~1;
  }
  return acl;
}

// The directory's default ACL, read through /proc, since the walk's
// descriptor is a path only and the run may not be able to list it; empty
// when it has none or it cannot be read.
std::string defaultAclOf(int directory) {
  const std::string self = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t size = KESTAM_SYSCALL(getxattr, self.c_str(), kDefaultAcl, nullptr, 0);
  std::string acl(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  const ssize_t got = KESTAM_SYSCALL(getxattr, self.c_str(), kDefaultAcl, acl.data(), acl.size());
  acl.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return acl;
}

// Removes from `directory` each file a killed run left: named as this
// run's are, a regular file of one link and of the run's user (or, for
// root, of the bulletin's owner, which root's runs give it), and locked by
// no one, so that no live run's file is touched. Links are not followed,
// and only such a file is ever opened. Best effort: what cannot be done is
// left.
void removeLeftovers(int directory, const std::string& target, uid_t bulletinOwner) {
  Fd listing(KESTAM_SYSCALL(openat, directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listing.valid() ? KESTAM_SYSCALL(fdopendir, listing.get()) : nullptr;
  if (entries == nullptr) return;
  listing.release();  // the listing owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(entries, ::closedir);
  const std::string prefix = temporaryPrefix(target);
  const uid_t user = ::geteuid();
  while (const dirent* entry = KESTAM_SYSCALL_ONCE(readdir, entries)) {
    const std::string name = entry->d_name;
    if (!isTemporaryName(name, prefix)) continue;
    const Fd found(KESTAM_SYSCALL(openat, directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {}, again {};
    if (!found.valid() || KESTAM_SYSCALL(fstat, found.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_nlink != 1 || !(info.st_uid == user || (user == 0 && info.st_uid == bulletinOwner)))
      continue;
    // That very file opened, through /proc, whatever the name leads to now;
    // for writing, as an exclusive flock on NFS needs.
    const std::string self = "/proc/self/fd/" + std::to_string(found.get());
    const Fd file(KESTAM_SYSCALL(open, self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // A live run holds its file locked from before it has a name.
    if (!file.valid() || KESTAM_SYSCALL(flock, file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (KESTAM_SYSCALL(fstatat, directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == info.st_dev && again.st_ino == info.st_ino)
      KESTAM_SYSCALL(unlinkat, directory, name.c_str(), 0);
  }
}

}  // namespace

FileReplacement::FileReplacement(int directory, const std::string& name) : target_(name) {
  // The file there now, opened for writing but not cut: the kernel says
  // whether this process may write it (its mode, an ACL, an immutable
  // flag), so that a rename never gets round the file's own rights.
  Fd old(KESTAM_SYSCALL(openat, directory, name.c_str(), O_WRONLY | kOpenFlags));
  struct stat oldInfo {};
  std::optional<std::vector<std::pair<std::string, std::string>>> attributes;
  if (!old.valid()) {
    if (errno != ENOENT) failOpenAt(directory, name, errno);
  } else {
    if (KESTAM_SYSCALL(fstat, old.get(), &oldInfo) != 0) fail(errno);
    if (S_ISDIR(oldInfo.st_mode)) fail(EISDIR);
    if (!S_ISREG(oldInfo.st_mode) && !S_ISCHR(oldInfo.st_mode))
      trust::refuseFile(trust::describe(oldInfo.st_mode) +
                        ", neither a regular file nor a character device");
    owner_ = oldInfo.st_uid;
    attributes = attributesOf(old.get());
    inPlace_ = whyInPlace(factsOf(directory, oldInfo, attributes.has_value()));
  }
  temporary_.directory = Fd(KESTAM_SYSCALL(fcntl, directory, F_DUPFD_CLOEXEC, 0));
  if (!temporary_.directory.valid()) fail(errno);
  if (inPlace_) {
    file_ = blocking(std::move(old));
    return;
  }
  if (old.valid()) {
    replacesOld_ = true;
    group_ = oldInfo.st_gid;
    mode_ = oldInfo.st_mode & 07777;
    attributes_ = std::move(*attributes);
  }

  // Only its owner may open it until it is whole: its mode and all else
  // come at commit().
  file_ = Fd(KESTAM_SYSCALL(openat, directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file_.valid()) {
    // Locked before it has a name, so that no run takes it for a dead
    // one's. Where the file system has no locks, no run can take it either.
    KESTAM_SYSCALL(flock, file_.get(), LOCK_EX | LOCK_NB);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // No unnamed files here: a named one, which no catchable signal may
    // leave behind.
    held_ = std::make_unique<HeldSignals>();
    for (unsigned attempt = 0; !file_.valid(); ++attempt) {
      if (attempt == kNameTries) namesTaken();
      std::string temporary = temporaryName(name);
      Fd made(KESTAM_SYSCALL(openat, directory, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600));
      if (!made.valid()) {
        if (errno == EEXIST) continue;
        fail(errno);
      }
      temporary_.name = temporary;  // removed if what follows fails
      // Between the create and the lock another run may take it for a dead
      // run's and remove it: then the name is no longer ours. Where the
      // file system has no locks, no run can take it.
      if (KESTAM_SYSCALL(flock, made.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        temporary_.name.clear();  // that run removes it
        continue;
      }
      struct stat mine {}, named {};
      if (KESTAM_SYSCALL(fstat, made.get(), &mine) != 0) fail(errno);
      if (KESTAM_SYSCALL(fstatat, directory, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
        temporary_.name.clear();
        continue;
      }
      file_ = std::move(made);
    }
  }
  if (!file_.valid()) fail(errno);
}

FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;

// Not put in place: nothing of it may stay. A file written in place is
// only closed: cutting it now would lose the old bytes past the new.
FileReplacement::~FileReplacement() = default;

FileReplacement::Temporary::Temporary(Temporary&& other) noexcept
    : directory(std::move(other.directory)), name(std::exchange(other.name, {})) {}

FileReplacement::Temporary::~Temporary() {
  if (!name.empty()) ::unlinkat(directory.get(), name.c_str(), 0);
}

// The old bulletin's owner, group, extended attributes and mode, given
// once the new one is whole; for a new bulletin, what any new file in its
// directory gets.
void FileReplacement::giveWhatTheOldOneHad() {
  const int file = file_.get();
  if (!replacesOld_) {
    const std::string acl = defaultAclOf(temporary_.directory.get());
    if (!acl.empty()) {
      const std::string given = createdWith0666(acl);
      if (KESTAM_SYSCALL(fsetxattr, file, kAccessAcl, given.data(), given.size(), 0) != 0)
        failWrite(errno);
      return;
    }
    // Read by setting it back: it cannot fail.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (KESTAM_SYSCALL(fchmod, file, 0666 & ~mask) != 0) failWrite(errno);
    return;
  }
  struct stat fresh {};
  if (KESTAM_SYSCALL(fstat, file, &fresh) != 0) failWrite(errno);
  if ((fresh.st_uid != owner_ || fresh.st_gid != group_) &&
      KESTAM_SYSCALL(fchown, file, owner_, group_) != 0)
    failWrite(errno);
  bool hadAcl = false;
  for (const auto& [name, value] : attributes_) {
    hadAcl = hadAcl || name == kAccessAcl;
    if (KESTAM_SYSCALL(fsetxattr, file, name.c_str(), value.data(), value.size(), 0) != 0)
      failWrite(errno);
  }
  // One the directory's default gave it: the old bulletin had none, so
  // the new one has none either.
  if (!hadAcl && KESTAM_SYSCALL(fremovexattr, file, kAccessAcl) != 0 && errno != ENODATA &&
      errno != ENOTSUP && errno != EOPNOTSUPP)
    failWrite(errno);
  // Last, as the owner's change takes set-user-ID away; with an ACL, the
  // group bits are its mask, which is the old one's.
  if (KESTAM_SYSCALL(fchmod, file, mode_) != 0) failWrite(errno);
}

void FileReplacement::commit() {
  if (inPlace_) {
    // A file written in place loses what lies past the new bytes only now,
    // once all of them are there. A device has no length, and nothing to
    // sync.
    struct stat info {};
    if (KESTAM_SYSCALL(fstat, file_.get(), &info) != 0) failWrite(errno);
    if (S_ISREG(info.st_mode)) {
      const off_t written = KESTAM_SYSCALL(lseek, file_.get(), 0, SEEK_CUR);
      if (written < 0 ||
          (written < info.st_size && KESTAM_SYSCALL(ftruncate, file_.get(), written) != 0))
        failWrite(errno);
      // On the disk before the run says it is done.
      if (KESTAM_SYSCALL(fdatasync, file_.get()) != 0) failWrite(errno);
    }
    // After EINTR the descriptor is gone all the same (Linux), and retrying
    // could close a descriptor someone else has just been given.
    if (KESTAM_SYSCALL_ONCE(close, file_.release()) != 0 && errno != EINTR) failWrite(errno);
    // A device's directory is no place of the run's.
    if (S_ISREG(info.st_mode)) removeLeftovers(temporary_.directory.get(), target_, owner_);
    return;
  }
  const int directory = temporary_.directory.get();
  giveWhatTheOldOneHad();
  // Its data on the disk before its name can replace the old one's, so
  // that a power cut after the rename cannot leave an empty bulletin.
  if (KESTAM_SYSCALL(fdatasync, file_.get()) != 0) failWrite(errno);
  if (!held_) held_ = std::make_unique<HeldSignals>();
  if (temporary_.name.empty()) {
    // An unnamed file gets a name of its own first: linkat cannot replace.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    for (unsigned attempt = 0; temporary_.name.empty(); ++attempt) {
      if (attempt == kNameTries) namesTaken();
      std::string name = temporaryName(target_);
      // By descriptor needs a capability; through /proc it needs none.
      if (KESTAM_SYSCALL(linkat, file_.get(), "", directory, name.c_str(), AT_EMPTY_PATH) == 0 ||
          ((errno == ENOENT || errno == EPERM) &&
           KESTAM_SYSCALL(linkat, AT_FDCWD, self.c_str(), directory, name.c_str(),
                          AT_SYMLINK_FOLLOW) == 0)) {
        temporary_.name = std::move(name);
      } else if (errno != EEXIST) {
        failWrite(errno);
      }
    }
  }
  // The lock goes with the descriptor, once the file is in place.
  if (KESTAM_SYSCALL(renameat, directory, temporary_.name.c_str(), directory, target_.c_str()) != 0)
    failWrite(errno);
  temporary_.name.clear();
  // What the file system could not store has shown at the sync, and the
  // new bulletin is in place: a close that fails now changes nothing.
  KESTAM_SYSCALL_ONCE(close, file_.release());
  held_.reset();
  removeLeftovers(directory, target_, owner_);
}

}  // namespace kestam
