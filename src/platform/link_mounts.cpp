// SPDX-License-Identifier: MIT
// What a link's mount says: read from the kernel as it stands, never from
// anything a user can write.
#include "platform/link_mounts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <vector>

#include "platform/errno_faults.h"
#include "platform/posix_fd.h"

namespace kestam::mounts {

namespace {

using posix::Fd;

// The kernel's value, for headers older than the flag.
#ifndef ST_NOSYMFOLLOW
constexpr unsigned long kNoSymFollow = 0x2000;
#else
constexpr unsigned long kNoSymFollow = ST_NOSYMFOLLOW;
#endif
constexpr unsigned long kFlagsValid = 0x0020;  // ST_VALID

// The `count`-th field of `line` (from 0), fields split by single blanks
// as mountinfo writes them; empty past the end.
std::string_view field(std::string_view line, std::size_t count) {
  std::size_t start = 0;
  for (; count > 0; --count) {
    const std::size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) return {};
    start = blank + 1;
  }
  return line.substr(start, line.find(' ', start) - start);
}

// A line longer than this cannot be one of the few short ones asked for:
// only its start is kept.
constexpr std::size_t kLongestLine = 64 * 1024;

// The device as mountinfo's third field gives it.
std::string deviceField(dev_t device) {
  return std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
}

}  // namespace

Mount mountOf(int file) {
  struct statfs mount {};
  if (KESTAM_SYSCALL(fstatfs, file, &mount) != 0) fail(errno);
  const auto flags = static_cast<unsigned long>(mount.f_flags);
  return Mount{static_cast<long>(mount.f_type),
               (flags & kFlagsValid) != 0 && (flags & kNoSymFollow) != 0};
}

std::optional<unsigned> fuseMounterIn(std::string_view line, dev_t device) {
  // ID, parent ID, major:minor, root, mount point, options, optional
  // fields up to "-", then type, source and the file system's options.
  if (field(line, 2) != deviceField(device)) return std::nullopt;
  std::size_t separator = 6;
  for (; field(line, separator) != "-"; ++separator)
    if (field(line, separator).empty()) return std::nullopt;
  const std::string_view options = field(line, separator + 3);
  for (std::size_t start = 0; start < options.size();) {
    const std::size_t end = std::min(options.find(',', start), options.size());
    const std::string_view option = options.substr(start, end - start);
    if (option.starts_with("user_id=")) {
      unsigned user = 0;
      const std::string_view digits = option.substr(8);
      const auto [rest, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), user);
      if (error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
      return user;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<unsigned> fuseMounter(dev_t device) {
  const Fd table(KESTAM_SYSCALL(open, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // Only the kernel's own table tells who made a mount.
  if (!table.valid() || mountOf(table.get()).type != kProcType) return std::nullopt;
  const std::string wanted = deviceField(device);
  std::string line;
  std::vector<char> piece(16 * 1024);
  for (off_t at = 0;;) {
    const ssize_t got = KESTAM_SYSCALL(pread, table.get(), piece.data(), piece.size(), at);
    if (got < 0) fail(errno);
    if (got == 0) return std::nullopt;  // the table holds no such mount
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      if (piece[static_cast<std::size_t>(i)] != '\n') {
        if (line.size() < kLongestLine) line += piece[static_cast<std::size_t>(i)];
        continue;
      }
      // A line cut short is of no FUSE mount, or its user cannot be told.
      if (field(line, 2) == wanted)
        return line.size() < kLongestLine ? fuseMounterIn(line, device) : std::nullopt;
      line.clear();
    }
  }
}

ProcLink procLink(int directory, const std::string& name) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;
  const Fd probe(static_cast<int>(
      KESTAM_SYSCALL(syscall, SYS_openat2, directory, name.c_str(), &how, sizeof how)));
  if (probe.valid()) return ProcLink::path;
  switch (errno) {
    case ELOOP:
      return ProcLink::magic;
    // Leads elsewhere, or nowhere: a path, which the walk follows by its
    // own rules and finds so.
    case EXDEV:
    case ENOENT:
    case ENOTDIR:
      return ProcLink::path;
    // No openat2 (a kernel before 5.6, an emulator), or a filter that
    // refuses it.
    case ENOSYS:
    case EPERM:
    case EINVAL:
    case E2BIG:
      return ProcLink::untold;
    default:
      fail(errno);
  }
}

}  // namespace kestam::mounts
