// SPDX-License-Identifier: MIT
#include "host_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kestam::testing {

// Gives tests a real host file system to work on: directories that clean up after themselves,
// records of what a tree holds or which of its names were read, files planted by another user, and
// runs of the kestam binary with its output caught. A test can fill a HostDir, take a snapshot,
// call runKestam and compare a second snapshot. Reads are traced another way: markUnread has to
// come before the run and readSinceMarked after it, since both rest on the access times that
// markOne sets and readSince checks. plantAsNobody and its two callers report failure through
// gtest assertions, while many of the other helpers throw std::runtime_error.
HostDir::HostDir() : HostDir(std::string()) {}

HostDir::HostDir(const std::string& base) {
  std::string pattern = temporaryPattern("host", base);
  // mkdtemp writes the chosen name over the end of the pattern, so the buffer must be writable and
  // path_ can be set only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Unprivileged runs must be able to enter it; only its owner may write
  // it, as a privileged run demands.
  std::filesystem::permissions(path_, static_cast<std::filesystem::perms>(0755));
}

void HostDir::giveTo(int user) const {
  // The mode stays 0755, so the right to write moves from the creator to the new owner.
  if (::chown(path_.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)) != 0)
    throw std::runtime_error("cannot give " + path_ + " away");
}

HostDir::~HostDir() {
  // The error_code overload keeps a failed removal from throwing, which in a destructor would end
  // the whole test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void HostDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::string HostDir::read(const std::string& name) const {
  std::ifstream in(*this / name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream bytes;
  // For an empty file this sets the failbit of `bytes`, not of `in`; str() still gives the empty
  // string, so an empty file reads as "" and is no error.
  bytes << in.rdbuf();
  return bytes.str();
}

bool HostDir::exists(const std::string& name) const {
  // symlink_status does not follow a link, so a link whose target is missing still counts as
  // existing.
  return std::filesystem::exists(std::filesystem::symlink_status(*this / name));
}

// The old directory is taken in the initializer, before the change. The working directory belongs
// to the whole process, so nested objects must go in reverse order of their making.
WorkingDirectory::WorkingDirectory(const std::string& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

Snapshot snapshot(const std::string& dir, const std::string& except) {
  namespace fs = std::filesystem;
  Snapshot seen;
  for (auto entry = fs::recursive_directory_iterator(dir);
       entry != fs::recursive_directory_iterator(); ++entry) {
    // The comparison is by spelling: `except` must be written as the iterator gives it, that is
    // `dir` + "/" + the rest. Without disable_recursion_pending the next ++ would still go down
    // into the directory left out.
    if (!except.empty() && entry->path() == except) {
      entry.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    if (::lstat(entry->path().c_str(), &info) != 0)
      throw std::runtime_error("cannot stat " + entry->path().string());
    // A regular file with mode 0644 owned by root gives, for instance, "0:0 33188 m12.5 = hi":
    // st_mode is printed in decimal with its type bits, so a file that turns into a link shows
    // too. The access time is left out because reading the bytes below may move it.
    std::string what = std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
                       std::to_string(info.st_mode) + " m" + std::to_string(info.st_mtim.tv_sec) +
                       "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISLNK(info.st_mode)) {
      what += " -> " + fs::read_symlink(entry->path()).string();
    } else if (S_ISREG(info.st_mode)) {
      std::ifstream in(entry->path(), std::ios::binary);
      what += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    seen[entry->path().string()] = what;
  }
  return seen;
}

// The ASSERT_ macros only return from this function, so a caller goes on after a failure unless it
// checks for one.
void plantAsNobody(const std::string& path, const std::function<bool(const char*)>& make) {
  const std::string parent = std::filesystem::path(path).parent_path();
  struct stat before {};
  ASSERT_EQ(::stat(parent.c_str(), &before), 0) << parent;
  const bool open = before.st_uid == 0;
  if (open) {
    ASSERT_EQ(::chmod(parent.c_str(), before.st_mode | 0777), 0);
  }
  // The result is kept and not asserted at once, so that a failed `make` cannot skip putting the
  // parent's mode back.
  const bool made = succeedsAsUser(kNobody, [&] { return make(path.c_str()); });
  if (open) {
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 040755
    // becomes 0755.
    ASSERT_EQ(::chmod(parent.c_str(), before.st_mode & 07777), 0);
  }
  ASSERT_TRUE(made) << path;
}

void linkAsNobody(const std::string& path, const std::string& to) {
  plantAsNobody(path, [&](const char* at) { return ::symlink(to.c_str(), at) == 0; });
}

void fileAsNobody(const std::string& path, const std::string& bytes, mode_t mode) {
  plantAsNobody(path, [&](const char* at) {
    // O_EXCL makes a name that is already there a failure, even if it is a link.
    const int fd = ::open(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool ok =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close comes before `ok` in the chain, so the descriptor is closed after a failed write too.
    // The chmod undoes the umask: a mode of 0666 under umask 022 is created as 0644 and then set
    // to 0666.
    return fd >= 0 && ::close(fd) == 0 && ok && ::chmod(at, mode) == 0;
  });
}

namespace {

void markOne(const std::string& path) {
  // UTIME_OMIT leaves the modification time alone, which snapshot records; the flag below marks a
  // link itself and not its target.
  const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot mark " + path);
}

bool readSince(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 &&
         (info.st_atim.tv_sec != 0 || info.st_atim.tv_nsec != 0);
}

}  // namespace

bool accessTimesShowReads() {
  std::string probe = temporaryPattern("atime");
  const posix::Fd file(::mkstemp(probe.data()));
  if (!file.valid()) return false;
  const bool written = ::write(file.get(), "x", 1) == 1;
  markOne(probe);
  char byte;
  const bool seen = written && ::pread(file.get(), &byte, 1, 0) == 1 && readSince(probe);
  ::unlink(probe.c_str());
  return seen;
}

bool holesKnownIn(const std::string& dir) {
  const std::string probe = dir + "/hole-probe";
  const posix::Fd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const bool known = fd.valid() && ::pwrite(fd.get(), "x", 1, 0) == 1 &&
                     ::ftruncate(fd.get(), 1 << 20) == 0 &&
                     ::lseek(fd.get(), 0, SEEK_HOLE) < (1 << 20);
  ::unlink(probe.c_str());
  return known;
}

void writeAt(const std::string& path, off_t offset, const std::string& bytes) {
  // There is no O_TRUNC, so repeated calls build up one file: "ab" at 8192 in a new file makes it
  // 8194 bytes long.
  const posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid() ||
      ::pwrite(fd.get(), bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write " + path);
}

void markUnread(const std::string& dir) {
  // All names first: listing a directory is a read, marking it is not.
  std::vector<std::string> names{dir};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.push_back(entry.path().string());
  for (const std::string& name : names) markOne(name);
}

std::vector<std::string> readSinceMarked(const std::string& dir) {
  std::vector<std::string> read;
  // Each is looked at before it is listed, which is a read itself.
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    if (readSince(at)) read.push_back(at);
    struct stat info {};
    // lstat makes a link to a directory count as a link: it can be reported but is not entered,
    // just as markUnread does not go through it.
    if (::lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(at))
      pending.push_back(entry.path().string());
  }
  return read;
}

std::optional<std::string> attributeOf(const std::string& path, const char* name) {
  const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  // The first call asked for the size alone. If the value has grown since, this call fails and the
  // result is nothing; if it has shrunk, the resize below cuts the spare bytes. An attribute that
  // exists with no bytes gives "" and not nullopt.
  const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

posix::Fd unlinkedTemporaryFile() {
  std::string pattern = temporaryPattern("out");
  posix::Fd file(::mkstemp(pattern.data()));
  if (!file.valid()) throw std::runtime_error("mkstemp failed in " + pattern);
  ::unlink(pattern.c_str());
  return file;
}

std::string readFromStart(int fd) {
  std::string bytes;
  char block[4096];
  for (;;) {
    // The offset is the count of bytes gathered so far, so 5000 bytes come as 4096, then 904, then
    // 0, which ends the loop. pread also leaves alone the file offset, which a forked child
    // shares.
    const ssize_t got = ::pread(fd, block, sizeof block, static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("cannot read back a run's output");
    if (got == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
  }
}

BinaryRun runKestam(const std::string& dir, int asUser, const char* binary,
                    std::chrono::seconds hangGuard) {
  if (binary == nullptr) binary = kestamBinaryFor(asUser);
  // Files take any amount of output while the parent waits, where a full pipe would block the
  // child. They are read only after exitStatusOf has returned.
  const posix::Fd out = unlinkedTemporaryFile();
  const posix::Fd err = unlinkedTemporaryFile();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // No controlling terminal, so that screen control has nowhere to go.
  if (child == 0) execKestamIn(dir.c_str(), binary, asUser, out.get(), err.get());
  BinaryRun run;
  run.exitStatus = exitStatusOf(child, hangGuard);
  run.output = readFromStart(out.get());
  run.errors = readFromStart(err.get());
  return run;
}

BoundSocket::BoundSocket(const std::string& path)
    : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!socket_.valid() || path.size() >= sizeof address.sun_path)
    throw std::runtime_error("no socket for " + path);
  // copy adds no terminator; the zeroed address supplies it, which is why a path as long as
  // sun_path is refused above. With the 108 bytes of Linux the longest path is 107.
  path.copy(address.sun_path, path.size());
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind a socket at " + path);
}

}  // namespace kestam::testing
