// The real file system on a shared host: what a privileged run refuses to
// follow or touch, the files that are no regular files, and the locks.
// Files are planted by another user (a child that has become nobody), so
// these need root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "file_failures.h"
#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "spawn.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::failureOf;
using testing::HostDir;
using testing::kNobody;
using enum FileFault;

void setOwner(const std::string& path, uid_t user, gid_t group) {
  ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
}

/// Everything below `dir`, with each file's bytes, to show that nothing
/// changed or appeared.
std::set<std::string> snapshot(const std::string& dir) {
  std::set<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string line = entry.path().string();
    if (entry.is_symlink()) {
      line += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    seen.insert(line);
  }
  return seen;
}

class SharedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAM_SKIP_UNLESS_ROOT("plants files as another user");
    previous_ = fs::current_path();
    fs::current_path(host.path());
    // A directory only root may enter, with what another user wants.
    fs::create_directory(host / "Root");
    fs::permissions(host / "Root", fs::perms::owner_all);
    host.write("Root/secret", "root's secret\r\n");
  }
  void TearDown() override {
    if (!previous_.empty()) fs::current_path(previous_);
  }

  /// A directory of `mode`, owned by `user` and group `group`.
  std::string directory(const std::string& name, mode_t mode, uid_t user = 0, gid_t group = 0) {
    fs::create_directory(host / name);
    EXPECT_EQ(::chmod((host / name).c_str(), mode), 0);
    setOwner(host / name, user, group);
    return host / name;
  }

  /// A symbolic link `name` -> `to` that nobody made, in a directory of
  /// root's that nobody could write while making it.
  void nobodysLink(const std::string& name, const std::string& to) {
    const std::string parent = fs::path(host / name).parent_path();
    struct stat before {};
    ASSERT_EQ(::stat(parent.c_str(), &before), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
    ASSERT_TRUE(testing::succeedsAsUser(
        kNobody, [&] { return ::symlink(to.c_str(), (host / name).c_str()) == 0; }));
    ASSERT_EQ(::chmod(parent.c_str(), before.st_mode & 07777), 0);
    struct stat link {};
    ASSERT_EQ(::lstat((host / name).c_str(), &link), 0);
    ASSERT_EQ(link.st_uid, static_cast<uid_t>(kNobody));
  }

  HostDir host;
  PosixFileSystem root{200ms, Trust::rootOnly};
  PosixFileSystem kernel{200ms, Trust::kernel};

 private:
  fs::path previous_;
};

void openAndClose(PosixFileSystem& files, const std::string& path, OpenMode mode) {
  files.close(files.open(path, mode));
}

// --- what root refuses ------------------------------------------------------

struct Refusal {
  const char* what;
  std::function<void(FileSystem&)> action;
  const char* reason;  // a part of the refusal's reason
};

