// SPDX-License-Identifier: MIT
// Temporary names: random, so that no other user can guess or take them
// all, and recognised exactly, so that a later run removes only what a
// dead run left; where the directory cannot be listed, a few known ones
// first, so that a later run can still find them.
#include "platform/temporary_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/file_system.h"
#include "platform/directory_listing.h"
#include "platform/errno_faults.h"
#include "platform/posix_fd.h"

namespace kestam {

namespace {

using posix::Fd;

constexpr std::size_t kDigits = 16;

std::string temporaryPrefix(const std::string& target) { return "." + target + ".kestam-"; }

std::string nameWith(const std::string& target, std::uint64_t digits) {
  std::string name = temporaryPrefix(target);
  for (int shift = 4 * (kDigits - 1); shift >= 0; shift -= 4)
    name += "0123456789abcdef"[(digits >> shift) & 0xF];
  return name;
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kDigits && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t randomDigits() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t count = KESTAM_SYSCALL(getrandom, bytes + got, sizeof value - got, 0);
    if (count < 0) fail(errno, FileOperation::openOrCreate);
    got += static_cast<std::size_t>(count);
  }
  return value;
}

// The user's id, then the slot: the same names for every run of the user.
std::string knownName(const std::string& target, unsigned slot, uid_t user) {
  return nameWith(target, std::uint64_t{user} << 32 | slot);
}

[[noreturn]] void namesTaken() {
  throw FileFailure{FileFault::noDirectoryEntry,
                    "each of the " + std::to_string(kNameTries) +
                        " random names tried for the new file beside it was taken"};
}

struct flock wholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  return range;
}

// Whether no live run holds `file` (open for writing): a run's write lock
// stands in the way of ours, a reader's read lock does not count.
bool isDead(int file) {
  if (holdAsLive(file)) return true;
  if (errno != EAGAIN && errno != EACCES) return false;
  struct flock holder = wholeFile(F_WRLCK);
  return KESTAM_SYSCALL(fcntl, file, F_OFD_GETLK, &holder) == 0 && holder.l_type == F_RDLCK;
}

// Removes `name` if it is a file a dead run left; whether it did.
bool removeIfDead(int directory, const std::string& name, uid_t bulletinOwner, uid_t user) {
  const Fd found(KESTAM_SYSCALL(openat, directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  struct stat again {};
  if (!found.valid() || KESTAM_SYSCALL(fstat, found.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink != 1 || !(info.st_uid == user || (user == 0 && info.st_uid == bulletinOwner)))
    return false;
  // That very file opened, through /proc, whatever the name leads to now;
  // for writing, as only a write lock tells a live run's file.
  const std::string self = posix::procPath(found.get());
  const Fd file(KESTAM_SYSCALL(open, self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid() || !isDead(file.get())) return false;
  return KESTAM_SYSCALL(fstatat, directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
         again.st_dev == info.st_dev && again.st_ino == info.st_ino &&
         KESTAM_SYSCALL(unlinkat, directory, name.c_str(), 0) == 0;
}

}  // namespace

std::string nameToTry(const std::string& target, bool listable, unsigned attempt, uid_t user) {
  const unsigned known = listable ? 0 : kKnownNames;
  if (attempt < known) return knownName(target, attempt, user);
  if (attempt >= known + kNameTries) namesTaken();
  return nameWith(target, randomDigits());
}

bool holdAsLive(int file) {
  struct flock range = wholeFile(F_WRLCK);
  return KESTAM_SYSCALL(fcntl, file, F_OFD_SETLK, &range) == 0;
}

unsigned removeLeftovers(int directory, bool listable, const std::string& target,
                         uid_t bulletinOwner, uid_t user, const std::string& ours) {
  unsigned removed = 0;
  if (!listable) {
    for (unsigned slot = 0; slot < kKnownNames; ++slot) {
      const std::string name = knownName(target, slot, user);
      removed += name != ours && removeIfDead(directory, name, bulletinOwner, user) ? 1 : 0;
    }
    return removed;
  }
  const std::string prefix = temporaryPrefix(target);
  // What cannot be listed or looked at is left for a later run.
  listEntries(directory, [&](std::string_view entry) {
    if (entry != ours && isTemporaryName(entry, prefix) &&
        removeIfDead(directory, std::string(entry), bulletinOwner, user))
      ++removed;
    return false;
  });
  return removed;
}

}  // namespace kestam
