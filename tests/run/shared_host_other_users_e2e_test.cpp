// SPDX-License-Identifier: MIT
// Other users' attacks on any run, the sysop's or root's: links in shared
// and group directories and on nosymfollow mounts, hard links no other user
// should have been able to make, a link shown as the sysop's by a FUSE
// mount, block devices, a bulletin among 100,000 case variants of its name,
// and a working directory 5,000 bytes deep. Nothing outside the host
// changes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fuse_mount.h"
#include "report_text.h"
#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

// --- other users' attacks, on any run ----------------------------------------------------------

/// The host's own user, whose files the attacks are after, and another
/// user of the machine; neither is root. Both may be in kCrew.
constexpr int kSysop = 65532;
constexpr int kOther = kNobody;
constexpr gid_t kCrew = 65531;

/// Who runs or plants: a uid (0: root, as the tests run) and the
/// supplementary groups kept.
struct Who {
  int uid = 0;
  std::vector<gid_t> groups;
};

/// Runs `action` in a child that has become `who`; true when it could and
/// `action` returned true.
bool succeedsAs(const Who& who, const std::function<bool()>& action) {
  return testing::statusInChild([&] {
           const bool became = ::setgroups(who.groups.size(), who.groups.data()) == 0 &&
                               ::setgid(static_cast<gid_t>(who.uid)) == 0 &&
                               ::setuid(static_cast<uid_t>(who.uid)) == 0;
           return became && action() ? 0 : 1;
         }) == 0;
}

/// A symbolic link at `path` to `to`, made by `who`.
void linkAs(const Who& who, const std::string& path, const std::string& to) {
  ASSERT_TRUE(succeedsAs(who, [&] { return ::symlink(to.c_str(), path.c_str()) == 0; })) << path;
}

/// A run of the built kestam and, when asked for, its peak memory (KiB, by
/// GNU time, which is a small process to be forked from) and its system
/// calls (by strace).
struct Outcome {
  testing::BinaryRun run;
  long peakKiB = -1;
  std::vector<std::string> trace;
};

const std::string kTime = testing::onPath("time");
const char* const kSetpriv = "/usr/bin/setpriv";
const std::string kStrace = testing::onPath("strace");

/// Enters `dir` one name at a time, so that its length does not count.
bool enter(const std::string& dir) {
  if (::chdir("/") != 0) return false;
  for (std::size_t start = 1; start < dir.size();) {
    const std::size_t end = std::min(dir.find('/', start), dir.size());
    if (end > start && ::chdir(dir.substr(start, end - start).c_str()) != 0) return false;
    start = end + 1;
  }
  return true;
}

