// SPDX-License-Identifier: MIT
// Replacing the bulletin. whyInPlace() alone decides between a new file
// renamed over the old one and the old file written over; the rest carries
// out what it decided.
#include "platform/replace_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/directory_listing.h"
#include "platform/errno_faults.h"
#include "platform/file_attributes.h"
#include "platform/path_walk.h"
#include "platform/posix_io.h"
#include "platform/temporary_files.h"
#include "platform/trust_rules.h"

namespace kestam {

std::optional<InPlace> whyInPlace(const ReplaceFacts& facts) {
  if (facts.characterDevice) return InPlace::characterDevice;
  if (facts.links > 1) return InPlace::severalLinks;
  if (!facts.mayCreateInDirectory) return InPlace::closedDirectory;
  if (facts.appendOnlyDirectory) return InPlace::appendOnlyDirectory;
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

[[noreturn]] void failWrite(int error) { fail(error, FileOperation::readOrWrite); }

// Whether the file system says that a directory (its statx) is append-only.
bool isAppendOnly(const struct statx& held) {
  return (held.stx_attributes_mask & held.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// What decides how the existing file in a directory (its statx `held`;
// the file's fstat `info`) is written, given whether all its extended
// attributes could be given. Whether a file may be made in the directory
// is the create's own answer (see the constructor).
ReplaceFacts factsOf(const struct statx& held, const struct stat& info, bool attributesReadable,
                     uid_t user) {
  ReplaceFacts facts;
  facts.characterDevice = S_ISCHR(info.st_mode);
  facts.links = static_cast<unsigned>(info.st_nlink);
  facts.mayGiveAttributes = attributesReadable;
  facts.appendOnlyDirectory = isAppendOnly(held);
  // Root gives any owner. Anyone else's new file is theirs, in their
  // group or the directory's (set-group-ID).
  const auto newGroup = [&] { return (held.stx_mode & S_ISGID) != 0 ? held.stx_gid : ::getegid(); };
  facts.mayGiveOwner =
      user == 0 || (info.st_uid == user && (info.st_gid == newGroup() || isOurGroup(info.st_gid)));
  return facts;
}

// The flags of the inode (chattr) that its user may set on a file and
// that a new bulletin keeps: not append-only or immutable, which need a
// capability and would let no run write it, nor what the file system
// keeps for itself (extents, inline data, an index, verity).
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                              FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

// The inode flags of `file`, or nothing where the file system has none.
std::optional<int> flagsOf(int file) {
  int flags = 0;
  if (KESTAM_SYSCALL(ioctl, file, FS_IOC_GETFLAGS, &flags) == 0) return flags;
  if (errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL ||
      errno == ENOSYS)
    return std::nullopt;
  fail(errno);
}

// A writable file to be written over in place: a device is written as it
// expects to be, blocking.
Fd blocking(Fd file) {
  const int now = KESTAM_SYSCALL(fcntl, file.get(), F_GETFL);
  if (now < 0 || KESTAM_SYSCALL(fcntl, file.get(), F_SETFL, now & ~O_NONBLOCK) != 0) fail(errno);
  return file;
}

}  // namespace

// What killed runs left, removed once per run: at the end, or sooner where
// a step found no room. Whether that removed any, so that the step is worth
// making again; errno is `error` again either way.
bool FileReplacement::madeRoom(int error) {
  const bool sweepable = !appendOnly_ && inPlace_ != InPlace::characterDevice;
  bool removed = false;
  if ((error == ENOSPC || error == EDQUOT) && sweepable && !swept_) {
    removed = sweep() > 0;
  }
  errno = error;
  return removed;
}

unsigned FileReplacement::sweep() {
  swept_ = true;
  if (rewind_ && KESTAM_SYSCALL(lseek, temporary_.directory, 0, SEEK_SET) < 0) return 0;
  return removeLeftovers(temporary_.directory, listable_, target_, owner_, user_, temporary_.name);
}

// Makes `step`, a call that gives a negative number and errno when it
// fails, and makes it once more where the failure was for want of room
// and what killed runs left was removed.
template <typename Step>
auto FileReplacement::withRoom(const Step& step) {
  const auto result = step();
  return result < 0 && madeRoom(errno) ? step() : result;
}

FileReplacement::FileReplacement(Directory in, const std::string& name, uid_t user)
    : target_(name), rewind_(in.lent && in.listedBefore), user_(user) {
  const int directory = in.fd;
  if (in.lent) {
    temporary_.directory = directory;
    listable_ = true;
  } else {
    // The directory of its own, opened for reading so that commit() can
    // list it for what killed runs left and sync it; one that may not be
    // read is held as the walk found it, and only known names are looked
    // for.
    temporary_.owned = openForListing(directory);
    listable_ = temporary_.owned.valid();
    if (!listable_) temporary_.owned = Fd(KESTAM_SYSCALL(fcntl, directory, F_DUPFD_CLOEXEC, 0));
    if (!temporary_.owned.valid()) fail(errno);
    temporary_.directory = temporary_.owned.get();
  }
  struct statx held {};
  if (in.seen != nullptr)
    held = *in.seen;
  else if (KESTAM_SYSCALL(statx, directory, "", AT_EMPTY_PATH, STATX_MODE | STATX_GID, &held) != 0)
    fail(errno);
  appendOnly_ = isAppendOnly(held);
  // The file there now, opened for writing but not cut: the kernel says
  // whether this process may write it (its mode, an ACL, an immutable
  // flag), so that a rename never gets round the file's own rights.
  Fd old(KESTAM_SYSCALL(openat, directory, name.c_str(), O_WRONLY | kOpenFlags));
  struct stat oldInfo {};
  std::optional<Attributes> attributes;
  ReplaceFacts facts;
  if (!old.valid()) {
    if (errno != ENOENT) failOpenAt(directory, name, errno, true);
  } else {
    if (KESTAM_SYSCALL(fstat, old.get(), &oldInfo) != 0) fail(errno);
    trust::refuseType(trust::fileTypeOf(oldInfo.st_mode), true);
    // Root's open gets past both; no run writes either.
    trust::refuseIfReadOnly(oldInfo.st_mode);
    trust::judgeHardLinks(directory, oldInfo, "", user_);
    owner_ = oldInfo.st_uid;
    attributes = attributesOf(old.get());
    facts = factsOf(held, oldInfo, attributes.has_value(), user_);
    inPlace_ = whyInPlace(facts);
  }
  if (inPlace_) {
    file_ = blocking(std::move(old));
    return;
  }
  std::optional<int> oldFlags;
  if (old.valid()) {
    replacesOld_ = true;
    group_ = oldInfo.st_gid;
    mode_ = oldInfo.st_mode & 07777;
    attributes_ = std::move(*attributes);
    oldFlags = flagsOf(old.get());
  }

  // Unnamed, it is out of every other user's reach until it is whole, so
  // it may be made with the mode it is to have (the umask, or the
  // directory's default ACL, still applies): commit() then has no mode to
  // give in the common case. A named one is made 0600 below.
  const mode_t unnamedMode = replacesOld_ ? mode_ & 0777 : 0666;
  // A create refused with `error` is the kernel's answer for the effective
  // ids, every group, any ACL and the directory's flags: no file may be
  // made here, and an old bulletin is written in place.
  const auto closedDirectory = [&](int error) {
    if (!old.valid() || (error != EACCES && error != EPERM)) return false;
    facts.mayCreateInDirectory = false;
    inPlace_ = whyInPlace(facts);
    file_ = blocking(std::move(old));
    return true;
  };
  file_ = Fd(withRoom([&] {
    return KESTAM_SYSCALL(openat, directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, unnamedMode);
  }));
  if (!file_.valid() && closedDirectory(errno)) return;
  if (file_.valid()) {
    // Held before it has a name, so that no run takes it for a dead one's.
    // Where the file system has no locks, no run can take it either.
    holdAsLive(file_.get());
  } else if ((errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) && appendOnly_) {
    // No unnamed files, and a named one could never take the bulletin's
    // name or be removed again: it is made under that name, as any new
    // file of mode 0666, and written in place.
    file_ = Fd(withRoom([&] {
      return KESTAM_SYSCALL(openat, directory, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666);
    }));
    if (!file_.valid()) failOpenAt(directory, name, errno);
    inPlace_ = InPlace::appendOnlyDirectory;
    created_ = true;
    return;
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // No unnamed files here: a named one, which no catchable signal may
    // leave behind.
    held_ = std::make_unique<HeldSignals>();
    for (unsigned attempt = 0; !file_.valid(); ++attempt) {
      std::string temporary = nameToTry(name, listable_, attempt, user_);
      // Only its owner may open it until it is whole: its mode and all
      // else come at commit().
      Fd made(withRoom([&] {
        return KESTAM_SYSCALL(openat, directory, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
      }));
      if (!made.valid()) {
        if (errno == EEXIST) continue;
        if (closedDirectory(errno)) {
          held_.reset();  // no name of its own to lose
          return;
        }
        fail(errno);
      }
      temporary_.name = temporary;  // removed if what follows fails
      // Between the create and the lock another run may take it for a dead
      // run's and remove it: then the name is no longer ours. Where the
      // file system has no locks, no run can take it.
      if (!holdAsLive(made.get()) && (errno == EAGAIN || errno == EACCES)) {
        temporary_.name.clear();  // that run removes it
        continue;
      }
      struct stat mine {};
      struct stat named {};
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
  // Before any byte is written: some file systems apply a flag (no
  // copy-on-write, compression) only to data written after it.
  giveFlags(oldFlags);
}

FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;

// Not put in place: nothing of it may stay. A file written in place is
// only closed: cutting it now would lose the old bytes past the new.
FileReplacement::~FileReplacement() = default;

FileReplacement::Temporary::Temporary(Temporary&& other) noexcept
    : owned(std::move(other.owned)),
      directory(std::exchange(other.directory, -1)),
      name(std::exchange(other.name, {})) {}

FileReplacement::Temporary::~Temporary() {
  if (!name.empty()) KESTAM_SYSCALL(unlinkat, directory, name.c_str(), 0);
}

void FileReplacement::write(std::span<const std::byte> bytes) {
  posix_io::writeFully(
      [fd = file_.get()](const std::byte* data, std::size_t count) {
        return KESTAM_SYSCALL_ONCE(write, fd, data, count);
      },
      bytes, [this](int error) { return madeRoom(error); });
}

// The flags of the old bulletin that its user may set (`oldFlags`, or
// nothing where the file system has none), and none other, given to the
// new file: those the directory would have it inherit go.
void FileReplacement::giveFlags(const std::optional<int>& oldFlags) {
  if (!oldFlags) return;
  const int file = file_.get();
  int flags = 0;
  if (KESTAM_SYSCALL(ioctl, file, FS_IOC_GETFLAGS, &flags) != 0) failWrite(errno);
  const int wanted = (flags & ~kCarriedFlags) | (*oldFlags & kCarriedFlags);
  if (wanted != flags && KESTAM_SYSCALL(ioctl, file, FS_IOC_SETFLAGS, &wanted) != 0)
    failWrite(errno);
}

// The directory's entry for the file on the disk, before the run says it
// is done. A directory the run may not read cannot be opened to be
// synced: the file is synced once more, which on ext4, XFS and btrfs
// commits its new name with it.
void FileReplacement::syncDirectory() {
  const int synced = listable_ ? temporary_.directory : file_.get();
  if (KESTAM_SYSCALL(fsync, synced) != 0) failWrite(errno);
}

// The old bulletin's owner, group, extended attributes and mode, given
// once the new one is whole; for a new bulletin, what any new file in its
// directory gets.
void FileReplacement::giveWhatTheOldOneHad() {
  const int file = file_.get();
  if (!replacesOld_) {
    const std::string acl = defaultAclOf(temporary_.directory);
    if (!acl.empty()) {
      const std::string given = createdWith0666(acl);
      if (withRoom([&] {
            return KESTAM_SYSCALL(fsetxattr, file, kAccessAcl, given.data(), given.size(), 0);
          }) != 0)
        failWrite(errno);
      return;
    }
    // An unnamed file was made 0666 less the umask already.
    if (!temporary_.name.empty()) {
      // Read by setting it back. Only a test can fail it, and then the
      // mask was never changed.
      const mode_t mask = KESTAM_SYSCALL(umask, 0);
      if (mask == static_cast<mode_t>(-1)) failWrite(errno);
      KESTAM_SYSCALL(umask, mask);
      if (KESTAM_SYSCALL(fchmod, file, 0666 & ~mask) != 0) failWrite(errno);
    }
    return;
  }
  struct stat fresh {};
  if (KESTAM_SYSCALL(fstat, file, &fresh) != 0) failWrite(errno);
  bool changed = false;  // since `fresh` was taken
  if (fresh.st_uid != owner_ || fresh.st_gid != group_) {
    if (KESTAM_SYSCALL(fchown, file, owner_, group_) != 0) failWrite(errno);
    changed = true;
  }
  bool hadAcl = false;
  for (const auto& attribute : attributes_) {
    const std::string& name = attribute.first;
    const std::string& value = attribute.second;
    hadAcl = hadAcl || name == kAccessAcl;
    if (withRoom([&] {
          return KESTAM_SYSCALL(fsetxattr, file, name.c_str(), value.data(), value.size(), 0);
        }) != 0)
      failWrite(errno);
    changed = true;
  }
  // One the directory's default gave it: the old bulletin had none, so
  // the new one has none either. Looked for first, as a removal writes to
  // the journal even when there is nothing to remove.
  if (!hadAcl) {
    if (KESTAM_SYSCALL(fgetxattr, file, kAccessAcl, nullptr, 0) >= 0) {
      if (KESTAM_SYSCALL(fremovexattr, file, kAccessAcl) != 0 && errno != ENODATA) failWrite(errno);
      changed = true;
    } else if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
      failWrite(errno);
    }
  }
  // Last, as the owner's change takes set-user-ID away; with an ACL, the
  // group bits are its mask, which is the old one's.
  if ((changed || (fresh.st_mode & 07777) != mode_) && KESTAM_SYSCALL(fchmod, file, mode_) != 0)
    failWrite(errno);
}

void FileReplacement::commit() {
  const int file = file_.get();
  const int directory = temporary_.directory;
  if (inPlace_) {
    // A file written in place loses what lies past the new bytes only now,
    // once all of them are there. A device has no length, and nothing to
    // sync.
    struct stat info {};
    if (KESTAM_SYSCALL(fstat, file, &info) != 0) failWrite(errno);
    if (S_ISREG(info.st_mode)) {
      const off_t written = KESTAM_SYSCALL(lseek, file, 0, SEEK_CUR);
      if (written < 0 || (written < info.st_size && KESTAM_SYSCALL(ftruncate, file, written) != 0))
        failWrite(errno);
      // On the disk before the run says it is done; a file made new, with
      // its name.
      if (KESTAM_SYSCALL(fsync, file) != 0) failWrite(errno);
      if (created_) syncDirectory();
    }
    if (posix::closeOnce(file_.release()) != 0) failWrite(errno);
    // A device's directory is no place of the run's.
    if (S_ISREG(info.st_mode) && !appendOnly_ && !swept_) sweep();
    return;
  }
  giveWhatTheOldOneHad();
  // All of it on the disk, what it was just given too, before its name can
  // replace the old one's, so that a power cut after the rename cannot
  // leave an empty bulletin or one of the wrong mode.
  if (KESTAM_SYSCALL(fsync, file) != 0) failWrite(errno);
  // By descriptor needs a capability; through /proc it needs none.
  const auto link = [&](const std::string& name) {
    const int linked = KESTAM_SYSCALL(linkat, file, "", directory, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0 || (errno != ENOENT && errno != EPERM)) return linked;
    return KESTAM_SYSCALL(linkat, AT_FDCWD, posix::procPath(file).c_str(), directory, name.c_str(),
                          AT_SYMLINK_FOLLOW);
  };
  if (appendOnly_) {
    // A bulletin made new where no name can be replaced: the whole file
    // takes the name at once, and nothing else is left to sweep.
    if (withRoom([&] { return link(target_); }) != 0) failWrite(errno);
    syncDirectory();
    posix::closeOnce(file_.release());
    return;
  }
  if (!held_) held_ = std::make_unique<HeldSignals>();
  if (temporary_.name.empty()) {
    // An unnamed file gets a name of its own first: linkat cannot replace.
    for (unsigned attempt = 0; temporary_.name.empty(); ++attempt) {
      std::string name = nameToTry(target_, listable_, attempt, user_);
      if (withRoom([&] { return link(name); }) == 0)
        temporary_.name = std::move(name);
      else if (errno != EEXIST)
        failWrite(errno);
    }
  }
  // The lock goes with the descriptor, once the file is in place.
  if (KESTAM_SYSCALL(renameat, directory, temporary_.name.c_str(), directory, target_.c_str()) != 0)
    failWrite(errno);
  temporary_.name.clear();
  // No name of its own is left to lose: a signal may end the run now.
  held_.reset();
  syncDirectory();
  // What the file system could not store has shown at the syncs, and the
  // new bulletin is in place: a close that fails now changes nothing.
  posix::closeOnce(file_.release());
  if (!swept_) sweep();
}

}  // namespace kestam
