// The real file system on a shared host: what a privileged run refuses to
// follow or touch, the files that are no regular files, and the locks.
// Files are planted by another user (a child that has become nobody), so
// these need root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "file_layer_probes.h"
#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "spawn.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::failureOf;
using testing::openByPath;
using testing::HostDir;
using testing::kNobody;
using enum FileFault;

void setOwner(const std::string& path, uid_t user, gid_t group) {
  ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
}

// The rule's words, as the sysop reads them.
const std::string kRunAsOwner = "; run kestam as the host's own user (crontab -u USER)";
const std::string kBelow = ", so root does not trust what lies below" + kRunAsOwner;
const std::string kNobodysLink =
    "a symbolic link that belongs to uid 65534, which root does not follow" + kRunAsOwner;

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
  PosixFileSystem root{200ms, Trust::rootOnly};
  PosixFileSystem kernel{200ms, Trust::kernel};
};

void openAndClose(PosixFileSystem& files, const std::string& path, OpenMode mode) {
  files.close(openByPath(files, path, mode));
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
      {"read in another user's directory", [](FileSystem& f) { openByPath(f, "NOBODYS\\F", OpenMode::readOnly); },
       "Nobodys", "belongs to uid 65534" + kBelow},
      {"replace in a directory anyone may write",
       [](FileSystem& f) { openByPath(f, "Open\\F", OpenMode::replace); }, "Open", "anyone may write it" + kBelow},
      {"create in a sticky directory anyone may write",
       [](FileSystem& f) { openByPath(f, "Tmp\\NEW", OpenMode::replace); }, "Tmp",
       "anyone may write it, so root uses no file in it" + kRunAsOwner},
      {"root's own file in a sticky directory anyone may write",
       [](FileSystem& f) { openByPath(f, "tmp\\f", OpenMode::readOnly); }, "Tmp",
       "anyone may write it, so root uses no file in it" + kRunAsOwner},
      {"walk into a directory another group may write", [](FileSystem& f) { f.locate("Group\\F"); },
       "Group", "group 65534 may write it" + kBelow},
      {"read through another user's link", [](FileSystem& f) { openByPath(f, "Safe\\TO_SECRET", OpenMode::readOnly); },
       "Safe/TO_SECRET", kNobodysLink},
      {"replace through another user's dangling link",
       [](FileSystem& f) { openByPath(f, "Safe\\DANGLING.BBS", OpenMode::replace); }, "Safe/DANGLING.BBS",
       kNobodysLink},
      {"walk through another user's link in the middle",
       [](FileSystem& f) { f.locate("Safe\\INTO_ROOT\\EXTPROT.MNU"); }, "Safe/INTO_ROOT", kNobodysLink},
      {"root's link into a directory anyone may write",
       [](FileSystem& f) { openByPath(f, "Safe\\VIA_OPEN", OpenMode::readOnly); }, "Open",
       "anyone may write it" + kBelow},
      {"settings another user owns", [](FileSystem& f) { openByPath(f, "Safe\\CFG_NOBODY", OpenMode::readTrusted); },
       "", "belongs to uid 65534, so root does not trust it" + kRunAsOwner},
      {"settings the group may write", [](FileSystem& f) { openByPath(f, "Safe\\CFG_GROUP", OpenMode::readTrusted); },
       "", "group or others may write it, so root does not trust it" + kRunAsOwner},
      {"settings others may write", [](FileSystem& f) { openByPath(f, "Safe\\CFG_OTHERS", OpenMode::readTrusted); },
       "", "group or others may write it, so root does not trust it" + kRunAsOwner},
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

  // The kernel alone lets the same user do all of it, the links included.
  EXPECT_EQ(failureOf([&] { openAndClose(kernel, "Nobodys\\F", OpenMode::readOnly); }), std::nullopt);
  EXPECT_EQ(failureOf([&] { openAndClose(kernel, "Safe\\CFG_NOBODY", OpenMode::readTrusted); }),
            std::nullopt);
  for (const char* const secret : {"Safe\\TO_SECRET", "Safe\\INTO_ROOT\\SECRET"}) {
    SCOPED_TRACE(secret);
    FileHandle file = openByPath(kernel, secret, OpenMode::readOnly);
    EXPECT_EQ(kernel.size(file), 15);
    kernel.close(std::move(file));
  }
}