TEST_F(SharedHost, RootRefusesWhatAnotherUserCouldRedirect) {
  const std::string nobodys = directory("Nobodys", 0755, kNobody, kNobody);
  host.write("Nobodys/F", "f");
  directory("Open", 0777);
  host.write("Open/F", "f");
  directory("Tmp", 01777);
  host.write("Tmp/F", "f");
  directory("Group", 0775, 0, kNobody);
  host.write("Group/F", "f");
  directory("Safe", 0755);
  host.write("Safe/F", "f");
  nobodysLink("Safe/TO_SECRET", host / "Root/secret");
  nobodysLink("Safe/DANGLING.BBS", host / "Root/NEW.BBS");
  nobodysLink("Safe/LINK.MNU", host / "Safe/F");
  // Root's own link, but into a directory that anyone may write.
  ASSERT_EQ(::symlink((host / "Open/F").c_str(), (host / "Safe/VIA_OPEN").c_str()), 0);
  host.write("Safe/CFG_NOBODY", "settings");
  setOwner(host / "Safe/CFG_NOBODY", kNobody, kNobody);
  host.write("Safe/CFG_GROUP", "settings");
  ASSERT_EQ(::chmod((host / "Safe/CFG_GROUP").c_str(), 0664), 0);
  host.write("Safe/CFG_OTHERS", "settings");
  ASSERT_EQ(::chmod((host / "Safe/CFG_OTHERS").c_str(), 0646), 0);

  const Refusal cases[] = {
      {"read in another user's directory", [](FileSystem& f) { f.open("NOBODYS\\F", OpenMode::readOnly); },
       "its directory belongs to uid 65534"},
      {"replace in a directory anyone may write",
       [](FileSystem& f) { f.open("Open\\F", OpenMode::replace); }, "may be written by anyone"},
      {"create in a sticky directory anyone may write", [](FileSystem& f) { f.createEmpty("Tmp\\NEW"); },
       "may be written by anyone"},
      {"delete in a directory another group may write", [](FileSystem& f) { f.remove("Group\\F"); },
       "may be written by group 65534"},
      {"read through another user's link", [](FileSystem& f) { f.open("Safe\\TO_SECRET", OpenMode::readOnly); },
       "symbolic link that belongs to uid 65534"},
      {"replace through another user's dangling link",
       [](FileSystem& f) { f.open("Safe\\DANGLING.BBS", OpenMode::replace); },
       "symbolic link that belongs to uid 65534"},
      {"delete another user's link", [](FileSystem& f) { f.remove("Safe\\LINK.MNU"); },
       "symbolic link that belongs to uid 65534"},
      {"root's link into a directory anyone may write",
       [](FileSystem& f) { f.open("Safe\\VIA_OPEN", OpenMode::readOnly); }, "may be written by anyone"},
      {"settings another user owns", [](FileSystem& f) { f.open("Safe\\CFG_NOBODY", OpenMode::readTrusted); },
       "belongs to uid 65534"},
      {"settings the group may write", [](FileSystem& f) { f.open("Safe\\CFG_GROUP", OpenMode::readTrusted); },
       "group or others may write it"},
      {"settings others may write", [](FileSystem& f) { f.open("Safe\\CFG_OTHERS", OpenMode::readTrusted); },
       "group or others may write it"},
  };
  const auto before = snapshot(host.path());
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failure = failureOf([&] { c.action(root); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fault, accessDenied);
    EXPECT_NE(failure->reason.find(c.reason), std::string::npos) << failure->reason;
    EXPECT_NE(failure->reason.find("crontab -u"), std::string::npos) << failure->reason;
  }
  EXPECT_EQ(snapshot(host.path()), before);

  // The kernel alone lets the same user do all of it, the links included.
  EXPECT_EQ(failureOf([&] { openAndClose(kernel, "Nobodys\\F", OpenMode::readOnly); }), std::nullopt);
  EXPECT_EQ(failureOf([&] { openAndClose(kernel, "Safe\\CFG_NOBODY", OpenMode::readTrusted); }),
            std::nullopt);
  const FileHandle secret = kernel.open("Safe\\TO_SECRET", OpenMode::readOnly);
  EXPECT_EQ(kernel.size(secret), 15);
  kernel.close(secret);
  kernel.remove("Safe\\LINK.MNU");
  EXPECT_FALSE(host.exists("Safe/LINK.MNU"));
  EXPECT_TRUE(host.exists("Safe/F"));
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
  const FileHandle users = root.open("SAFE\\USERS.DAT", OpenMode::readOnly);
  EXPECT_EQ(root.size(users), 5);
  root.close(users);
  FileHandle bulletin = root.open("Safe\\NULL.BBS", OpenMode::replace);
  root.write(bulletin, std::as_bytes(std::span("chart", 5)));
  root.close(bulletin);
  // A root link that leads nowhere yet is followed to create its target.
  bulletin = root.open("Safe\\LINK.BBS", OpenMode::replace);
  root.write(bulletin, std::as_bytes(std::span("chart", 5)));
  root.close(bulletin);
  EXPECT_EQ(host.read("Safe/NEW.BBS"), "chart");
  root.createEmpty("Group\\EXTPROT.MNU");
  root.remove("group\\extprot.mnu");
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
  for (PosixFileSystem* files : {&root, &kernel}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (files == &root ? " as root" : " by the kernel's rules"));
      const auto started = std::chrono::steady_clock::now();
      const auto failure =
          failureOf([&] { openAndClose(*files, std::string("Special\\") + c.name, c.mode); });
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->fault, accessDenied);
      EXPECT_NE(failure->reason.find(c.reason), std::string::npos) << failure->reason;
    }
    // Nothing but a regular file or a link is deleted.
    EXPECT_EQ(failureOf([&] { files->remove("Special\\FIFO"); })->fault, accessDenied);
    EXPECT_EQ(failureOf([&] { files->remove("Special\\SOCK"); })->fault, accessDenied);
    EXPECT_EQ(failureOf([&] { files->remove("Special\\DIR"); })->fault, accessDenied);
  }
  EXPECT_TRUE(fs::is_fifo(host / "Special/FIFO"));
  EXPECT_TRUE(fs::is_socket(host / "Special/SOCK"));

  // A FIFO that something reads is refused all the same, and nothing is
  // written into it.
  const int reader = ::open((host / "Special/FIFO").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(failureOf([&] { root.open("Special\\FIFO", OpenMode::replace); })->fault, accessDenied);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  // A character device may take the bulletin.
  const FileHandle full = root.open("\\dev\\full", OpenMode::replace);
  EXPECT_EQ(failureOf([&] { root.write(full, std::as_bytes(std::span("x", 1))); })->fault, diskFull);
  root.close(full);
}

// --- locks --------------------------------------------------------------------

TEST_F(SharedHost, LockWaitsForAnotherHolderAndGivesUp) {
  host.write("KESTAM.CFG", "settings");
  host.write("PROTOCOL.BBS", "another run's bulletin");
  // Another open file description holds each lock, as another run would.
  const int settings = ::open("KESTAM.CFG", O_RDONLY | O_CLOEXEC);
  const int bulletin = ::open("PROTOCOL.BBS", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(settings, LOCK_EX), 0);
  ASSERT_EQ(::flock(bulletin, LOCK_EX), 0);

  const FileHandle file = root.open("KESTAM.CFG", OpenMode::readTrusted);
  auto started = std::chrono::steady_clock::now();
  auto failure = failureOf([&] { root.lock(file); });
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->fault, lockBusy);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);

  // The bulletin waits as long, and is not cut while another holds it.
  started = std::chrono::steady_clock::now();
  failure = failureOf([&] { root.open("PROTOCOL.BBS", OpenMode::replace); });
  waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->fault, lockBusy);
  EXPECT_GE(waited, 200ms);
  EXPECT_EQ(host.read("PROTOCOL.BBS"), "another run's bulletin");

  // Let go while it waits, and it gets the lock.
  PosixFileSystem patient(5s, Trust::rootOnly);
  // The release must come while the lock waits; nothing shows from here
  // that the wait has begun, so it comes after a fixed delay, which the
  // wait measured below must cover.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    ::close(settings);
  });
  started = std::chrono::steady_clock::now();
  const auto got = failureOf([&] { patient.lock(file); });
  waited = std::chrono::steady_clock::now() - started;
  release.join();
  EXPECT_FALSE(got);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  root.close(file);
  ::close(bulletin);
}

}  // namespace
}  // namespace kestam
