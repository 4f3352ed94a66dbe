// SPDX-License-Identifier: MIT
// What a dead run left beside the bulletin: a run removes only a file
// named as a run's new file, regular, its user's and held by no live run,
// whatever a reader holds on it; and leftovers that used up the file
// system's inodes go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bulletin_replace_e2e.h"
#include "platform/posix_fd.h"

namespace kestam::bulletin_replace {
namespace {

/// A whole-file lock of `type` for fcntl.
struct flock wholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  return range;
}

/// What another user (kNobody) who may only read two files can hold on
/// them, held until the object goes: a shared flock on `flocked`, as
/// `flock -s FILE sleep 60` takes, and a read lock (fcntl) on `readLocked`.
class ReadersLocks {
 public:
  ReadersLocks(const std::string& flocked, const std::string& readLocked) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      struct flock range = wholeFile(F_RDLCK);
      const int first = testing::becomeUser(kNobody) ? ::open(flocked.c_str(), O_RDONLY) : -1;
      const int second = first < 0 ? -1 : ::open(readLocked.c_str(), O_RDONLY);
      if (second < 0 || ::flock(first, LOCK_SH) != 0 || ::fcntl(second, F_SETLK, &range) != 0)
        _exit(1);
      if (::write(ready[1], "x", 1) != 1) _exit(1);
      ::pause();
      _exit(0);
    }
    holder_.emplace(child);
    ::close(ready[1]);
    char byte;
    taken_ = child > 0 && posix::retryOnInterrupt([&] { return ::read(ready[0], &byte, 1); }) == 1;
    ::close(ready[0]);
  }
  /// Whether both locks were taken.
  bool taken() const { return taken_; }

 private:
  std::optional<testing::ChildProcess> holder_;
  bool taken_ = false;
};

// What a run removes beside the bulletin, whether it replaces it or writes
// it in place: only a file named as a run's new file is, regular, its user's,
// and held by no live run (a write lock, as a run holds its file); links are
// not followed, and nothing else is touched. What a reader of a dead run's
// file holds on it (another user's flock -s, or read lock) keeps nothing.
TEST(LeftoversRemoved, OnlyADeadRunsFile) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "written in place" : "replaced");
    Host host;
    if (inPlace) fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
    const std::string prefix = "." + kBulletin + ".kestam-";
    const std::string dead = prefix + "0123456789abcdef";
    const std::string live = prefix + "fedcba9876543210";
    host.dir.write(dead, kNew.substr(0, 100));
    host.dir.write(live, kNew.substr(0, 200));
    const posix::Fd held(::open((host.dir / live).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    struct flock range = wholeFile(F_WRLCK);
    ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &range), 0);
    // Dead runs' files, of the bulletin's mode, that another user holds.
    const std::vector<std::string> readersHold = {prefix + "00000000000000f1",
                                                  prefix + "00000000000000f2"};
    std::optional<ReadersLocks> readers;
    if (testing::canSwitchUser()) {
      for (const std::string& name : readersHold) host.dir.write(name, kNew.substr(0, 300));
      readers.emplace(host.dir / readersHold[0], host.dir / readersHold[1]);
      ASSERT_TRUE(readers->taken());
    }
    // A symbolic link, a directory and a FIFO by that pattern, and names
    // beside it.
    fs::create_directory(host.dir / "ELSEWHERE");
    host.dir.write("ELSEWHERE/KEEP", "kept");
    fs::create_symlink("ELSEWHERE/KEEP", host.dir / (prefix + "00000000000000aa"));
    fs::create_directory(host.dir / (prefix + "00000000000000bb"));
    ASSERT_EQ(::mkfifo((host.dir / (prefix + "00000000000000cc")).c_str(), 0600), 0);
    // A second name of a file of the user's, which no run's new file has.
    host.dir.write("ELSEWHERE/LINKED", "linked");
    fs::create_hard_link(host.dir / "ELSEWHERE/LINKED", host.dir / (prefix + "00000000000000ab"));
    for (const std::string& near :
         {prefix + "00000000000000d", prefix + "00000000000000DD", prefix + "1234-0",
          prefix + "00000000000000ee0", std::string(".OTHER.BBS.kestam-00000000000000ff")})
      host.dir.write(near, "near");
    if (testing::canSwitchUser())
      testing::fileAsNobody(host.dir / (prefix + "0000000000000011"), kNew.substr(0, 50), 0600);
    testing::Snapshot expected = testing::snapshot(host.dir.path());
    // The bulletin's names change, and the inputs would only fill a report.
    const std::vector<std::string> aside = {kBulletin, "COPY.BBS", "USERS.DAT", "KESTAM.CFG"};
    for (const std::string& name : aside) expected.erase(host.dir / name);
    expected.erase(host.dir / dead);
    for (const std::string& name : readersHold) expected.erase(host.dir / name);

    const auto run = testing::runKestam(host.dir.path());

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    testing::Snapshot after = testing::snapshot(host.dir.path());
    for (const std::string& name : aside) after.erase(host.dir / name);
    EXPECT_EQ(after, expected);
  }
}

