// SPDX-License-Identifier: MIT
// kestam-bench-floor: the least a run can do, for the benchmark to time
// kestam against. Run in a host directory, it does only the work no run can
// skip: it writes a banner, reads KESTAM.CFG for the three paths, reads the
// menu, reads the whole user file and counts its records by protocol, and
// replaces the bulletin as durably as a run must: an unnamed file in the
// bulletin's directory with the old bulletin's mode, synced, linked under a
// random name and renamed over the old one, and the directory synced. No
// lock, no check of who owns what, no look before an open, none of the
// host's path rules, no copy of attributes, no sweep of leftovers: plain
// paths as the settings give them; the user file, the new file and the
// directory are left for the exit to close.
// Exit status 0, or the number of the step that failed.
//
//   --no-sync        the same without the two syncs, so that the benchmark
//                    can show what they cost
//   --block-kib N    read the user file in blocks of N KiB (at most 2048)
//                    instead of by the rule below, to measure other blocks
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kRecord = 1024;     // a user record
constexpr std::size_t kProtocolAt = 418;  // its default protocol, 16 bits, little-endian

// The block for the user file: a thirty-second of the file in whole 16 KiB,
// between 16 KiB and 256 KiB, and 512 KiB from 512 MiB up, the fastest rule
// measured for the floor and kestam's own (README, "Performance"; the
// benchmark's --floor-blocks measures it again). Page-aligned and static,
// as kestam's is: only the pages a read touches are ever faulted in.
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMostBlock = 2048 * kKiB;  // room for --block-kib
alignas(4096) unsigned char block[kMostBlock];

std::size_t blockFor(std::uint64_t size) {
  if (size >= 512 * kKiB * kKiB) return 512 * kKiB;
  const std::uint64_t share = (size / 32 + 16 * kKiB - 1) / (16 * kKiB) * (16 * kKiB);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 16 * kKiB, 256 * kKiB));
}

// The bulletin: the 256 counts, as many bytes as kestam's bulletin for the
// benchmark's hosts has, about.
std::uint64_t counts[256];

constexpr char kBanner[] = "kestam-bench-floor\r\nThe least a run can do.\r\n";

// Reads a small file at `path` into `into`, up to a short read (its end);
// its length, or -1 when it cannot be opened or read.
long readSmall(const char* path, char* into, std::size_t room) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t length = 0;
  while (length < room) {
    const std::size_t wanted = room - length;
    const ssize_t got = ::read(fd, into + length, wanted);
    if (got < 0) return -1;
    length += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < wanted) break;
  }
  ::close(fd);
  return static_cast<long>(length);
}

// The value of line `index` (from 0) of the settings in `text`, copied into
// `value` (a C string); false when there are not that many lines.
bool settingsLine(const char* text, std::size_t length, int index, char* value, std::size_t room) {
  std::size_t at = 0;
  for (int line = 0; line < index; ++line) {
    const void* end = std::memchr(text + at, '\n', length - at);
    if (end == nullptr) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(end) - text) + 1;
  }
  std::size_t n = 0;
  while (at + n < length && text[at + n] != '\r' && text[at + n] != '\n' && n + 1 < room) ++n;
  std::memcpy(value, text + at, n);
  value[n] = '\0';
  return true;
}

// A C string built by appending; `good` false once it would not fit.
struct Text {
  char data[600] = "";
  std::size_t length = 0;
  bool good = true;
  Text& operator<<(const char* more) {
    const std::size_t n = std::strlen(more);
    if (length + n + 1 > sizeof data) {
      good = false;
    } else {
      std::memcpy(data + length, more, n + 1);
      length += n;
    }
    return *this;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool sync = true;
  std::size_t fixedBlock = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-sync") == 0) sync = false;
    if (std::strcmp(argv[i], "--block-kib") == 0 && i + 1 < argc) {
      fixedBlock = std::min<std::size_t>(std::strtoul(argv[++i], nullptr, 10) * kKiB, kMostBlock);
      if (fixedBlock == 0) return 20;
    }
  }
  if (::write(STDOUT_FILENO, kBanner, sizeof kBanner - 1) < 0) {
    // Output that cannot be written is lost; the run goes on.
  }

