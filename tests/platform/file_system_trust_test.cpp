// SPDX-License-Identifier: MIT
// The real file system on a shared host: what a privileged run refuses to
// follow or touch, the links no run follows, and the files that are no
// regular files. Files another user plants are planted by a child that has
// become nobody, which needs root; what needs no other user runs for
// anyone.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_layer_probes.h"
#include "fuse_mount.h"
#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "platform/trust_rules.h"
#include "refusal_texts.h"
#include "spawn.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::HostDir;
using testing::kNobody;
using testing::openByPath;
using testing::replaceByPath;
using testing::Use;
using testing::useAndClose;
using enum FileFault;
using mounts::ProcLink;

void setOwner(const std::string& path, uid_t user, gid_t group) {
  ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
}

using namespace testing::refusals;
const std::string kNobodysLink = othersLink(kNobody, 0);

// A host of the runner's own, the working directory, walked by the
// kernel's rules: for whoever runs the tests.
class OwnHost : public ::testing::Test {
 protected:
  HostDir host;
  testing::WorkingDirectory inHost{host.path()};
  PosixFileSystem kernel{Trust::kernel};
};

class SharedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAM_SKIP_UNLESS_ROOT("plants files as another user");
    // A directory only root may enter, with what another user wants.
    fs::create_directory(host / "Root");
    fs::permissions(host / "Root", fs::perms::owner_all);
    host.write("Root/secret", "root's secret\r\n");
  }

  /// A directory of `mode`, owned by `user` and group `group`.
  std::string directory(const std::string& name, mode_t mode, uid_t user = 0, gid_t group = 0) {
    fs::create_directory(host / name);
    EXPECT_EQ(::chmod((host / name).c_str(), mode), 0);
    setOwner(host / name, user, group);
    return host / name;
  }

  HostDir host;
  // As the walk names it, from the working directory's own path.
  const std::string shown = fs::canonical(host.path()).string();
  testing::WorkingDirectory inHost{host.path()};
  PosixFileSystem root{Trust::rootOnly};
  PosixFileSystem kernel{Trust::kernel};
};

// --- the rule on links, for every run -------------------------------------------

TEST(LinkRule, FollowsOnlyRootsOrTheFollowersOwnAndAsTheKernelWouldInStickyDirectories) {
  constexpr unsigned kPrivate = S_IFDIR | 0755, kSticky = S_IFDIR | 01777;
  constexpr unsigned kSysop = 1000, kOther = 1001;
  struct Case {
    const char* what;
    trust::LinkFacts facts;  // owner, follower, nosymfollow, directory's mode and owner
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"root's link, for root", {0, 0, false, kPrivate, 0}, std::nullopt},
      {"root's link, for the sysop", {0, kSysop, false, kPrivate, kSysop}, std::nullopt},
      {"the sysop's own link", {kSysop, kSysop, false, kPrivate, kOther}, std::nullopt},
      {"another user's link, for the sysop",
       {kOther, kSysop, false, kPrivate, kSysop},
       othersLink(kOther, kSysop)},
      {"the sysop's link, for root", {kSysop, 0, false, kPrivate, 0}, othersLink(kSysop, 0)},
      {"own link on a nosymfollow mount",
       {kSysop, kSysop, true, kPrivate, kSysop},
       noSymFollowLink(kSysop, kSysop)},
      {"root's link on a nosymfollow mount, for root",
       {0, 0, true, kPrivate, 0},
       noSymFollowLink(0, 0)},
      // protected_symlinks: the follower's own, or the directory owner's.
      {"own link in a sticky directory", {kSysop, kSysop, false, kSticky, 0}, std::nullopt},
      {"root's link in root's sticky directory", {0, kSysop, false, kSticky, 0}, std::nullopt},
      {"root's link in another user's sticky directory",
       {0, kSysop, false, kSticky, kOther},
       stickyLink(0, kOther, kSysop)},
      {"root's link in another user's sticky directory, for root",
       {0, 0, false, kSticky, kOther},
       std::nullopt},
      // Sticky but only its owner may write: no rule beyond the owner's.
      {"root's link in a private sticky directory",
       {0, kSysop, false, S_IFDIR | 01755, kOther},
       std::nullopt},
      // On /proc: /proc/self names a path; /proc/self/fd/1, the follower's
      // own, an open file.
      {"/proc/self", {0, kSysop, false, S_IFDIR | 0555, 0, ProcLink::path}, std::nullopt},
      {"own magic link",
       {kSysop, kSysop, false, S_IFDIR | 0500, kSysop, ProcLink::magic},
       kMagicLink},
      {"root's magic link, for root",
       {0, 0, false, S_IFDIR | 0500, 0, ProcLink::magic},
       kMagicLink},
      {"a link on /proc that cannot be told",
       {0, kSysop, false, S_IFDIR | 0555, 0, ProcLink::untold},
       kUntoldProcLink},
      // On FUSE, the owner is what the mount's user claims.
      {"own link on the follower's own FUSE mount",
       {kSysop, kSysop, false, kPrivate, kSysop, std::nullopt, true, kSysop},
       std::nullopt},
      {"a link the sysop seems to own on a FUSE mount root made",
       {kSysop, kSysop, false, kPrivate, kSysop, std::nullopt, true, 0u},
       fuseLink(0, kSysop)},
      {"root's link on another user's FUSE mount",
       {0, kSysop, false, kPrivate, kSysop, std::nullopt, true, kOther},
       fuseLink(kOther, kSysop)},
      {"a link on a FUSE mount that cannot be told",
       {kSysop, kSysop, false, kPrivate, kSysop, std::nullopt, true, std::nullopt},
       fuseLink(-1, kSysop)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trust::whyNotFollowed(c.facts), c.why);
  }
}

