// SPDX-License-Identifier: MIT
// Temporary names: random, so that no other user can guess or take them
// all, and recognised exactly, so that a later run removes only what a
// dead run left.
#include "platform/temporary_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "core/file_system.h"
#include "platform/directory_listing.h"
#include "platform/errno_faults.h"
#include "platform/posix_fd.h"

namespace kestam {

namespace {

using posix::Fd;

constexpr std::size_t kRandomDigits = 16;

std::string temporaryPrefix(const std::string& target) { return "." + target + ".kestam-"; }

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kRandomDigits && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string temporaryName(const std::string& target) {
  unsigned char bytes[kRandomDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t count = KESTAM_SYSCALL(getrandom, bytes + got, sizeof bytes - got, 0);
    if (count < 0) fail(errno, FileOperation::openOrCreate);
    got += static_cast<std::size_t>(count);
  }
  std::string name = temporaryPrefix(target);
  for (const unsigned char byte : bytes) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 0xF];
  }
  return name;
}

void namesTaken() {
  throw FileFailure{FileFault::noDirectoryEntry,
                    "each of the " + std::to_string(kNameTries) +
                        " random names tried for the new file beside it was taken"};
}

void removeLeftovers(int directory, const std::string& target, uid_t bulletinOwner) {
  const std::string prefix = temporaryPrefix(target);
  const uid_t user = ::geteuid();
  // What cannot be listed or looked at is left for a later run.
  listEntries(directory, [&](std::string_view entry) {
    if (!isTemporaryName(entry, prefix)) return false;
    const std::string name(entry);
    const Fd found(
        KESTAM_SYSCALL(openat, directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    struct stat again {};
    if (!found.valid() || KESTAM_SYSCALL(fstat, found.get(), &info) != 0 ||
        !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        !(info.st_uid == user || (user == 0 && info.st_uid == bulletinOwner)))
      return false;
    // That very file opened, through /proc, whatever the name leads to now;
    // for writing, as an exclusive flock on NFS needs.
    const std::string self = posix::procPath(found.get());
    const Fd file(KESTAM_SYSCALL(open, self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // A live run holds its file locked from before it has a name.
    if (!file.valid() || KESTAM_SYSCALL(flock, file.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (KESTAM_SYSCALL(fstatat, directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == info.st_dev && again.st_ino == info.st_ino)
      KESTAM_SYSCALL(unlinkat, directory, name.c_str(), 0);
    return false;
  });
}

}  // namespace kestam