  char settings[4096];
  const long settingsLength = readSmall("KESTAM.CFG", settings, sizeof settings);
  if (settingsLength < 0) return 1;
  const auto length = static_cast<std::size_t>(settingsLength);
  char userDir[256], menuDir[256], base[256];
  if (!settingsLine(settings, length, 1, userDir, sizeof userDir) ||
      !settingsLine(settings, length, 2, menuDir, sizeof menuDir) ||
      !settingsLine(settings, length, 3, base, sizeof base))
    return 2;

  char menu[4096];
  Text menuPath;
  menuPath << menuDir << "EXTPROT.MNU";
  if (!menuPath.good || readSmall(menuPath.data, menu, sizeof menu) < 0) return 3;

  // The user file: its size for the block, then every whole record read
  // once and counted by its value, as kestam counts them.
  Text usersPath;
  usersPath << userDir << "USERS.DAT";
  const int users = usersPath.good ? ::open(usersPath.data, O_RDONLY | O_CLOEXEC) : -1;
  struct stat status;
  if (users < 0 || ::fstat(users, &status) != 0) return 4;
  std::uint64_t left = static_cast<std::uint64_t>(status.st_size) / kRecord * kRecord;
  const std::size_t size = fixedBlock != 0 ? fixedBlock : blockFor(left);
  while (left > 0) {
    const ssize_t got =
        ::read(users, block, static_cast<std::size_t>(std::min<std::uint64_t>(left, size)));
    if (got < 0) return 4;
    const std::size_t whole = static_cast<std::size_t>(got) / kRecord;
    for (std::size_t r = 0; r < whole; ++r) {
      const unsigned char* value = block + r * kRecord + kProtocolAt;
      const auto protocol = static_cast<std::uint16_t>(value[0] | value[1] << 8);
      if (protocol < 256) ++counts[protocol];
    }
    if (got == 0 || whole * kRecord < static_cast<std::size_t>(got)) break;  // it shrank
    left -= static_cast<std::uint64_t>(got);
  }

  // The bulletin, its directory and its name there.
  Text target;
  target << base << ".BBS";
  if (!target.good) return 5;
  const char* slash = std::strrchr(target.data, '/');
  Text directory;
  if (slash == nullptr) {
    directory << ".";
  } else {
    directory = target;
    directory.length = std::max<std::size_t>(static_cast<std::size_t>(slash - target.data), 1);
    directory.data[directory.length] = '\0';
  }
  const char* name = slash != nullptr ? slash + 1 : target.data;

  // The old bulletin's mode for the new one. The benchmark's umask (022)
  // leaves the mode of its bulletins (0640) whole, so no fchmod.
  mode_t mode = 0644;
  if (::stat(target.data, &status) == 0) mode = status.st_mode & 07777;
  const int fd = ::open(directory.data, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return 5;
  if (::write(fd, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) return 6;
  if (sync && ::fsync(fd) != 0) return 7;
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return 8;
  static constexpr char kHex[] = "0123456789abcdef";
  char suffix[2 + 2 * sizeof random] = ".";
  for (std::size_t i = 0; i < sizeof random; ++i) {
    suffix[1 + 2 * i] = kHex[random[i] >> 4];
    suffix[2 + 2 * i] = kHex[random[i] & 15];
  }
  Text temporary;
  temporary << directory.data << "/." << name << suffix;
  if (!temporary.good) return 9;
  if (::linkat(fd, "", AT_FDCWD, temporary.data, AT_EMPTY_PATH) != 0) {
    // Without the right to link by descriptor, by its name in /proc.
    char digits[16];
    std::size_t n = sizeof digits;
    digits[--n] = '\0';
    for (int v = fd; v > 0 || n == sizeof digits - 1; v /= 10)
      digits[--n] = static_cast<char>('0' + v % 10);
    Text byName;
    byName << "/proc/self/fd/" << digits + n;
    if (::linkat(AT_FDCWD, byName.data, AT_FDCWD, temporary.data, AT_SYMLINK_FOLLOW) != 0) return 9;
  }
  if (::renameat(AT_FDCWD, temporary.data, AT_FDCWD, target.data) != 0) {
    ::unlink(temporary.data);
    return 10;
  }
  // The new name on the disk too.
  if (sync) {
    const int held = ::open(directory.data, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held < 0 || ::fsync(held) != 0) return 11;
  }
  return 0;
}