// The run's listings of a directory, for what killed runs left and for a
// name's other spellings (here the missing menu's), are its own business:
// root's run, or the owner's, leaves the directory's access time, the
// host's directory and one the bulletin has of its own alike. Another
// user's run, which may not, lists it all the same, and removes a dead
// run's file of its own.
TEST(LeftoversRemoved, ListedWithoutMarkingTheDirectoryReadWhereTheRunMay) {
  const struct {
    const char* what;
    bool anotherUser;
    const char* bulletinDir;  // "" for the host's own
  } cases[] = {
      {"root's run", false, ""},
      {"root's run, the bulletin in a directory of its own", false, "OUT"},
      {"a run of another user than the directory's owner", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && !testing::canSwitchUser()) continue;
    Host host;
    std::string listed = host.dir.path();
    std::string bulletin = kBulletin;
    if (*c.bulletinDir != '\0') {
      fs::create_directory(host.dir / c.bulletinDir);
      listed = host.dir / c.bulletinDir;
      bulletin = std::string(c.bulletinDir) + "/" + kBulletin;
      host.dir.write("KESTAM.CFG", "Replace test host\r\n\r\n\r\n" + std::string(c.bulletinDir) +
                                       "/PROTOCOL\r\n");
      fs::rename(host.dir / kBulletin, host.dir / bulletin);
    }
    const std::string dead = (*c.bulletinDir != '\0' ? std::string(c.bulletinDir) + "/" : "") +
                             "." + kBulletin + ".kestam-0123456789abcdef";
    int user = -1;
    if (!c.anotherUser) {
      host.dir.write(dead, kNew.substr(0, 100));
    } else {
      // Root's directory, which anyone may write; the rest is nobody's.
      user = kNobody;
      ASSERT_EQ(::chmod(host.dir.path().c_str(), 0777), 0);
      for (const std::string& name :
           {kBulletin, std::string("USERS.DAT"), std::string("KESTAM.CFG")})
        own(host.dir / name, kNobody, kNobody, 0644);
      testing::fileAsNobody(host.dir / dead, kNew.substr(0, 100));
    }
    const bool readsShow = !c.anotherUser && testing::accessTimesShowReads();
    testing::markUnread(host.dir.path());

    const auto run = testing::runKestam(host.dir.path(), user);

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(kindOf(host.dir.read(bulletin)), "new");
    EXPECT_FALSE(host.dir.exists(dead));
    if (readsShow) {
      const std::vector<std::string> read = testing::readSinceMarked(host.dir.path());
      EXPECT_EQ(std::count(read.begin(), read.end(), listed), 0);
      // The files it reads show, as they should.
      EXPECT_EQ(std::count(read.begin(), read.end(), host.dir / "USERS.DAT"), 1);
    }
  }
}

// --- no room -------------------------------------------------------------------------

// What killed runs left has used up the file system's inodes: the run's
// create finds no room, removes it, and makes its bulletin all the same.
TEST(NoRoom, LeftoversThatUseUpTheInodesGoAndTheRunEndsWell) {
  KESTAM_SKIP_UNLESS_ROOT("to mount a loop device");
  HostDir base;
  LoopMount disk("ext4", base / "disk", "-N 256", 64);
  if (!disk.why.empty()) GTEST_SKIP() << disk.why;
  Host host(disk.mount);
  int planted = 0;
  for (;; ++planted) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016x", planted);
    const posix::Fd left(::open((host.dir / ("." + kBulletin + ".kestam-" + digits)).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!left.valid()) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      break;
    }
  }
  struct statvfs room {};
  ASSERT_EQ(::statvfs(host.dir.path().c_str(), &room), 0);
  ASSERT_EQ(room.f_ffree, 0u);
  ASSERT_GT(planted, 0);

  const auto run = testing::runKestam(host.dir.path());

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_EQ(namesIn(host.dir.path()), kHostNames);
  std::cout << "no inode left: " << planted << " files of killed runs removed\n";
}

}  // namespace
}  // namespace kestam::bulletin_replace
