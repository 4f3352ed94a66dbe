// Replacing the bulletin. whyInPlace() alone decides between a new file
// renamed over the old one and the old file written over; the rest carries
// out what it decided.
#include "platform/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/errno_faults.h"
#include "platform/path_walk.h"
#include "platform/trust_rules.h"

namespace kestam {

std::optional<InPlace> whyInPlace(const ReplaceFacts& facts) {
  if (facts.characterDevice) return InPlace::characterDevice;
  if (facts.links > 1) return InPlace::severalLinks;
  // Its group bits would take the mask, and its named entries be lost.
  if (facts.hasAccessAcl) return InPlace::accessAcl;
  if (!facts.mayCreateInDirectory) return InPlace::closedDirectory;
  // Not ours to give away: no run ever takes another user's file over.
  if (!facts.mayGiveOwner) return InPlace::foreignOwner;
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

[[noreturn]] void fail(int error, FileOperation operation = FileOperation::openOrCreate) {
  throwFailure(error, operation);
}

// A name for a new file beside `target` that no other run uses.
std::string temporaryName(const std::string& target, unsigned attempt) {
  return "." + target + ".kestam-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

bool inGroups(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// What decides how the existing file `old` (its fstat `info`) in
// `directory` is written.
ReplaceFacts factsOf(int directory, int old, const struct stat& info) {
  ReplaceFacts facts;
  facts.characterDevice = S_ISCHR(info.st_mode);
  facts.links = static_cast<unsigned>(info.st_nlink);
  facts.hasAccessAcl =
      KESTAM_SYSCALL(fgetxattr, old, "system.posix_acl_access", nullptr, 0) >= 0;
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

}  // namespace

FileReplacement::FileReplacement(int directory, const std::string& name) : target_(name) {
  // The file there now, opened for writing but not cut: the kernel says
  // whether this process may write it (its mode, an ACL, an immutable
  // flag), so that a rename never gets round the file's own rights.
  Fd old(KESTAM_SYSCALL(openat, directory, name.c_str(), O_WRONLY | kOpenFlags));
  struct stat oldInfo {};
  if (!old.valid()) {
    if (errno != ENOENT) failOpenAt(directory, name, errno);
  } else {
    if (KESTAM_SYSCALL(fstat, old.get(), &oldInfo) != 0) fail(errno);
    if (S_ISDIR(oldInfo.st_mode)) fail(EISDIR);
    if (!S_ISREG(oldInfo.st_mode) && !S_ISCHR(oldInfo.st_mode))
      trust::refuseFile(trust::describe(oldInfo.st_mode) +
                        ", neither a regular file nor a character device");
    inPlace_ = whyInPlace(factsOf(directory, old.get(), oldInfo));
    if (inPlace_) {
      file_ = blocking(std::move(old));
      return;
    }
  }

  temporary_.directory = Fd(KESTAM_SYSCALL(fcntl, directory, F_DUPFD_CLOEXEC, 0));
  if (!temporary_.directory.valid()) fail(errno);
  // 0666 less the umask for a new bulletin, as for any new file.
  file_ = Fd(KESTAM_SYSCALL(openat, directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!file_.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, which no signal may leave behind.
    held_ = std::make_unique<HeldSignals>();
    for (unsigned attempt = 0; !file_.valid() && attempt < 100; ++attempt) {
      std::string temporary = temporaryName(name, attempt);
      file_ = Fd(KESTAM_SYSCALL(openat, directory, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666));
      if (file_.valid()) temporary_.name = std::move(temporary);
      else if (errno != EEXIST) break;
    }
  }
  if (!file_.valid()) fail(errno);
  if (old.valid()) {
    struct stat fresh {};
    if (KESTAM_SYSCALL(fstat, file_.get(), &fresh) != 0) fail(errno);
    if ((fresh.st_uid != oldInfo.st_uid || fresh.st_gid != oldInfo.st_gid) &&
        KESTAM_SYSCALL(fchown, file_.get(), oldInfo.st_uid, oldInfo.st_gid) != 0)
      fail(errno);
    if (KESTAM_SYSCALL(fchmod, file_.get(), oldInfo.st_mode & 07777) != 0) fail(errno);
  }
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

void FileReplacement::commit() {
  if (inPlace_) {
    // A file written in place loses what lies past the new bytes only now,
    // once all of them are there. A device has no length.
    struct stat info {};
    if (KESTAM_SYSCALL(fstat, file_.get(), &info) != 0) fail(errno, FileOperation::readOrWrite);
    if (S_ISREG(info.st_mode)) {
      const off_t written = KESTAM_SYSCALL(lseek, file_.get(), 0, SEEK_CUR);
      if (written < 0 ||
          (written < info.st_size && KESTAM_SYSCALL(ftruncate, file_.get(), written) != 0))
        fail(errno, FileOperation::readOrWrite);
    }
    // After EINTR the descriptor is gone all the same (Linux), and retrying
    // could close a descriptor someone else has just been given.
    if (KESTAM_SYSCALL_ONCE(close, file_.release()) != 0 && errno != EINTR)
      fail(errno, FileOperation::readOrWrite);
    return;
  }
  const int directory = temporary_.directory.get();
  if (!held_) held_ = std::make_unique<HeldSignals>();
  if (temporary_.name.empty()) {
    // An unnamed file gets a name of its own first: linkat cannot replace.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    for (unsigned attempt = 0; temporary_.name.empty(); ++attempt) {
      std::string name = temporaryName(target_, attempt);
      // By descriptor needs a capability; through /proc it needs none.
      if (KESTAM_SYSCALL(linkat, file_.get(), "", directory, name.c_str(), AT_EMPTY_PATH) == 0 ||
          ((errno == ENOENT || errno == EPERM) &&
           KESTAM_SYSCALL(linkat, AT_FDCWD, self.c_str(), directory, name.c_str(),
                          AT_SYMLINK_FOLLOW) == 0)) {
        temporary_.name = std::move(name);
      } else if (errno != EEXIST || attempt >= 100) {
        fail(errno, FileOperation::readOrWrite);
      }
    }
  }
  // What the file system could not store yet shows here, before the old
  // bulletin is let go.
  if (KESTAM_SYSCALL_ONCE(close, file_.release()) != 0 && errno != EINTR)
    fail(errno, FileOperation::readOrWrite);
  if (KESTAM_SYSCALL(renameat, directory, temporary_.name.c_str(), directory, target_.c_str()) != 0)
    fail(errno, FileOperation::readOrWrite);
  temporary_.name.clear();
}

}  // namespace kestam