TEST_F(SharedHost, RootFollowsItsOwnLinksAndUsesDirectoriesOnlyItMayWrite) {
  directory("Safe", 0755);
  directory("Group", 0775, 0, 0);  // root's group may write: still root
  host.write("Group/USERS.DAT", "users");
  ASSERT_EQ(::symlink("../Group/USERS.DAT", (host / "Safe/USERS.DAT").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (host / "Safe/NULL.BBS").c_str()), 0);
  ASSERT_EQ(::symlink("NEW.BBS", (host / "Safe/LINK.BBS").c_str()), 0);
  host.write("Safe/KESTAM.CFG", "settings");
  ASSERT_EQ(::chmod((host / "Safe/KESTAM.CFG").c_str(), 0644), 0);

  openAndClose(root, "safe\\kestam.cfg", OpenMode::readTrusted);
  FileHandle users = openByPath(root, "SAFE\\USERS.DAT", OpenMode::readOnly);
  EXPECT_EQ(root.size(users), 5);
  root.close(std::move(users));
  FileHandle bulletin = openByPath(root, "Safe\\NULL.BBS", OpenMode::replace);
  root.write(bulletin, std::as_bytes(std::span("chart", 5)));
  root.close(std::move(bulletin));
  // A root link that leads nowhere yet is followed to create its target.
  bulletin = openByPath(root, "Safe\\LINK.BBS", OpenMode::replace);
  root.write(bulletin, std::as_bytes(std::span("chart", 5)));
  root.close(std::move(bulletin));
  EXPECT_EQ(host.read("Safe/NEW.BBS"), "chart");
  host.write("Group/EXTPROT.MNU", "");
  Location menu = root.locate("group\\extprot.mnu");
  FileHandle probe = root.open(menu, OpenMode::readOnly);
  root.removeProbed(menu, probe);
  root.close(std::move(probe));
  root.close(std::move(menu.directory));
  EXPECT_FALSE(host.exists("Group/EXTPROT.MNU"));
}

// --- files that are no regular files ------------------------------------------

TEST_F(SharedHost, OnlyRegularFilesAreReadAndNothingWaits) {
  directory("Special", 0755);
  ASSERT_EQ(::mkfifo((host / "Special/FIFO").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (host / "Special/ZERO").c_str()), 0);
  fs::create_directory(host / "Special/DIR");
  const testing::BoundSocket listener(host / "Special/SOCK");

  struct Case {
    const char* name;
    OpenMode mode;
    const char* reason;
  };
  const Case cases[] = {
      {"FIFO", OpenMode::readOnly, "a FIFO"},
      {"FIFO", OpenMode::readTrusted, "a FIFO"},
      // No reader: the open says ENXIO, which is no missing device here.
      {"FIFO", OpenMode::replace, "a FIFO"},
      {"ZERO", OpenMode::readOnly, "a character device"},
      {"ZERO", OpenMode::readTrusted, "a character device"},
      {"SOCK", OpenMode::readOnly, "a socket"},
      {"SOCK", OpenMode::replace, "a socket"},
      {"DIR", OpenMode::readOnly, ""},
      {"DIR", OpenMode::replace, ""},
  };
  // Each in a child that an alarm ends should an open or a read wait.
  const auto guarded = [] {
    ::alarm(120);
    return true;
  };
  for (PosixFileSystem* files : {&root, &kernel}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (files == &root ? " as root" : " by the kernel's rules"));
      const auto failure = testing::failureInChild(
          guarded, [&] { openAndClose(*files, std::string("Special\\") + c.name, c.mode); });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->fault, accessDenied);
      EXPECT_NE(failure->reason.find(c.reason), std::string::npos) << failure->reason;
    }
  }
  EXPECT_TRUE(fs::is_fifo(host / "Special/FIFO"));
  EXPECT_TRUE(fs::is_socket(host / "Special/SOCK"));

  // A FIFO that something reads is refused all the same, and nothing is
  // written into it.
  const int reader = ::open((host / "Special/FIFO").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(failureOf([&] { openByPath(root, "Special\\FIFO", OpenMode::replace); })->fault, accessDenied);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  // A character device may take the bulletin.
  FileHandle full = openByPath(root, "\\dev\\full", OpenMode::replace);
  EXPECT_EQ(failureOf([&] { root.write(full, std::as_bytes(std::span("x", 1))); })->fault, diskFull);
  root.close(std::move(full));
}

// --- locks --------------------------------------------------------------------

TEST_F(SharedHost, LockWaitsForAnotherHolderAndGivesUp) {
  if (!testing::showsSystemCalls()) GTEST_SKIP() << "/proc does not show where a task waits";
  host.write("KESTAM.CFG", "settings");
  // Another open file description holds the lock, as another run would.
  const int settings = ::open("KESTAM.CFG", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(settings, LOCK_EX), 0);

  FileHandle file = openByPath(root, "KESTAM.CFG", OpenMode::readTrusted);
  const auto started = std::chrono::steady_clock::now();
  const auto failure = failureOf([&] { root.lock(file); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->fault, lockBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  // Let go while it waits, and it gets the lock.
  // Long enough never to give up first: a guard, not a measure.
  PosixFileSystem patient(120s, Trust::rootOnly);
  const pid_t waiting = static_cast<pid_t>(::syscall(SYS_gettid));
  bool sawItWait = false;
  std::thread release([&] {
    sawItWait = testing::waitUntilAsleep(waiting);
    ::close(settings);
  });
  const auto got = failureOf([&] { patient.lock(file); });
  release.join();
  EXPECT_TRUE(sawItWait) << "the lock did not wait for the holder";
  EXPECT_FALSE(got);
  root.close(std::move(file));
}

}  // namespace
}  // namespace kestam
