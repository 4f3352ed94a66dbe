// Root's rules: which directories, links and files a privileged run
// trusts, so that no other user can steer what it reads, writes or
// deletes. A refusal names what it refuses and why.
#include "platform/trust_rules.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "platform/errno_faults.h"
#include "platform/file_system.h"
#include "platform/posix_fd.h"

namespace kestam {

Trust trustOfThisProcess() { return ::geteuid() == 0 ? Trust::rootOnly : Trust::kernel; }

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

// The fields of a POSIX access ACL as stored in its extended attribute:
// a 4-byte version, then 8-byte entries, all little-endian.
constexpr std::uint16_t kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10, kAclWrite = 0x2;

// Whether `directory`'s access ACL lets a user or group other than root
// write it. Only asked when its mode shows group write, which with an ACL
// is the mask: without it no named entry may write anyway.
bool aclLetsOthersWrite(int directory) {
  // Extended attributes cannot be read through an O_PATH descriptor.
  Fd readable(KESTAM_SYSCALL(openat, directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) throwFailure(errno, FileOperation::openOrCreate);
  std::vector<unsigned char> acl(4 + 8 * 64);
  ssize_t length = -1;
  for (;;) {
    length = KESTAM_SYSCALL(fgetxattr, readable.get(), "system.posix_acl_access", acl.data(), acl.size());
    if (length >= 0 || errno != ERANGE) break;
    acl.resize(acl.size() * 2);
  }
  if (length < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return false;
    throwFailure(errno, FileOperation::openOrCreate);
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

}  // namespace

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

void judgeLink(const struct stat& info, const std::string& shown) {
  if (info.st_uid != 0)
    refuse(shown, "a symbolic link that belongs to uid " + std::to_string(info.st_uid) +
                      ", which root does not follow" + kRunAsOwner);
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
    refuseFile(std::string("group or others may write it, so root does not trust it") + kRunAsOwner);
}

}  // namespace trust
}  // namespace kestam