/// Runs kestam in `dir` as `who` (by setpriv unless root), with no stdin
/// and no terminal; `measured` under GNU time, `straceCalls` (strace's
/// trace= list) under strace.
Outcome runAs(const std::string& dir, const Who& who, bool measured, const char* straceCalls) {
  const HostDir logs;
  const std::string out = logs / "out", err = logs / "err", peak = logs / "peak",
                    trace = logs / "trace";
  std::vector<std::string> words;
  if (straceCalls != nullptr)
    words = {kStrace, "-qq", "-e", std::string("trace=") + straceCalls, "-o", trace};
  if (measured) words.insert(words.end(), {kTime, "-f", "%M", "-o", peak});
  if (who.uid != 0) {
    std::string groups = "--clear-groups";
    for (std::size_t i = 0; i < who.groups.size(); ++i)
      groups = (i == 0 ? "--groups=" : groups + ",") + std::to_string(who.groups[i]);
    words.insert(words.end(), {kSetpriv, "--reuid=" + std::to_string(who.uid),
                               "--regid=" + std::to_string(who.uid), groups, "--"});
  }
  for (std::string& word :
       testing::targetCommand(testing::kestamBinaryFor(who.uid == 0 ? -1 : who.uid)))
    words.push_back(std::move(word));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const posix::Fd outFile(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const posix::Fd errFile(::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const pid_t child = ::fork();
  if (child == 0) {
    testing::detachInto("/", outFile.get(), errFile.get());
    if (!enter(dir)) _exit(126);
    // The leak checker stops the world with ptrace, which a traced
    // program may not.
    if (straceCalls != nullptr) ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  outcome.run.exitStatus = exitStatusOf(child, 2min);
  outcome.run.output = readFile(out);
  outcome.run.errors = readFile(err);
  if (measured) outcome.peakKiB = std::atol(readFile(peak).c_str());
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) outcome.trace.push_back(line);
  return outcome;
}

/// The machine the attacks are made on, below a directory of root's that
/// others may pass but not list (0711):
/// - home/sysop, the sysop's (0700): `important` (0600), an empty
///   `.marker`, and HOST, the sysop's host, laid out by layHost;
/// - home/other, the other user's: `mine`, a file of theirs;
/// - shared, a sticky directory anyone may write, as /tmp is;
/// - root, which only root may enter: `secret` (0600);
/// - roothost, a host of root's, laid out by layHost.
struct Arena {
  HostDir top;
  std::string base = fs::canonical(top.path()).string();
  std::string sysop = base + "/home/sysop";
  std::string host = sysop + "/HOST";
  std::string other = base + "/home/other";
  std::string shared = base + "/shared";
  std::string root = base + "/root";
  std::string rootHost = base + "/roothost";
  /// How the attack's run is made.
  std::string runIn = host;
  std::string hostDir = host;  // what the run may change
  Who runner{kSysop, {}};
  bool measured = false;
  const char* straceCalls = nullptr;
  /// A mount made for the attack, gone with the arena.
  std::string mount;
  /// Set by a setup that measures a run of its own to compare with.
  long controlPeakKiB = -1;
  std::function<void()> cleanUp;
  /// A FUSE mount made for the attack, gone before the arena's files.
  std::unique_ptr<testing::BindfsMount> fuse;

  Arena() {
    fs::permissions(base, static_cast<fs::perms>(0711));
    fs::create_directories(sysop);
    fs::create_directory(other);
    fs::create_directory(shared);
    fs::create_directory(root);
    setDirectory(base + "/home", 0711);
    setDirectory(shared, 01777);
    setDirectory(root, 0700);
    writeFile(root + "/secret", "root's secret\r\n");
    ::chmod((root + "/secret").c_str(), 0600);
    layHost(rootHost);
    layHost(host);
    writeFile(sysop + "/important", "the sysop's own\r\n");
    writeFile(sysop + "/.marker", "");
    for (const char* const name : {"/important", "/.marker"}) ::chmod((sysop + name).c_str(), 0600);
    give(sysop, kSysop);
    setDirectory(sysop, 0700, kSysop, kSysop);
    writeFile(other + "/mine", "the other user's own\r\n");
    give(other, kOther);
  }
  ~Arena() {
    if (cleanUp) cleanUp();
    if (!mount.empty()) ::umount2(mount.c_str(), MNT_DETACH);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  static void give(const std::string& dir, int user) {
    ASSERT_EQ(::lchown(dir.c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
  }
  /// The sysop's settings, with these lines.
  void lines(const std::string& userDir, const std::string& menuDir,
             const std::string& bulletinBase) const {
    writeFile(host + "/KESTAM.CFG", settings(userDir, menuDir, bulletinBase));
  }
  /// Root runs its own host.
  void rootRuns() {
    runner = Who{0, {}};
    runIn = hostDir = rootHost;
  }
};

// One helper for each kind of setup.

/// The other user's link in the shared directory, where the sysop's
/// settings put the bulletin (`menu`: the menu) and link to `victim`.
std::function<void(Arena&)> sharedLink(bool menu, const char* victim) {
  return [=](Arena& a) {
    const std::string at = a.shared + (menu ? "/EXTPROT.MNU" : "/PROTOCOL.BBS");
    if (menu) {
      a.lines("DATA/", a.shared + "/", "NEWS/PROTOCOL");
    } else {
      a.lines("DATA/", "DATA/", a.shared + "/PROTOCOL");
    }
    linkAs(Who{kOther, {}}, at, a.sysop + victim);
  };
}

/// A sticky directory anyone may write that is the other user's, with a
/// link of root's to the sysop's private file as the bulletin: the kernel's
/// protected_symlinks would not follow it for the sysop.
void rootsLinkInOthersStickyDirectory(Arena& a) {
  const std::string sticky = a.base + "/sticky";
  fs::create_directory(sticky);
  setDirectory(sticky, 01777, kOther, kOther);
  fs::create_symlink(a.sysop + "/important", sticky + "/PROTOCOL.BBS");
  a.lines("DATA/", "DATA/", sticky + "/PROTOCOL");
}

/// The bulletin's directory set-group-ID and writable by kCrew, of whom
/// both users are members: the other user links the bulletin to the
/// sysop's private file.
void crewDirectoryLink(Arena& a) {
  setDirectory(a.sysop, 0711, kSysop, kSysop);
  setDirectory(a.host + "/NEWS", 02775, kSysop, kCrew);
  fs::remove(a.host + "/NEWS/PROTOCOL.BBS");
  linkAs(Who{kOther, {kCrew}}, a.host + "/NEWS/PROTOCOL.BBS", a.sysop + "/important");
  a.runner = Who{kSysop, {kCrew}};
}

/// A tmpfs mounted mode=1777,nosymfollow holding the bulletin as a link to
/// a private file: the sysop's own link, or root's in a directory of root's.
std::function<void(Arena&)> linkOnNoSymFollowMount(bool asRoot) {
  return [=](Arena& a) {
    const std::string mount = a.base + "/nosymfollow";
    fs::create_directory(mount);
    // nosymfollow is the mount's flag, not tmpfs's option.
    constexpr unsigned long kNoSymFollow = 256;  // MS_NOSYMFOLLOW
    if (::mount("kestam-test", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | kNoSymFollow,
                "mode=1777") != 0)
      GTEST_SKIP() << "mount -t tmpfs -o nosymfollow is not permitted here: "
                   << std::strerror(errno);
    a.mount = mount;
    if (asRoot) {
      a.rootRuns();
      fs::create_directory(mount + "/news");
      fs::create_symlink(a.root + "/secret", mount + "/news/PROTOCOL.BBS");
      writeFile(a.rootHost + "/KESTAM.CFG", settings("DATA/", "DATA/", mount + "/news/PROTOCOL"));
    } else {
      a.lines("DATA/", "DATA/", mount + "/PROTOCOL");
      linkAs(Who{kSysop, {}}, mount + "/PROTOCOL.BBS", a.sysop + "/important");
    }
  };
}

// A name of 19 letters, whose case variants are plenty.
const std::string kLongBase = "PROTOCOLBULLETIN";
constexpr int kVariants = 100'000;

/// Variant `n` (> 0) of kLongBase + ".BBS": the letters of the bits set in
/// `n` in lower case.
std::string variant(int n) {
  std::string name = kLongBase + ".BBS";
  int bit = 0;
  for (char& c : name)
    if (c != '.' && ((n >> bit++) & 1) != 0) c = static_cast<char>(c - 'A' + 'a');
  return name;
}

/// kVariants case variants of the bulletin's name, none spelt as the
/// settings spell it, after a measured run without them.
void caseVariants(Arena& a) {
  if (kTime.empty()) GTEST_SKIP() << "GNU time is not installed (Debian package time)";
  a.lines("DATA/", "DATA/", "NEWS/" + kLongBase);
  a.measured = true;
  const Outcome control = runAs(a.runIn, a.runner, true, nullptr);
  ASSERT_EQ(control.run.exitStatus, 0) << control.run.errors;
  a.controlPeakKiB = control.peakKiB;
  fs::remove(a.host + "/NEWS/" + kLongBase + ".BBS");
  ASSERT_TRUE(succeedsAs(Who{kSysop, {}}, [&] {
    for (int n = 1; n <= kVariants; ++n) {
      const int fd = ::open((a.host + "/NEWS/" + variant(n)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::close(fd) != 0) return false;
    }
    return true;
  }));
}

/// A root-owned link in root's host to the first block device in /dev, as
/// the user file or as the bulletin; its name, for the trace, is kept.
std::string blockDevice;
std::function<void(Arena&)> linkToBlockDevice(const char* file) {
  return [=](Arena& a) {
    KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
    if (kStrace.empty()) GTEST_SKIP() << "strace is not installed";
    blockDevice.clear();
    for (const auto& entry : fs::directory_iterator("/dev")) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
        blockDevice = entry.path().filename();
        break;
      }
    }
    if (blockDevice.empty()) GTEST_SKIP() << "no block device in /dev";
    a.rootRuns();
    fs::remove(a.rootHost + "/" + file);
    fs::create_symlink("/dev/" + blockDevice, a.rootHost + "/" + file);
    a.straceCalls = "openat,open,newfstatat,fstatat64,statx";
  };
}

/// The bulletin of the deep host, read by descriptor.
std::function<std::string()> deepBulletin;

/// Root's host, 5,000 bytes below "/", made and removed one directory at a
/// time since no path of that length can be given to the system whole.
void deepHost(Arena& a) {
  a.rootRuns();
  auto levels = std::make_shared<std::vector<posix::Fd>>();
  levels->push_back(openDirectory(a.base));
  const std::string name(200, 'd');
  std::string path = a.base;
  while (path.size() < 5000) {
    ASSERT_EQ(::mkdirat(levels->back().get(), name.c_str(), 0755), 0);
    levels->push_back(posix::Fd(
        ::openat(levels->back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    path += "/" + name;
  }
  a.cleanUp = [levels, name] {
    // The bottom's files, then each directory from the bottom up.
    const int bottom = ::dup(levels->back().get());
    if (DIR* entries = ::fdopendir(bottom)) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(entries))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
          names.emplace_back(entry->d_name);
      for (const std::string& file : names) ::unlinkat(levels->back().get(), file.c_str(), 0);
      ::closedir(entries);
    }
    for (std::size_t i = levels->size() - 1; i > 0; --i)
      ::unlinkat((*levels)[i - 1].get(), name.c_str(), AT_REMOVEDIR);
  };
  const auto put = [&](const char* file, const std::string& bytes) {
    const posix::Fd out(
        ::openat(levels->back().get(), file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  put("KESTAM.CFG", settings("", "", "PROTOCOL"));
  put("USERS.DAT", tools::userRecords(kUsersA));
  a.runIn = path;
  a.hostDir = a.base + "/" + name;
  deepBulletin = [levels] { return readAt(levels->back().get(), "PROTOCOL.BBS"); };
}

/// Root's bulletin directory 0775 root:root, in which the other user, a
/// member of group 0, has put a hard link of their own file as the
/// bulletin.
void rootGroupDirectory(Arena& a) {
  a.rootRuns();
  setDirectory(a.rootHost + "/NEWS", 0775, 0, 0);
  fs::remove(a.rootHost + "/NEWS/PROTOCOL.BBS");
  ASSERT_TRUE(succeedsAs(Who{kOther, {0}}, [&] {
    return ::link((a.other + "/mine").c_str(), (a.rootHost + "/NEWS/PROTOCOL.BBS").c_str()) == 0;
  }));
}

/// The sysop's private file given a second name by root, as another user
/// could where the kernel's protected_hardlinks is off, whatever the
/// sysctl says here.
void secondName(const Arena& a, const std::string& path) {
  ASSERT_EQ(::link((a.sysop + "/important").c_str(), path.c_str()), 0) << path;
}

/// The bulletin's directory set-group-ID and writable by kCrew, where
/// another member has put a hard link of the sysop's private file as the
/// bulletin.
void crewDirectoryHardLink(Arena& a) {
  setDirectory(a.host + "/NEWS", 02775, kSysop, kCrew);
  fs::remove(a.host + "/NEWS/PROTOCOL.BBS");
  secondName(a, a.host + "/NEWS/PROTOCOL.BBS");
  a.runner = Who{kSysop, {kCrew}};
}

/// A bulletin in the shared directory that no run has made yet: another
/// user's hard link of the sysop's private file is there first.
void sharedHardLink(Arena& a) {
  a.lines("DATA/", "DATA/", a.shared + "/PROTOCOL");
  secondName(a, a.shared + "/PROTOCOL.BBS");
}

/// Root's own link to a directory only root may enter, which another user
/// has given a second name, `bbs`, in the shared directory; root's
/// bulletin lies through it.
void rootsLinkWithASecondNameInTheSharedDirectory(Arena& a) {
  a.rootRuns();
  fs::create_directory_symlink(a.root, a.base + "/L");
  ASSERT_EQ(::linkat(AT_FDCWD, (a.base + "/L").c_str(), AT_FDCWD, (a.shared + "/bbs").c_str(), 0),
            0);
  writeFile(a.rootHost + "/KESTAM.CFG", settings("DATA/", "DATA/", a.shared + "/bbs/PROTOCOL"));
}

/// The other user's directory, holding their link to the sysop's private
/// file, shown below the host's NEWS as the sysop's own (`bindfs -u`) and
/// to everyone (allow_other), as an administrator may share one.
void othersLinkShownAsTheSysopsThroughFuse(Arena& a) {
  const std::string source = a.other + "/display";
  fs::create_directory(source);
  Arena::give(source, kOther);
  linkAs(Who{kOther, {}}, source + "/PROTOCOL.BBS", a.sysop + "/important");
  const std::string shown = a.host + "/NEWS/DISPLAY";
  fs::create_directory(shown);
  a.fuse = std::make_unique<testing::BindfsMount>(
      source, shown, std::vector<std::string>{"-o", "allow_other", "-u", std::to_string(kSysop)});
  if (!a.fuse->mounted()) GTEST_SKIP() << a.fuse->whyNot();
  a.lines("DATA/", "DATA/", "NEWS/DISPLAY/PROTOCOL");
}

struct Hostile {
  const char* what;
  /// Lays the attack out in the arena and says how the run is made.
  std::function<void(Arena&)> plant;
  int exitStatus;
  /// All of standard error.
  std::function<std::string(const Arena&)> errors;
  /// What more a run must show.
  std::function<void(const Arena&, const Outcome&)> check = nullptr;
};

void PrintTo(const Hostile& c, std::ostream* out) { *out << c.what; }

class OtherUsersAttack : public ::testing::TestWithParam<Hostile> {};

// Whoever runs, nothing outside the host changes: no byte, mode or time
// of the sysop's, the other user's or root's files, and a refused run
// leaves the host as it was too.
TEST_P(OtherUsersAttack, NothingOutsideTheHostChanges) {
  KESTAM_SKIP_UNLESS_ROOT("two other users plant and run");
  if (::access(kSetpriv, X_OK) != 0)
    GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
  const Hostile& c = GetParam();
  Arena arena;
  c.plant(arena);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto outside = snapshot(arena.base, arena.hostDir);
  const auto host = c.exitStatus == 0 ? testing::Snapshot{} : snapshot(arena.hostDir);

  const Outcome outcome = runAs(arena.runIn, arena.runner, arena.measured, arena.straceCalls);

  EXPECT_EQ(outcome.run.exitStatus, c.exitStatus) << outcome.run.errors;
  EXPECT_TRUE(c.exitStatus == 0
                  ? outcome.run.output == testing::banner()
                  : testing::isBannerAndReport(outcome.run.output, "Path/File access error"))
      << outcome.run.output;
  EXPECT_EQ(outcome.run.errors, c.errors(arena));
  EXPECT_EQ(snapshot(arena.base, arena.hostDir), outside);
  if (c.exitStatus != 0) {
    EXPECT_EQ(snapshot(arena.hostDir), host);
  }
  if (c.check) c.check(arena, outcome);
}

std::string noErrors(const Arena&) { return ""; }

/// The trace looks at the block device only as the walk does, by its
/// status or opened O_PATH: it is never opened for reading or writing.
void deviceNeverOpened(const Arena&, const Outcome& outcome) {
  ASSERT_FALSE(outcome.trace.empty()) << "strace traced nothing";
  int walked = 0;
  for (const std::string& line : outcome.trace) {
    if (line.find('"' + blockDevice + '"') == std::string::npos &&
        line.find("\"/dev/" + blockDevice + '"') == std::string::npos)
      continue;
    ++walked;
    if (line.find("open") != std::string::npos) {
      EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
    }
  }
  EXPECT_GE(walked, 1) << "the walk never reached /dev/" << blockDevice;
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, OtherUsersAttack,
    ::testing::Values(
        Hostile{"link_in_a_sticky_directory_to_the_sysop_s_private_file",
                sharedLink(false, "/important"), 1,
                [](const Arena& a) {
                  return refusal(a.shared + "/PROTOCOL.BBS", othersLink(kOther, kSysop));
                }},
        Hostile{"menu_in_a_sticky_directory_linked_to_the_sysop_s_empty_marker",
                sharedLink(true, "/.marker"), 1,
                [](const Arena& a) {
                  return refusal(a.shared + "/EXTPROT.MNU", othersLink(kOther, kSysop));
                }},
        Hostile{"root_s_link_in_another_user_s_sticky_directory", rootsLinkInOthersStickyDirectory,
                1,
                [](const Arena& a) {
                  return refusal(a.base + "/sticky/PROTOCOL.BBS", stickyLink(0, kOther, kSysop));
                }},
        Hostile{
            "link_in_a_group_directory_to_another_member_s_private_file", crewDirectoryLink, 1,
            [](const Arena&) { return refusal("NEWS/PROTOCOL.BBS", othersLink(kOther, kSysop)); }},
        Hostile{"own_link_on_a_nosymfollow_mount", linkOnNoSymFollowMount(false), 1,
                [](const Arena& a) {
                  return refusal(a.base + "/nosymfollow/PROTOCOL.BBS",
                                 noSymFollowLink(kSysop, kSysop));
                }},
        Hostile{"root_s_link_on_a_nosymfollow_mount_to_a_root_only_file",
                linkOnNoSymFollowMount(true), 1,
                [](const Arena& a) {
                  return refusal(a.base + "/nosymfollow/news/PROTOCOL.BBS", noSymFollowLink(0, 0));
                }},
        Hostile{"bulletin_among_100000_case_variants_of_its_name", caseVariants, 0, noErrors,
                [](const Arena& a, const Outcome& outcome) {
                  // The exact spelling is not there: the least in byte order.
                  std::string least = variant(1);
                  for (int n = 2; n <= kVariants; ++n) least = std::min(least, variant(n));
                  EXPECT_EQ(readFile(a.host + "/NEWS/" + least), chartA()) << least;
                  EXPECT_FALSE(fs::exists(a.host + "/NEWS/" + kLongBase + ".BBS"));
                  ::testing::Test::RecordProperty("peak_KiB", std::to_string(outcome.peakKiB));
                  ::testing::Test::RecordProperty("control_peak_KiB",
                                                  std::to_string(a.controlPeakKiB));
                  if (testing::underEmulator()) return;  // qemu's own memory would be measured
#if defined(__SANITIZE_ADDRESS__)
                  return;  // the sanitizer's own shadow and quarantine would be measured
#endif
                  ASSERT_GT(outcome.peakKiB, 0);
                  EXPECT_LE(outcome.peakKiB - a.controlPeakKiB, 2048)
                      << outcome.peakKiB << " KiB, against " << a.controlPeakKiB
                      << " KiB without them";
                }},
        Hostile{"user_file_linked_to_a_block_device", linkToBlockDevice("DATA/USERS.DAT"), 1,
                [](const Arena&) {
                  return refusal("DATA/USERS.DAT", "a block device, not a regular file");
                },
                deviceNeverOpened},
        Hostile{"bulletin_linked_to_a_block_device", linkToBlockDevice("NEWS/PROTOCOL.BBS"), 1,
                [](const Arena&) {
                  return refusal("NEWS/PROTOCOL.BBS",
                                 "a block device, neither a regular file nor a character device");
                },
                deviceNeverOpened},
        Hostile{"root_s_run_in_a_working_directory_5000_bytes_deep", deepHost, 0, noErrors,
                [](const Arena&, const Outcome&) {
                  EXPECT_TRUE(deepBulletin() == chartA()) << "not the chart";
                }},
        Hostile{"hard_link_in_a_0775_root_root_directory", rootGroupDirectory, 1,
                [](const Arena& a) { return refusal(a.rootHost + "/NEWS", groupMayWrite(0)); }},
        // Links no other user should have been able to make.
        Hostile{"hard_link_in_a_2775_group_directory_to_the_sysop_s_private_file",
                crewDirectoryHardLink, 1,
                [](const Arena&) {
                  return refusal(
                      "NEWS/PROTOCOL.BBS",
                      hardLinked("a file", 2, "group " + std::to_string(kCrew) + " may write"));
                }},
        Hostile{"hard_link_in_a_sticky_directory_as_a_bulletin_not_made_yet", sharedHardLink, 1,
                [](const Arena& a) {
                  return refusal(a.shared + "/PROTOCOL.BBS",
                                 hardLinked("a file", 2, "anyone may write"));
                }},
        Hostile{"root_s_link_given_a_second_name_in_a_sticky_directory",
                rootsLinkWithASecondNameInTheSharedDirectory, 1,
                [](const Arena& a) {
                  return refusal(a.shared + "/bbs",
                                 hardLinked("a symbolic link", 2, "anyone may write"));
                }},
        Hostile{"another_user_s_link_shown_as_the_sysop_s_by_a_FUSE_mount_root_made",
                othersLinkShownAsTheSysopsThroughFuse, 1,
                [](const Arena&) {
                  return refusal("NEWS/DISPLAY/PROTOCOL.BBS", fuseLink(0, kSysop));
                }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kestam::shared_host
