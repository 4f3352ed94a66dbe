// SPDX-License-Identifier: MIT
// kestam-bench-floor: the least a run can do, for the benchmark to time
// kestam against. Run in a host directory, it does the system work of a run
// and nothing more: it writes the banner, reads KESTAM.CFG for the three
// paths, reads the menu, reads the whole user file in 128 KiB blocks into
// one buffer, and replaces the bulletin as durably as a run must: an
// unnamed file in the bulletin's directory, synced, linked under a random
// name and renamed over the old one, and the directory synced. No lock, no
// check of who owns
// what, no counting, none of the host's path rules: a plain path as the settings give it.
// Exit status 0, or the number of the step that failed.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kBlock = 128 * 1024;
alignas(4096) char block[kBlock];

// About the size of the bulletin kestam writes for the benchmark's hosts.
constexpr std::size_t kBulletinSize = 2048;
char bulletin[kBulletinSize];

constexpr char kBanner[] = "kestam-bench-floor\r\nThe least a run can do.\r\n";

// Reads `path` in blocks of `size` into `into` until a short read; false
// when it cannot be opened or read. Only the first block stays in `into`.
bool readWhole(const char* path, char* into, std::size_t size, std::size_t* first) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  bool firstRead = true;
  while ((got = ::read(fd, into, size)) > 0) {
    if (firstRead && first != nullptr) *first = static_cast<std::size_t>(got);
    firstRead = false;
    if (static_cast<std::size_t>(got) < size) break;
  }
  ::close(fd);
  return got >= 0;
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

}  // namespace

int main(int argc, char** argv) {
  // --no-sync: the same without the syncs, so that the benchmark can show
  // what they cost.
  const bool sync = !(argc > 1 && std::strcmp(argv[1], "--no-sync") == 0);
  if (::write(STDOUT_FILENO, kBanner, sizeof kBanner - 1) < 0) {
    // Output that cannot be written is lost; the run goes on.
  }

  char settings[4096];
  std::size_t settingsLength = 0;
  if (!readWhole("KESTAM.CFG", settings, sizeof settings, &settingsLength)) return 1;
  char userDir[256], menuDir[256], base[256];
  if (!settingsLine(settings, settingsLength, 1, userDir, sizeof userDir) ||
      !settingsLine(settings, settingsLength, 2, menuDir, sizeof menuDir) ||
      !settingsLine(settings, settingsLength, 3, base, sizeof base))
    return 2;

  char path[512];
  std::snprintf(path, sizeof path, "%sEXTPROT.MNU", menuDir);
  char menu[4096];
  if (!readWhole(path, menu, sizeof menu, nullptr)) return 3;

  std::snprintf(path, sizeof path, "%sUSERS.DAT", userDir);
  if (!readWhole(path, block, kBlock, nullptr)) return 4;

  // The bulletin's directory and its name there.
  char target[512];
  std::snprintf(target, sizeof target, "%s.BBS", base);
  const char* slash = std::strrchr(target, '/');
  char directory[512] = ".";
  if (slash != nullptr) {
    std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - target + 1),
                  target);
  }
  const char* name = slash != nullptr ? slash + 1 : target;

  std::memset(bulletin, '=', sizeof bulletin);
  const int fd = ::open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return 5;
  if (::write(fd, bulletin, sizeof bulletin) != static_cast<ssize_t>(sizeof bulletin)) return 6;
  if (sync && ::fsync(fd) != 0) return 7;
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return 8;
  char temporary[600];
  std::snprintf(temporary, sizeof temporary, "%s/.%s.%02x%02x%02x%02x%02x%02x%02x%02x", directory,
                name, random[0], random[1], random[2], random[3], random[4], random[5], random[6],
                random[7]);
  if (::linkat(fd, "", AT_FDCWD, temporary, AT_EMPTY_PATH) != 0) {
    // Without the right to link by descriptor, by its name in /proc.
    char byName[64];
    std::snprintf(byName, sizeof byName, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, byName, AT_FDCWD, temporary, AT_SYMLINK_FOLLOW) != 0) return 9;
  }
  if (::rename(temporary, target) != 0) {
    ::unlink(temporary);
    return 10;
  }
  ::close(fd);
  // The new name on the disk too.
  const int held = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held < 0 || (sync && ::fsync(held) != 0)) return 11;
  ::close(held);
  return 0;
}