TEST(MountTable, TellsWhoMadeAFuseMountByItsDevice) {
  const struct {
    const char* line;
    dev_t device;
    std::optional<unsigned> mounter;
  } cases[] = {
      {"50 32 0:44 / /srv/share rw,nosuid,nodev,relatime - fuse /home/a rw,user_id=1000,"
       "group_id=1000,allow_other",
       makedev(0, 44), 1000},
      // Another device's line, one whose number begins the same too.
      {"50 32 0:44 / /srv/share rw - fuse /home/a rw,user_id=1000", makedev(0, 45), std::nullopt},
      {"50 32 0:44 / /srv/share rw - fuse /home/a rw,user_id=1000", makedev(0, 4), std::nullopt},
      // Optional fields before the separator, and a mount point named "-".
      {"61 32 0:51 / - rw,relatime shared:12 master:3 - fuse.sshfs host:/ rw,user_id=0,"
       "group_id=0",
       makedev(0, 51), 0},
      // The mount's own options are not the file system's.
      {"62 32 0:52 / /m rw,user_id=7 - fuse src rw,group_id=0", makedev(0, 52), std::nullopt},
      {"63 32 0:53 / /m rw - fuse src rw,user_id=7x", makedev(0, 53), std::nullopt},
      {"64 32 0:54 / /m rw", makedev(0, 54), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(mounts::fuseMounterIn(c.line, c.device), c.mounter);
  }
}

TEST(FileSystemRule, RootDoesNotTrustOwnersAUserMayClaim) {
  EXPECT_EQ(trust::whyFileSystemUntrusted(0x65735546),
            "lies on a FUSE file system, whose user may claim any owner for its files");
  // As statfs gives them: btrfs's does not fit a 32-bit long, and wraps.
  for (const long type : std::initializer_list<long>{0x01021994L /* tmpfs */, 0xEF53L /* ext4 */,
                                                     static_cast<long>(0x9123683EUL) /* btrfs */})
    EXPECT_EQ(trust::whyFileSystemUntrusted(type), std::nullopt);
}

/// Fails the n-th getgroups from now on with EINVAL, for the hook.
int getgroupsToFail = 0;
int failNthGetgroups(posix::SystemCall call) {
  return call == posix::SystemCall::getgroups && --getgroupsToFail == 0 ? EINVAL : 0;
}

TEST(GroupRule, OurGroupsAreTheEffectiveAndSupplementaryOnesAndAFailedListCountsNone) {
  KESTAM_SKIP_UNLESS_ROOT("takes groups of its own");
  constexpr gid_t kEffective = 12345, kSupplementary = 23456, kOthers = 34567;
  // In a child, whose groups can be set to leave group 0 out: 1 to 4 tell
  // which answer was wrong, 5 that a failed getgroups gave group 0, 6
  // that it was not raised.
  const int status = testing::statusInChild([] {
    const gid_t supplementary[] = {kSupplementary};
    if (::setgroups(1, supplementary) != 0 || ::setresgid(kEffective, kEffective, kEffective) != 0)
      return 100;
    if (!isOurGroup(kEffective)) return 1;
    if (!isOurGroup(kSupplementary)) return 2;
    if (isOurGroup(kOthers)) return 3;
    if (isOurGroup(0)) return 4;
    // Either call failing: never group 0 for a list asked with no room.
    for (const int call : {1, 2}) {
      getgroupsToFail = call;
      posix::systemCallFault = failNthGetgroups;
      bool counted = false;
      const auto failure = failureOf([&] { counted = isOurGroup(0); });
      posix::systemCallFault = nullptr;
      if (counted) return 5;
      if (!failure || failure->fault != deviceError) return 6;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// --- what root refuses ------------------------------------------------------

struct Refusal {
  const char* what;
  std::function<void(FileSystem&)> action;
  std::string subject;  // below the host, as the walk names it; "" for the file itself
  std::string reason;
};

TEST_F(SharedHost, RootRefusesWhatAnotherUserCouldRedirect) {
  directory("Nobodys", 0755, kNobody, kNobody);
  host.write("Nobodys/F", "f");
  directory("Open", 0777);
  host.write("Open/F", "f");
  directory("Tmp", 01777);
  host.write("Tmp/F", "f");
  directory("Group", 0775, 0, kNobody);
  host.write("Group/F", "f");
  directory("Group0", 0775, 0, 0);
  host.write("Group0/F", "f");
  directory("Safe", 0755);
  host.write("Safe/F", "f");
  testing::linkAsNobody(host / "Safe/TO_SECRET", host / "Root/secret");
  testing::linkAsNobody(host / "Safe/DANGLING.BBS", host / "Root/NEW.BBS");
  testing::linkAsNobody(host / "Safe/INTO_ROOT", host / "Root");
  // Root's own link, but into a directory that anyone may write.
  ASSERT_EQ(::symlink((shown + "/Open/F").c_str(), (host / "Safe/VIA_OPEN").c_str()), 0);
  host.write("Safe/CFG_NOBODY", "settings");
  setOwner(host / "Safe/CFG_NOBODY", kNobody, kNobody);
  host.write("Safe/CFG_GROUP", "settings");
  ASSERT_EQ(::chmod((host / "Safe/CFG_GROUP").c_str(), 0664), 0);
  host.write("Safe/CFG_OTHERS", "settings");
  ASSERT_EQ(::chmod((host / "Safe/CFG_OTHERS").c_str(), 0646), 0);

  const Refusal cases[] = {
      {"read in another user's directory",
       [](FileSystem& f) { openByPath(f, "NOBODYS\\F", OpenMode::readOnly); }, "Nobodys",
       ownedBy(kNobody)},
      {"replace in a directory anyone may write",
       [](FileSystem& f) { replaceByPath(f, "Open\\F"); }, "Open", kAnyoneMayWrite},
      {"create in a sticky directory anyone may write",
       [](FileSystem& f) { replaceByPath(f, "Tmp\\NEW"); }, "Tmp", kHolderAnyoneMayWrite},
      {"root's own file in a sticky directory anyone may write",
       [](FileSystem& f) { openByPath(f, "tmp\\f", OpenMode::readOnly); }, "Tmp",
       kHolderAnyoneMayWrite},
      {"walk into a directory another group may write", [](FileSystem& f) { f.locate("Group\\F"); },
       "Group", groupMayWrite(kNobody)},
      {"read in a directory root's group may write",
       [](FileSystem& f) { openByPath(f, "Group0\\F", OpenMode::readOnly); }, "Group0",
       groupMayWrite(0)},
      {"read through another user's link",
       [](FileSystem& f) { openByPath(f, "Safe\\TO_SECRET", OpenMode::readOnly); },
       "Safe/TO_SECRET", kNobodysLink},
      {"replace through another user's dangling link",
       [](FileSystem& f) { replaceByPath(f, "Safe\\DANGLING.BBS"); }, "Safe/DANGLING.BBS",
       kNobodysLink},
      {"walk through another user's link in the middle",
       [](FileSystem& f) { f.locate("Safe\\INTO_ROOT\\EXTPROT.MNU"); }, "Safe/INTO_ROOT",
       kNobodysLink},
      {"root's link into a directory anyone may write",
       [](FileSystem& f) { openByPath(f, "Safe\\VIA_OPEN", OpenMode::readOnly); }, "Open",
       kAnyoneMayWrite},
      {"settings another user owns",
       [](FileSystem& f) { openByPath(f, "Safe\\CFG_NOBODY", OpenMode::readTrusted); }, "",
       settingsOwnedBy(kNobody)},
      {"settings the group may write",
       [](FileSystem& f) { openByPath(f, "Safe\\CFG_GROUP", OpenMode::readTrusted); }, "",
       kSettingsOthersWrite},
      {"settings others may write",
       [](FileSystem& f) { openByPath(f, "Safe\\CFG_OTHERS", OpenMode::readTrusted); }, "",
       kSettingsOthersWrite},
  };
  const auto before = testing::snapshot(host.path());
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failure = failureOf([&] { c.action(root); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fault, accessDenied);
    EXPECT_EQ(failure->subject, c.subject.empty() ? "" : shown + "/" + c.subject);
    EXPECT_EQ(failure->reason, c.reason);
  }
  EXPECT_EQ(testing::snapshot(host.path()), before);

  // The kernel alone lets the same user read in those directories; the
  // rule on links holds for every run.
  EXPECT_EQ(failureOf([&] { useAndClose(kernel, "Nobodys\\F", Use::readOnly); }), std::nullopt);
  EXPECT_EQ(failureOf([&] { useAndClose(kernel, "Safe\\CFG_NOBODY", Use::readTrusted); }),
            std::nullopt);
  EXPECT_EQ(failureOf([&] { useAndClose(kernel, "Group0\\F", Use::readOnly); }), std::nullopt);
  for (const char* const link : {"Safe\\TO_SECRET", "Safe\\INTO_ROOT\\SECRET"}) {
    SCOPED_TRACE(link);
    const auto failure = failureOf([&] { useAndClose(kernel, link, Use::readOnly); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fault, accessDenied);
    EXPECT_EQ(failure->reason, kNobodysLink);
  }
  EXPECT_EQ(testing::snapshot(host.path()), before);
}

TEST_F(SharedHost, RootFollowsItsOwnLinksAndUsesDirectoriesOnlyItMayWrite) {
  directory("Safe", 0755);
  directory("Group", 0755, 0, kNobody);  // the group may not write
  host.write("Group/USERS.DAT", "users");
  ASSERT_EQ(::symlink("../Group/USERS.DAT", (host / "Safe/USERS.DAT").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (host / "Safe/NULL.BBS").c_str()), 0);
  ASSERT_EQ(::symlink("NEW.BBS", (host / "Safe/LINK.BBS").c_str()), 0);
  host.write("Safe/KESTAM.CFG", "settings");
  ASSERT_EQ(::chmod((host / "Safe/KESTAM.CFG").c_str(), 0644), 0);

  useAndClose(root, "safe\\kestam.cfg", Use::readTrusted);
  ReadFile users = openByPath(root, "SAFE\\USERS.DAT", OpenMode::readOnly);
  EXPECT_EQ(users.size(), 5);
  users.close();
  PendingReplacement bulletin = replaceByPath(root, "Safe\\NULL.BBS");
  bulletin.write(std::as_bytes(std::span("chart", 5)));
  bulletin.commit();
  // A root link that leads nowhere yet is followed to create its target.
  bulletin = replaceByPath(root, "Safe\\LINK.BBS");
  bulletin.write(std::as_bytes(std::span("chart", 5)));
  bulletin.commit();
  EXPECT_EQ(host.read("Safe/NEW.BBS"), "chart");
  host.write("Group/EXTPROT.MNU", "");
  Location menu = root.locate("group\\extprot.mnu");
  ReadFile probe = root.open(menu, OpenMode::readOnly);
  root.removeProbed(menu, probe);
  probe.close();
  EXPECT_FALSE(host.exists("Group/EXTPROT.MNU"));
}

// --- the rule on hard links, for every run ------------------------------------------

/// A hard link at `path` to `to`, itself if it is a symbolic link, as
/// anyone could make where the kernel's protected_hardlinks is off.
void hardLink(const std::string& to, const std::string& path) {
  ASSERT_EQ(::linkat(AT_FDCWD, to.c_str(), AT_FDCWD, path.c_str(), 0), 0) << path;
}

TEST_F(SharedHost, NoRunUsesAFileOrLinkOfTwoNamesWhereAnotherUserMayWrite) {
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* acl;                     // for setfacl -m
    std::optional<std::string> writers;  // who else may write it, as a refusal says
  } holders[] = {
      {"Tmp", 01777, 0, 0, nullptr, "anyone may write"},
      {"Open", 0777, 0, 0, nullptr, "anyone may write"},
      {"Group", 02775, 0, kNobody, nullptr, "group 65534 may write"},
      {"Nobodys", 0755, kNobody, kNobody, nullptr, "of uid 65534"},
      {"Acl", 0755, 0, 0, "u:65534:rwx", "whose access ACL lets another user or group write"},
      // The mask shows in the group bits, but only root's entry may write.
      {"MaskOnly", 0755, 0, 0, "u:65534:r-x,g::r-x,m::rwx", std::nullopt},
      {"Safe", 0755, 0, 0, nullptr, std::nullopt},
  };
  bool withoutAcls = false;
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    const std::string d = directory(h.name, h.mode, h.owner, h.group);
    if (h.acl != nullptr &&
        std::system(("setfacl -m " + std::string(h.acl) + " " + d + " 2>/dev/null").c_str()) != 0) {
      withoutAcls = true;  // no setfacl, or no ACLs on this file system
      continue;
    }
    // F and G files, F of two names; K a link to G and L one to ".",
    // each of two names.
    host.write(std::string(h.name) + "/F", "f");
    host.write(std::string(h.name) + "/G", "g");
    hardLink(d + "/F", d + "/F2");
    ASSERT_EQ(::symlink("G", (d + "/K").c_str()), 0);
    hardLink(d + "/K", d + "/K2");
    ASSERT_EQ(::symlink(".", (d + "/L").c_str()), 0);
    hardLink(d + "/L", d + "/L2");
    const std::string at = std::string(h.name) + "\\";

    const struct {
      const char* path;
      Use use;
      const char* refused;  // the name refused, below the holder
      const char* what;
    } cases[] = {
        {"F", Use::readOnly, "F", "a file"},
        {"F", Use::readTrusted, "F", "a file"},
        {"F", Use::replace, "F", "a file"},
        {"K", Use::readOnly, "K", "a symbolic link"},
        {"L\\G", Use::readOnly, "L", "a symbolic link"},
        {"G", Use::readOnly, nullptr, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const auto failure = failureOf([&] { useAndClose(kernel, at + c.path, c.use); });
      if (!h.writers || c.refused == nullptr) {
        EXPECT_EQ(failure, std::nullopt) << failure->reason;
        continue;
      }
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->fault, accessDenied);
      EXPECT_EQ(failure->subject, std::string(h.name) + "/" + c.refused);
      EXPECT_EQ(failure->reason, hardLinked(c.what, 2, *h.writers));
    }
    // Refused, F was not written; replaced where none but root may write,
    // in place, so that both names show it.
    EXPECT_EQ(host.read(std::string(h.name) + "/F2"), h.writers ? "f" : "");
  }

  // Another user's run: its own entry in an ACL is no other writer.
  if (!withoutAcls) {
    EXPECT_EQ(testing::failureInChild([] { return testing::becomeUser(kNobody); },
                                      [] {
                                        PosixFileSystem files{Trust::kernel};
                                        useAndClose(files, "Acl\\F", Use::readOnly);
                                      }),
              std::nullopt);
  }

  // Root passes a sticky directory towards its own link, but not one that
  // another user may have given a second name there.
  ASSERT_EQ(::symlink((shown + "/Safe").c_str(), (host / "Tmp/INTO").c_str()), 0);
  hardLink(host / "Tmp/INTO", host / "Tmp/bbs");
  ASSERT_EQ(::symlink((shown + "/Safe").c_str(), (host / "Tmp/ONE").c_str()), 0);
  EXPECT_EQ(failureOf([&] { useAndClose(root, "Tmp\\ONE\\G", Use::readOnly); }), std::nullopt);
  const auto failure = failureOf([&] { useAndClose(root, "Tmp\\bbs\\G", Use::readOnly); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->subject, shown + "/Tmp/bbs");
  EXPECT_EQ(failure->reason, hardLinked("a symbolic link", 2, "anyone may write"));
  if (withoutAcls) GTEST_SKIP() << "setfacl could not set an ACL here: those cases were not tried";
}

TEST_F(SharedHost, ANameAddedAfterTheWalkIsSeenAtTheOpen) {
  directory("Group", 02775, 0, kNobody);
  for (const Use use : {Use::readOnly, Use::replace}) {
    SCOPED_TRACE(use == Use::replace ? "replace" : "read");
    host.write("Group/G", "g");
    Location located = kernel.locate("Group\\G");
    hardLink(host / "Group/G", host / "Group/G2");
    const auto failure = failureOf([&] { useAndClose(kernel, located, use); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fault, accessDenied);
    EXPECT_EQ(failure->subject, "");
    EXPECT_EQ(failure->reason, hardLinked("a file", 2, "group 65534 may write"));
    EXPECT_EQ(host.read("Group/G2"), "g");
    fs::remove(host / "Group/G2");
  }
}

// A FUSE mount of root's that anyone may use: its links are followed by
// the user who made it, and by no other.
TEST_F(SharedHost, OnlyTheUserWhoMadeAFuseMountFollowsItsLinks) {
  directory("Source", 0755);
  host.write("Source/G", "g");
  ASSERT_EQ(::symlink("G", (host / "Source/K").c_str()), 0);
  directory("Shown", 0755);
  const testing::BindfsMount mount(host / "Source", host / "Shown", {"-o", "allow_other"});
  if (!mount.mounted()) GTEST_SKIP() << mount.whyNot();

  ReadFile file = openByPath(kernel, "Shown\\K", OpenMode::readOnly);
  EXPECT_EQ(file.size(), 1);
  file.close();
  const auto other = testing::failureInChild([] { return testing::becomeUser(kNobody); },
                                             [] {
                                               PosixFileSystem files{Trust::kernel};
                                               useAndClose(files, "Shown\\K", Use::readOnly);
                                             });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->fault, accessDenied);
  EXPECT_EQ(other->reason, fuseLink(0, kNobody));
  // Root's own rule trusts no directory there at all.
  const auto rootsRun = failureOf([&] { useAndClose(root, "Shown\\G", Use::readOnly); });
  ASSERT_TRUE(rootsRun);
  EXPECT_EQ(rootsRun->subject, shown + "/Shown");
}

// --- files that are no regular files ------------------------------------------

// A FIFO, a link to /dev/zero, a socket and a directory in `host`'s
// Special/, each refused by `files` for every mode it may not be opened in,
// and none of them waits.
void expectOnlyRegularFilesRead(const HostDir& host, PosixFileSystem& files) {
  fs::create_directory(host / "Special");
  ASSERT_EQ(::mkfifo((host / "Special/FIFO").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (host / "Special/ZERO").c_str()), 0);
  fs::create_directory(host / "Special/DIR");
  const testing::BoundSocket listener(host / "Special/SOCK");

  struct Case {
    const char* name;
    Use use;
    const char* reason;
  };
  const Case cases[] = {
      {"FIFO", Use::readOnly, "a FIFO"},
      {"FIFO", Use::readTrusted, "a FIFO"},
      {"FIFO", Use::replace, "a FIFO"},
      {"ZERO", Use::readOnly, "a character device"},
      {"ZERO", Use::readTrusted, "a character device"},
      {"SOCK", Use::readOnly, "a socket"},
      {"SOCK", Use::replace, "a socket"},
      {"DIR", Use::readOnly, ""},
      {"DIR", Use::replace, ""},
  };
  // Each in a child that an alarm ends should an open or a read wait.
  const auto guarded = [] {
    ::alarm(120);
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = testing::failureInChild(
        guarded, [&] { useAndClose(files, std::string("Special\\") + c.name, c.use); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fault, accessDenied);
    EXPECT_NE(failure->reason.find(c.reason), std::string::npos) << failure->reason;
  }
  EXPECT_TRUE(fs::is_fifo(host / "Special/FIFO"));
  EXPECT_TRUE(fs::is_socket(host / "Special/SOCK"));
}

TEST_F(SharedHost, RootReadsOnlyRegularFiles) { expectOnlyRegularFilesRead(host, root); }

TEST_F(OwnHost, OnlyRegularFilesAreReadAndNothingWaits) {
  expectOnlyRegularFilesRead(host, kernel);
  if (HasFatalFailure()) return;

  // A FIFO that something reads is refused all the same, and nothing is
  // written into it.
  const int reader = ::open((host / "Special/FIFO").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(failureOf([&] { replaceByPath(kernel, "Special\\FIFO"); })->fault, accessDenied);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  // A character device may take the bulletin.
  PendingReplacement full = replaceByPath(kernel, "\\dev\\full");
  EXPECT_EQ(failureOf([&] { full.write(std::as_bytes(std::span("x", 1))); })->fault, diskFull);
  full.commit();
}

}  // namespace
}  // namespace kestam
