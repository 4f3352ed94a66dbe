// SPDX-License-Identifier: MIT
// What a replace keeps of the bulletin it replaces: its mode and owner, a
// symbolic link and its target, a device, a second name, its access ACL,
// its extended attributes and its inode flags; and what a new bulletin
// gets where there was none. Where a user may not replace it, it is
// written in place.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bulletin_replace_e2e.h"
#include "case_name.h"
#include "platform/posix_fd.h"

namespace kestam::bulletin_replace {
namespace {

// --- what a replace keeps ---------------------------------------------------------

struct Kept {
  const char* what;
  bool needsRoot;
  int asUser;
  std::function<void(const Host&)> setUp;
  const char* message;  // nullptr for a good run
  std::function<void(const Host&, const struct stat& before)> check;
};

void PrintTo(const Kept& c, std::ostream* out) { *out << c.what; }

class ReplaceKeeps : public ::testing::TestWithParam<Kept> {};

TEST_P(ReplaceKeeps, WhatTheBulletinWas) {
  const Kept& c = GetParam();
  if (c.needsRoot) {
    KESTAM_SKIP_UNLESS_ROOT();
  }
  Host host;
  c.setUp(host);
  const struct stat before = statOf(host.dir / kBulletin);
  const testing::Snapshot earlier = testing::snapshot(host.dir.path());
  const std::set<std::string> names = namesIn(host.dir.path());

  const auto run = testing::runKestam(host.dir.path(), c.asUser);

  if (c.message == nullptr) {
    EXPECT_EQ(run.output, banner());
    EXPECT_EQ(run.exitStatus, 0);
  } else {
    EXPECT_TRUE(testing::isReport(run.output, c.message, banner())) << run.output;
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(testing::snapshot(host.dir.path()), earlier);
  }
  EXPECT_EQ(namesIn(host.dir.path()), names);
  c.check(host, before);
}

/// Holds the new bulletin, written into the very file that was there.
void inPlace(const Host& host, const struct stat& before) {
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_EQ(statOf(host.dir / kBulletin).st_ino, before.st_ino);
}

void linkTo(const Host& host, const std::string& target) {
  fs::remove(host.dir / kBulletin);
  fs::create_symlink(target, host.dir / kBulletin);
}

/// The link still leads to the device, which is still the device.
std::function<void(const Host&, const struct stat&)> deviceKept(const std::string& device,
                                                                unsigned minorNumber) {
  return [device, minorNumber](const Host& host, const struct stat&) {
    EXPECT_EQ(fs::read_symlink(host.dir / kBulletin), device);
    const struct stat info = statOf(device);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(1, minorNumber));
  };
}

INSTANTIATE_TEST_SUITE_P(
    Bulletins, ReplaceKeeps,
    ::testing::Values(
        Kept{"another_users_mode_and_owner", true, -1,
             [](const Host& host) { own(host.dir / kBulletin, kNobody, kNobody, 0640); }, nullptr,
             [](const Host& host, const struct stat& before) {
               EXPECT_EQ(kindOf(host.bulletin()), "new");
               const struct stat after = statOf(host.dir / kBulletin);
               EXPECT_EQ(after.st_mode & 07777, 0640u);
               EXPECT_EQ(after.st_uid, before.st_uid);
               EXPECT_EQ(after.st_gid, before.st_gid);
             }},
        Kept{"a_symbolic_link_and_its_target_in_another_directory", false, -1,
             [](const Host& host) {
               fs::create_directory(host.dir / "REAL");
               host.dir.write("REAL/NEWS.BBS", kOld);
               linkTo(host, "REAL/NEWS.BBS");
             },
             nullptr,
             [](const Host& host, const struct stat&) {
               EXPECT_TRUE(fs::is_symlink(host.dir / kBulletin));
               EXPECT_EQ(fs::read_symlink(host.dir / kBulletin), "REAL/NEWS.BBS");
               EXPECT_EQ(kindOf(host.dir.read("REAL/NEWS.BBS")), "new");
             }},
        Kept{"dev_null", false, -1, [](const Host& host) { linkTo(host, "/dev/null"); }, nullptr,
             deviceKept("/dev/null", 3)},
        Kept{"dev_full", false, -1, [](const Host& host) { linkTo(host, "/dev/full"); },
             "Disk full", deviceKept("/dev/full", 7)},
        Kept{"two_hard_links", false, -1,
             [](const Host& host) {
               fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
             },
             nullptr,
             [](const Host& host, const struct stat& before) {
               inPlace(host, before);
               EXPECT_EQ(kindOf(host.dir.read("COPY.BBS")), "new");
               EXPECT_EQ(statOf(host.dir / "COPY.BBS").st_ino, before.st_ino);
             }},
        Kept{"ordinary_user_in_a_directory_they_may_not_write", true, kNobody,
             [](const Host& host) { own(host.dir / kBulletin, kNobody, kNobody, 0644); }, nullptr,
             inPlace},
        // Nothing there can be listed for what killed runs left, and the
        // bulletin is replaced all the same.
        Kept{"ordinary_user_in_a_directory_they_may_write_but_not_list", true, kNobody,
             [](const Host& host) {
               host.dir.giveTo(kNobody);
               own(host.dir / kBulletin, kNobody, kNobody, 0644);
               ASSERT_EQ(::chmod(host.dir.path().c_str(), 0300), 0);
             },
             nullptr,
             [](const Host& host, const struct stat& before) {
               EXPECT_EQ(kindOf(host.bulletin()), "new");
               EXPECT_NE(statOf(host.dir / kBulletin).st_ino, before.st_ino);
             }},
        // The directory would let the user rename over it; its own mode
        // is what refuses.
        Kept{"ordinary_user_and_their_read_only_bulletin", true, kNobody,
             [](const Host& host) {
               host.dir.giveTo(kNobody);
               own(host.dir / kBulletin, kNobody, kNobody, 0444);
             },
             "Path/File access error", [](const Host&, const struct stat&) {}},
        Kept{"ordinary_user_and_a_group_writable_bulletin_of_root", true, kNobody,
             [](const Host& host) {
               host.dir.giveTo(kNobody);
               own(host.dir / kBulletin, 0, kNobody, 0664);
             },
             nullptr,
             [](const Host& host, const struct stat& before) {
               inPlace(host, before);
               const struct stat after = statOf(host.dir / kBulletin);
               EXPECT_EQ(after.st_uid, 0u);
               EXPECT_EQ(after.st_gid, static_cast<gid_t>(kNobody));
               EXPECT_EQ(after.st_mode & 07777, 0664u);
             }}),
    testing::caseName<Kept>);

// --- extended attributes and ACLs -------------------------------------------------

const char* const kAccessAcl = "system.posix_acl_access";

/// user::rw- user:65534:rw- group::r-- mask::rw- other::r--, as the
/// kernel stores an access ACL.
std::string aclNamingNobody() {
  std::string acl;
  const auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] :
       std::initializer_list<std::array<std::uint32_t, 3>>{{0x01, 6, ~0u},
                                                           {0x02, 6, std::uint32_t{kNobody}},
                                                           {0x04, 4, ~0u},
                                                           {0x10, 6, ~0u},
                                                           {0x20, 4, ~0u}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}

/// Gives `dir` a default ACL that lets kNobody do anything, as setfacl
/// does; false if it cannot.
bool giveDefaultAcl(const std::string& dir) {
  const std::string setfacl = testing::onPath("setfacl");
  if (setfacl.empty()) return false;
  const std::string command =
      setfacl + " -d -m u:" + std::to_string(kNobody) + ":rwx '" + dir + "'";
  return std::system(command.c_str()) == 0;
}

// A new bulletin has what the old one had, its ACL and extended attributes
// included, and is still put in place by a rename (a new inode) however
// often that is done; a directory's default ACL gives it nothing of its own.
TEST(ReplaceKeepsAttributes, AccessAclByRenameAndByteForByte) {
  KESTAM_SKIP_UNLESS_ROOT("the ACL names another user");
  Host host;
  const std::string bulletin = host.dir / kBulletin;
  const std::string acl = aclNamingNobody();
  if (::setxattr(bulletin.c_str(), kAccessAcl, acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access ACLs here: " << std::strerror(errno);
  const struct stat before = statOf(bulletin);

  const auto run = testing::runKestam(host.dir.path());

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  const struct stat after = statOf(bulletin);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(attributeOf(bulletin, kAccessAcl), acl);
  EXPECT_EQ(namesIn(host.dir.path()), kHostNames);
}

TEST(ReplaceKeepsAttributes, NoAclFromTheDirectorysDefaultRunAfterRun) {
  Host host;
  if (!giveDefaultAcl(host.dir.path())) GTEST_SKIP() << "setfacl cannot give a default ACL here";
  // Written anew, so that it has no ACL of the default's.
  fs::remove(host.dir / kBulletin);
  {
    const posix::Fd plain(
        ::open((host.dir / kBulletin).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(plain.valid());
  }
  ASSERT_EQ(::removexattr((host.dir / kBulletin).c_str(), kAccessAcl), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod((host.dir / kBulletin).c_str(), 0644), 0);
  host.restore();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const struct stat before = statOf(host.dir / kBulletin);
    const auto done = testing::runKestam(host.dir.path());
    EXPECT_EQ(done.exitStatus, 0) << done.output << done.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    const struct stat after = statOf(host.dir / kBulletin);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(attributeOf(host.dir / kBulletin, kAccessAcl), std::nullopt);
    host.restore();
  }
}

// A bulletin made where there was none gets what any new file of mode
// 0666 gets there: the kernel's own choice, taken from a file the test
// creates beside it.
TEST(ReplaceKeepsAttributes, NewBulletinGetsWhatAnyNewFileGets) {
  for (const bool withDefault : {false, true}) {
    SCOPED_TRACE(withDefault ? "a default ACL" : "no default ACL");
    Host host;
    if (withDefault && !giveDefaultAcl(host.dir.path()))
      GTEST_SKIP() << "setfacl cannot give a default ACL here";
    fs::remove(host.dir / kBulletin);
    const std::string like = host.dir.path() + "/LIKE";
    {
      const posix::Fd made(::open(like.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
      ASSERT_TRUE(made.valid());
    }
    const struct stat expected = statOf(like);
    const auto expectedAcl = attributeOf(like, kAccessAcl);
    ASSERT_EQ(expectedAcl.has_value(), withDefault);
    fs::remove(like);

    const auto run = testing::runKestam(host.dir.path());

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    EXPECT_EQ(statOf(host.dir / kBulletin).st_mode & 07777, expected.st_mode & 07777);
    EXPECT_EQ(attributeOf(host.dir / kBulletin, kAccessAcl), expectedAcl);
  }
}

TEST(ReplaceKeepsAttributes, UserAttributes) {
  Host host;
  const std::string bulletin = host.dir / kBulletin;
  const std::string note = "read at 04:10";
  if (::setxattr(bulletin.c_str(), "user.note", note.data(), note.size(), 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  const struct stat before = statOf(bulletin);

  const auto run = testing::runKestam(host.dir.path());

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_NE(statOf(bulletin).st_ino, before.st_ino);
  EXPECT_EQ(attributeOf(bulletin, "user.note"), note);
}

// The kernel's trusted and security attributes: root gives them to the new
// file; another user may not, so the bulletin that has one is written in
// place and keeps it.
TEST(ReplaceKeepsAttributes, TrustedAndSecurityOnesByRootOrInPlace) {
  KESTAM_SKIP_UNLESS_ROOT("to set attributes only root may set");
  for (const int user : {-1, kNobody}) {
    SCOPED_TRACE(user < 0 ? "root" : "another user");
    Host host;
    const std::string bulletin = host.dir / kBulletin;
    if (user >= 0) {
      host.dir.giveTo(user);
      own(bulletin, user, user, 0644);
    }
    const std::vector<std::pair<const char*, std::string>> attributes = {
        {"trusted.kestam_test", "only root sees this"}, {"security.kestam_test", "a label"}};
    for (const auto& [name, value] : attributes)
      if (::setxattr(bulletin.c_str(), name, value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "cannot set " << name << " here: " << std::strerror(errno);
    const struct stat before = statOf(bulletin);

    const auto run = testing::runKestam(host.dir.path(), user);

    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    const bool replaced = statOf(bulletin).st_ino != before.st_ino;
    EXPECT_EQ(replaced, user < 0);
    for (const auto& [name, value] : attributes)
      EXPECT_EQ(attributeOf(bulletin, name), value) << name;
  }
}

// --- the inode's flags (chattr) ------------------------------------------------------

/// The inode flags of `path` (a file or a directory), or -1.
int inodeFlags(const std::string& path) {
  const posix::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  return file.valid() && ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) == 0 ? flags : -1;
}

// The flags the bulletin's user set on it (chattr +d +A +S) go with it to
// the new file; none that the new file would take from its directory and
// the old one did not have.
TEST(ReplaceKeepsInodeFlags, WhatTheUserSetAndNoneFromTheDirectory) {
  KESTAM_SKIP_UNLESS_ROOT("to mount a loop device");
  constexpr int kSet = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
  for (const std::string type : {"ext4", "xfs"}) {
    SCOPED_TRACE(type);
    HostDir base;
    LoopMount disk(type, base / "disk");
    if (!disk.why.empty()) {
      std::cout << "skipped on " << type << ": " << disk.why << "\n";
      continue;
    }
    const struct {
      const char* what;
      int bulletin, directory;
    } cases[] = {{"the bulletin's own", kSet, 0}, {"the directory's", 0, kSet}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Host host(disk.mount);
      ASSERT_TRUE(changeFlags(host.dir.path(), c.directory));
      ASSERT_TRUE(changeFlags(host.dir / kBulletin, c.bulletin));
      const ino_t inode = statOf(host.dir / kBulletin).st_ino;

      const auto run = testing::runKestam(host.dir.path());

      EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
      EXPECT_EQ(kindOf(host.bulletin()), "new");
      EXPECT_NE(statOf(host.dir / kBulletin).st_ino, inode);
      EXPECT_EQ(inodeFlags(host.dir / kBulletin) & kSet, c.bulletin);
    }
  }
}

}  // namespace
}  // namespace kestam::bulletin_replace
