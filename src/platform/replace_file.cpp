// SPDX-License-Identifier: MIT
// Replacing the bulletin. whyInPlace() alone decides between a new file
// renamed over the old one and the old file written over; the rest carries
// out what it decided.
#include "platform/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
#include "platform/file_attributes.h"
#include "platform/path_walk.h"
#include "platform/temporary_files.h"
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

[[noreturn]] void failWrite(int error) { fail(error, FileOperation::readOrWrite); }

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
                                            (info.st_gid == newGroup || isOurGroup(info.st_gid)));
  return facts;
}

// A writable file to be written over in place: a device is written as it
// expects to be, blocking.
Fd blocking(Fd file) {
  const int now = KESTAM_SYSCALL(fcntl, file.get(), F_GETFL);
  if (now < 0 || KESTAM_SYSCALL(fcntl, file.get(), F_SETFL, now & ~O_NONBLOCK) != 0) fail(errno);
  return file;
}

}  // namespace

FileReplacement::FileReplacement(int directory, const std::string& name) : target_(name) {
  // The directory of its own, opened for reading so that commit() can list
  // it for what killed runs left; one that may not be read is held as the
  // walk found it, and nothing is listed.
  temporary_.directory =
      Fd(KESTAM_SYSCALL(openat, directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  listable_ = temporary_.directory.valid();
  if (!listable_) temporary_.directory = Fd(KESTAM_SYSCALL(fcntl, directory, F_DUPFD_CLOEXEC, 0));
  if (!temporary_.directory.valid()) fail(errno);
  // The file there now, opened for writing but not cut: the kernel says
  // whether this process may write it (its mode, an ACL, an immutable
  // flag), so that a rename never gets round the file's own rights.
  Fd old(KESTAM_SYSCALL(openat, directory, name.c_str(), O_WRONLY | kOpenFlags));
  struct stat oldInfo {};
  std::optional<Attributes> attributes;
  if (!old.valid()) {
    if (errno != ENOENT) failOpenAt(directory, name, errno, true);
  } else {
    if (KESTAM_SYSCALL(fstat, old.get(), &oldInfo) != 0) fail(errno);
    trust::refuseType(trust::fileTypeOf(oldInfo.st_mode), true);
    // Root's open gets past both; no run writes either.
    trust::refuseIfReadOnly(oldInfo.st_mode);
    trust::judgeHardLinks(directory, oldInfo, "", ::geteuid());
    owner_ = oldInfo.st_uid;
    attributes = attributesOf(old.get());
    inPlace_ = whyInPlace(factsOf(directory, oldInfo, attributes.has_value()));
  }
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

  // Unnamed, it is out of every other user's reach until it is whole, so
  // it may be made with the mode it is to have (the umask, or the
  // directory's default ACL, still applies): commit() then has no mode to
  // give in the common case. A named one is made 0600 below.
  const mode_t unnamedMode = replacesOld_ ? mode_ & 0777 : 0666;
  file_ = Fd(KESTAM_SYSCALL(openat, directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, unnamedMode));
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
      // Only its owner may open it until it is whole: its mode and all
      // else come at commit().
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
}

FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;

// Not put in place: nothing of it may stay. A file written in place is
// only closed: cutting it now would lose the old bytes past the new.
FileReplacement::~FileReplacement() = default;

FileReplacement::Temporary::Temporary(Temporary&& other) noexcept
    : directory(std::move(other.directory)), name(std::exchange(other.name, {})) {}

FileReplacement::Temporary::~Temporary() {
  if (!name.empty()) KESTAM_SYSCALL(unlinkat, directory.get(), name.c_str(), 0);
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
    if (KESTAM_SYSCALL(fsetxattr, file, name.c_str(), value.data(), value.size(), 0) != 0)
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
    if (posix::closeOnce(file_.release()) != 0) failWrite(errno);
    // A device's directory is no place of the run's.
    if (S_ISREG(info.st_mode) && listable_)
      removeLeftovers(temporary_.directory.get(), target_, owner_);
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
    const std::string self = posix::procPath(file_.get());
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
  if (listable_) removeLeftovers(directory, target_, owner_);
}

}  // namespace kestam
