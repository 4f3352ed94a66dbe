// SPDX-License-Identifier: MIT
// Root's rules: which directories, links and files a privileged run
// trusts, so that no other user can steer what it reads, writes or
// deletes. A refusal names what it refuses and why.
#include "platform/trust_rules.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "platform/errno_faults.h"
#include "platform/file_attributes.h"
#include "platform/posix_fd.h"

namespace kestam {

// The functions below that take a Trust refuse nothing at Trust::kernel: for any user but root,
// the kernel's own permission checks decide there.
Trust trustOfUser(unsigned user) { return user == 0 ? Trust::rootOnly : Trust::kernel; }

// The effective group is compared on its own because getgroups need not include it among the
// supplementary groups.
bool isOurGroup(unsigned group) {
  if (group == ::getegid()) return true;
  // Each answer is checked: a list asked for with room for none gives the
  // count instead, and a list made that long would hold group 0.
  const int count = KESTAM_SYSCALL(getgroups, 0, nullptr);
  if (count < 0) fail(errno, FileOperation::readOrWrite);
  if (count == 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int listed = KESTAM_SYSCALL(getgroups, count, groups.data());
  if (listed < 0) fail(errno, FileOperation::readOrWrite);
  // Cut to what the second call really filled: the rest of the vector is zeros, which would match
  // group 0.
  groups.resize(static_cast<std::size_t>(listed));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The kernel sets AT_SECURE at exec, for instance for a set-user-ID or set-group-ID program, so
// the answer does not change when the process later changes its ids.
bool startedWithPrivilege() { return ::getauxval(AT_SECURE) != 0; }

namespace trust {

// Opens with a semicolon because it is appended to a finished reason.
const char* const kRunAsOwner = "; run kestam as the host's own user (crontab -u USER)";

// An empty subject stands for the working directory and is shown as ".".
void refuse(const std::string& subject, const std::string& why) {
  throw FileFailure{FileFault::accessDenied, why, subject.empty() ? "." : subject};
}

void refuseFile(const std::string& why) { throw FileFailure{FileFault::accessDenied, why}; }

// Each S_IS macro compares the whole type field, so at most one matches and the order of the tests
// is free. A mode without type bits gives FileType::other.
FileType fileTypeOf(unsigned mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISCHR(mode)) return FileType::characterDevice;
  if (S_ISBLK(mode)) return FileType::blockDevice;
  if (S_ISFIFO(mode)) return FileType::fifo;
  if (S_ISSOCK(mode)) return FileType::socket;
  if (S_ISLNK(mode)) return FileType::symbolicLink;
  return FileType::other;
}

std::string describe(FileType type) {
  switch (type) {
    case FileType::directory:
      return "a directory";
    case FileType::fifo:
      return "a FIFO";
    case FileType::socket:
      return "a socket";
    case FileType::characterDevice:
      return "a character device";
    case FileType::blockDevice:
      return "a block device";
    case FileType::symbolicLink:
      return "a symbolic link";
    // refuseType and judgeHardLinks both deal with regular files before they ask for a
    // description, so the text below is not what they would print for one.
    case FileType::regular:
    case FileType::unseen:
    case FileType::other:
      break;
  }
  return "no regular file";
}

// At Trust::kernel the directory is not looked at and the result is false. True means a sticky
// directory that anyone may write, which judgeEntry and judgeHolder know as `shared`.
bool judgeReached(Trust trust, int directory, const struct stat& info, const std::string& shown,
                  bool onJudgedFileSystem) {
  return trust == Trust::rootOnly && judgeDirectory(directory, info, shown, onJudgedFileSystem);
}

void judgeEntry(Trust trust, bool shared, const struct stat& info, const std::string& shown) {
  if (trust == Trust::rootOnly && shared) judgeSharedEntry(info, shown);
}

// Stricter than judgeEntry: here root's ownership of an entry does not help, as the directory
// itself is refused.
void judgeHolder(Trust trust, bool shared, const std::string& shown) {
  if (trust == Trust::rootOnly && shared)
    refuse(shown, std::string("anyone may write it, so root uses no file in it") + kRunAsOwner);
}

// Linux's getcwd puts "(unreachable)" before a path outside the process's root, so a first
// character other than '/' gives the case away. The test for empty comes first because front()
// needs a character.
void judgeWorkingDirectoryPath(Trust trust, const std::string& path) {
  if (trust == Trust::rootOnly && (path.empty() || path.front() != '/'))
    refuse(path,
           "the working directory lies outside this process's root, so root does not trust it");
}

void judgeWorkingDirectoryReached(Trust trust, const std::string& path, bool same) {
  if (trust == Trust::rootOnly && !same)
    refuse(path, "no longer leads to the working directory, so root does not trust it");
}

// With `replacing`, a character device such as /dev/null passes; without it, the same device is
// refused. A FIFO is refused either way, and a directory is reported as EISDIR.
void refuseType(FileType type, bool replacing) {
  if (type == FileType::unseen || type == FileType::regular) return;
  if (type == FileType::directory) fail(EISDIR, FileOperation::openOrCreate);
  if (!replacing) refuseFile(describe(type) + ", not a regular file");
  if (type != FileType::characterDevice)
    refuseFile(describe(type) + ", neither a regular file nor a character device");
}

namespace {

using posix::Fd;

// Who besides root may write a directory whose mode shows group write.
enum class Writers { owningGroup, namedEntry, none };

// By `directory`'s access ACL, if it has one: with an ACL the group bits
// are the mask, and only the entries it lets write may; without one they
// are the owning group's. A named entry of `user` is no other writer.
Writers groupWriters(int directory, unsigned user = 0) {
  // Extended attributes cannot be read through an O_PATH descriptor.
  Fd readable(KESTAM_SYSCALL(openat, directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) fail(errno, FileOperation::openOrCreate);
  std::string stored;
  if (const int error = readAttribute(readable.get(), kAccessAcl, stored); error != 0) {
    // No ACL is stored, or the file system keeps none, so the group bits mean the owning group.
    // Any other error is reported, since taking it for "no ACL" could hide a writer.
    if (error == ENODATA || error == ENOTSUP) return Writers::owningGroup;
    fail(error, FileOperation::openOrCreate);
  }
  // Starts true because an ACL without a mask entry limits nobody.
  bool maskWrites = true;
  bool namedWrites = false;
  bool owningGroupWrites = false;
  for (const acl::Entry& entry : acl::entries(stored)) {
    const bool writes = (entry.permissions & acl::kWrite) != 0;
    if (entry.tag == acl::kMask) maskWrites = writes;
    if (entry.tag == acl::kOwningGroup) owningGroupWrites = writes;
    // A named group counts whichever it is, group 0 too; a named user
    // only when it is not root.
    if (((entry.tag == acl::kUser && entry.id != 0 && entry.id != user) ||
         entry.tag == acl::kGroup) &&
        writes)
      namedWrites = true;
  }
  // The mask caps named users, named groups and the owning group alike, so without write in it
  // their own entries do not matter.
  if (!maskWrites) return Writers::none;
  if (namedWrites) return Writers::namedEntry;
  // The mode can show group write while nobody has it: a mask of rwx with an owning group of r-x
  // and no named writer gives none.
  return owningGroupWrites ? Writers::owningGroup : Writers::none;
}

}  // namespace

// Gives the reason of the first rule that the link breaks, or nothing when it may be followed. The
// tests of the owner come last because they mean something only once the file system's word on
// owners is accepted.
std::optional<std::string> whyNotFollowed(const LinkFacts& facts) {
  const std::string link = "a symbolic link that belongs to uid " + std::to_string(facts.owner);
  const std::string notFollowed =
      facts.follower == 0
          ? std::string(", which root does not follow") + kRunAsOwner
          : ", which a run as uid " + std::to_string(facts.follower) + " does not follow";
  if (facts.noSymFollow) return link + " on a file system mounted nosymfollow" + notFollowed;
  // Whoever runs: the file it names is an open one, not a path to walk.
  if (facts.proc == mounts::ProcLink::magic)
    return std::string("a link on /proc to an open file (a magic link), which no run follows");
  if (facts.proc == mounts::ProcLink::untold)
    return std::string(
        "a link on /proc that may name an open file, which no run follows where the system "
        "cannot tell (no openat2)");
  // Its owner is what the mount's user says it is.
  if (facts.onFuse && facts.fuseMounter != facts.follower)
    return "a symbolic link on a FUSE file system " +
           (facts.fuseMounter ? "mounted by uid " + std::to_string(*facts.fuseMounter)
                              : std::string("whose mount cannot be told")) +
           notFollowed;
  if (facts.owner != 0 && facts.owner != facts.follower) return link + notFollowed;
  // Both bits are needed: 01777 counts, 0777 and 01755 do not. A link that gets this far is root's
  // or the follower's own, so only root's link can still fail: uid 1000 follows it in root's /tmp,
  // but not in such a directory of uid 1001.
  const bool sharedSticky = (facts.directoryMode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (sharedSticky && facts.owner != facts.follower && facts.owner != facts.directoryOwner)
    return link + " in a sticky directory anyone may write, of uid " +
           std::to_string(facts.directoryOwner) + notFollowed;
  return std::nullopt;
}

void judgeLink(const LinkFacts& facts, const std::string& shown) {
  if (const auto why = whyNotFollowed(facts)) refuse(shown, *why);
}

void judgeHardLinks(int directory, const struct stat& entry, const std::string& shown,
                    unsigned user) {
  // A directory's link count commonly grows with its subdirectories, so it says nothing about a
  // second name.
  if (entry.st_nlink <= 1 || S_ISDIR(entry.st_mode)) return;
  struct stat holder {};
  if (KESTAM_SYSCALL(fstat, directory, &holder) != 0) fail(errno, FileOperation::openOrCreate);
  // Root writes anything: whom else its mode and ACL let write counts.
  std::string writers;
  // The sticky bit is no excuse here: it restricts removing and renaming entries, not adding them,
  // and adding a link is what matters.
  if ((holder.st_mode & S_IWOTH) != 0) {
    writers = "anyone may write";
  } else if (holder.st_uid != 0 && holder.st_uid != user) {
    // The owner counts whatever the mode says, as an owner can give himself write permission at
    // any time.
    writers = "of uid " + std::to_string(holder.st_uid);
  } else if ((holder.st_mode & S_IWGRP) != 0) {
    // `user` is passed on so that an ACL entry naming the run's own user is not taken for another
    // writer.
    switch (groupWriters(directory, user)) {
      case Writers::owningGroup:
        writers = "group " + std::to_string(holder.st_gid) + " may write";
        break;
      case Writers::namedEntry:
        writers = "whose access ACL lets another user or group write";
        break;
      case Writers::none:
        break;
    }
  }
  // Only root and `user` may add names to this directory, so the extra links are accepted.
  if (writers.empty()) return;
  const bool link = S_ISLNK(entry.st_mode);
  // For a regular file with 2 links in root's directory of mode 0775, group 50 and no ACL, this
  // reads "a file with 2 hard links in a directory group 50 may write; another user may have made
  // one, so no run uses it".
  const std::string why =
      std::string(link                     ? "a symbolic link"
                  : S_ISREG(entry.st_mode) ? "a file"
                                           : describe(fileTypeOf(entry.st_mode))) +
      " with " + std::to_string(entry.st_nlink) + " hard links in a directory " + writers +
      "; another user may have made one, so no run " + (link ? "follows" : "uses") + " it";
  if (shown.empty()) refuseFile(why);
  refuse(shown, why);
}

// Looks at the mode alone, so it holds for root too, whom the kernel would let write. 0444 is
// read-only, 0644 is not.
bool readOnlyForEveryone(unsigned mode) { return (mode & 0222) == 0; }

void refuseIfReadOnly(unsigned mode) {
  if (!readOnlyForEveryone(mode)) return;
  // The mask 07777 leaves at most four octal digits, which fit with the terminator. A regular
  // file's 0100444 prints as 0444.
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
  refuseFile(std::string("read-only (mode ") + octal + "), so it is not written");
}

std::optional<std::string> whyFileSystemUntrusted(long type) {
  if (type == mounts::kFuseType)
    return "lies on a FUSE file system, whose user may claim any owner for its files";
  return std::nullopt;
}

// Returns only for a directory that passes: true where it is sticky and anyone may write it, so
// that its entries need judging one by one, false where root alone may write. Every refusal
// throws.
bool judgeDirectory(int directory, const struct stat& info, const std::string& shown,
                    bool onJudgedFileSystem) {
  // Put together only for a refusal: a trusted path is judged on every run.
  const auto below = [] {
    return std::string(", so root does not trust what lies below") + kRunAsOwner;
  };
  if (info.st_uid != 0) refuse(shown, "belongs to uid " + std::to_string(info.st_uid) + below());
  // The fstatfs call is spared when the caller has already judged this file system.
  if (!onJudgedFileSystem) {
    struct statfs mount {};
    if (KESTAM_SYSCALL(fstatfs, directory, &mount) != 0) fail(errno, FileOperation::openOrCreate);
    if (const auto why = whyFileSystemUntrusted(static_cast<long>(mount.f_type)))
      refuse(shown, *why + below());
  }
  // Where anyone may write, who else may does not matter.
  if ((info.st_mode & S_IWOTH) != 0) {
    // Without the sticky bit, anyone could rename or remove even root's entries and put others in
    // their place.
    if ((info.st_mode & S_ISVTX) == 0) refuse(shown, "anyone may write it" + below());
    return true;
  }
  // With an ACL this bit shows the mask, so when it is clear no named entry can write either, and
  // the ACL need not be read.
  if ((info.st_mode & S_IWGRP) != 0) {
    switch (groupWriters(directory)) {
      // refuse throws, so this case does not run on into the next.
      case Writers::owningGroup:
        refuse(shown, "group " + std::to_string(info.st_gid) + " may write it" + below());
      case Writers::namedEntry:
        refuse(shown, "its access ACL lets another user or group write it" + below());
      case Writers::none:
        break;
    }
  }
  return false;
}

// Root's own entry passes, since the sticky bit keeps other users from replacing it.
void judgeSharedEntry(const struct stat& info, const std::string& shown) {
  if (info.st_uid != 0)
    refuse(shown, "belongs to uid " + std::to_string(info.st_uid) +
                      " in a directory anyone may write, so root does not trust it" + kRunAsOwner);
}

void judgeSettingsFile(const struct stat& info) {
  if (info.st_uid != 0)
    refuseFile("belongs to uid " + std::to_string(info.st_uid) + ", so root does not trust it" +
               kRunAsOwner);
  // The ACL need not be read: its mask shows in the group bits, so a write it grants to a named
  // user is caught here. 0644 passes, 0664 is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refuseFile(std::string("group or others may write it, so root does not trust it") +
               kRunAsOwner);
}

}  // namespace trust
}  // namespace kestam
