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
#include <string>
#include <vector>

#include "platform/errno_faults.h"
#include "platform/file_attributes.h"
#include "platform/file_system.h"
#include "platform/posix_fd.h"

namespace kestam {

Trust trustOfThisProcess() { return ::geteuid() == 0 ? Trust::rootOnly : Trust::kernel; }

bool isOurGroup(unsigned group) {
  if (group == ::getegid()) return true;
  // Each answer is checked: a list asked for with room for none gives the
  // count instead, and a list made that long would hold group 0.
  const int count = KESTAM_SYSCALL(getgroups, 0, nullptr);
  if (count < 0) throwFailure(errno, FileOperation::readOrWrite);
  if (count == 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int listed = KESTAM_SYSCALL(getgroups, count, groups.data());
  if (listed < 0) throwFailure(errno, FileOperation::readOrWrite);
  groups.resize(static_cast<std::size_t>(listed));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool startedWithPrivilege() { return ::getauxval(AT_SECURE) != 0; }

namespace trust {

const char* const kRunAsOwner = "; run kestam as the host's own user (crontab -u USER)";

void refuse(const std::string& subject, const std::string& why) {
  throw FileFailure{FileFault::accessDenied, why, subject.empty() ? "." : subject};
}

void refuseFile(const std::string& why) { throw FileFailure{FileFault::accessDenied, why}; }

std::string describe(unsigned mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

namespace {

using posix::Fd;

// The kernel's value, for headers older than the flag.
#ifndef ST_NOSYMFOLLOW
constexpr unsigned long kNoSymFollow = 0x2000;
#else
constexpr unsigned long kNoSymFollow = ST_NOSYMFOLLOW;
#endif
constexpr unsigned long kFlagsValid = 0x0020;  // ST_VALID
constexpr long kFuseMagic = 0x65735546;

// Who besides root may write a directory whose mode shows group write.
enum class Writers { owningGroup, namedEntry, none };

// By `directory`'s access ACL, if it has one: with an ACL the group bits
// are the mask, and only the entries it lets write may; without one they
// are the owning group's.
Writers groupWriters(int directory) {
  // Extended attributes cannot be read through an O_PATH descriptor.
  Fd readable(KESTAM_SYSCALL(openat, directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) throwFailure(errno, FileOperation::openOrCreate);
  std::string stored;
  if (const int error = readAttribute(readable.get(), kAccessAcl, stored); error != 0) {
    if (error == ENODATA || error == ENOTSUP) return Writers::owningGroup;
    throwFailure(error, FileOperation::openOrCreate);
  }
  bool maskWrites = true;
  bool namedWrites = false;
  bool owningGroupWrites = false;
  for (const acl::Entry& entry : acl::entries(stored)) {
    const bool writes = (entry.permissions & acl::kWrite) != 0;
    if (entry.tag == acl::kMask) maskWrites = writes;
    if (entry.tag == acl::kOwningGroup) owningGroupWrites = writes;
    // A named group counts whichever it is, group 0 too; a named user
    // only when it is not root.
    if (((entry.tag == acl::kUser && entry.id != 0) || entry.tag == acl::kGroup) && writes)
      namedWrites = true;
  }
  if (!maskWrites) return Writers::none;
  if (namedWrites) return Writers::namedEntry;
  return owningGroupWrites ? Writers::owningGroup : Writers::none;
}

}  // namespace

std::optional<std::string> whyNotFollowed(const LinkFacts& facts) {
  const std::string link = "a symbolic link that belongs to uid " + std::to_string(facts.owner);
  const std::string notFollowed =
      facts.follower == 0
          ? std::string(", which root does not follow") + kRunAsOwner
          : ", which a run as uid " + std::to_string(facts.follower) + " does not follow";
  if (facts.noSymFollow) return link + " on a file system mounted nosymfollow" + notFollowed;
  if (facts.owner != 0 && facts.owner != facts.follower) return link + notFollowed;
  const bool sharedSticky = (facts.directoryMode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (sharedSticky && facts.owner != facts.follower && facts.owner != facts.directoryOwner)
    return link + " in a sticky directory anyone may write, of uid " +
           std::to_string(facts.directoryOwner) + notFollowed;
  return std::nullopt;
}

void judgeLink(const LinkFacts& facts, const std::string& shown) {
  if (const auto why = whyNotFollowed(facts)) refuse(shown, *why);
}

bool mountedNoSymFollow(int file) {
  struct statfs mount {};
  if (KESTAM_SYSCALL(fstatfs, file, &mount) != 0) throwFailure(errno, FileOperation::openOrCreate);
  const auto flags = static_cast<unsigned long>(mount.f_flags);
  return (flags & kFlagsValid) != 0 && (flags & kNoSymFollow) != 0;
}

std::optional<std::string> whyFileSystemUntrusted(long type) {
  if (type == kFuseMagic)
    return "lies on a FUSE file system, whose user may claim any owner for its files";
  return std::nullopt;
}

bool judgeDirectory(int directory, const struct stat& info, const std::string& shown,
                    bool onJudgedFileSystem) {
  // Put together only for a refusal: a trusted path is judged on every run.
  const auto below = [] {
    return std::string(", so root does not trust what lies below") + kRunAsOwner;
  };
  if (info.st_uid != 0) refuse(shown, "belongs to uid " + std::to_string(info.st_uid) + below());
  if (!onJudgedFileSystem) {
    struct statfs mount {};
    if (KESTAM_SYSCALL(fstatfs, directory, &mount) != 0)
      throwFailure(errno, FileOperation::openOrCreate);
    if (const auto why = whyFileSystemUntrusted(static_cast<long>(mount.f_type)))
      refuse(shown, *why + below());
  }
  // Where anyone may write, who else may does not matter.
  if ((info.st_mode & S_IWOTH) != 0) {
    if ((info.st_mode & S_ISVTX) == 0) refuse(shown, "anyone may write it" + below());
    return true;
  }
  if ((info.st_mode & S_IWGRP) != 0) {
    switch (groupWriters(directory)) {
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

void judgeSharedEntry(const struct stat& info, const std::string& shown) {
  if (info.st_uid != 0)
    refuse(shown, "belongs to uid " + std::to_string(info.st_uid) +
                      " in a directory anyone may write, so root does not trust it" + kRunAsOwner);
}

void judgeSettingsFile(const struct stat& info) {
  if (info.st_uid != 0)
    refuseFile("belongs to uid " + std::to_string(info.st_uid) + ", so root does not trust it" +
               kRunAsOwner);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refuseFile(std::string("group or others may write it, so root does not trust it") +
               kRunAsOwner);
}

}  // namespace trust
}  // namespace kestam
