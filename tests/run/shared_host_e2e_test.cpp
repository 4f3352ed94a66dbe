// SPDX-License-Identifier: MIT
// The real binary on a shared host: what root refuses of a path another
// user could have changed, what it still runs, what no run creates, how
// it uses what its walk found, special files, set-ID, runs at once.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bulletin/bulletin_writer.h"
#include "chart_layout.h"
#include "host_dir.h"
#include "platform/posix_fd.h"
#include "pty_run.h"
#include "refusal_texts.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exitStatusOf;
using testing::HostDir;
using testing::kNobody;
using testing::runKestam;
using testing::snapshot;

// --- the charts the hosts below must give -------------------------------------

layout::Row zeroRow() { return {"", "     0", "   0.00", 0}; }

// With 40 % the largest share, the scale lands below 40/37: the largest
// bar is 37 columns, and 20 % gives 18.5000008, an 18-column bar.
layout::Row rowOf(const std::string& count, const std::string& share, int bar) {
  return {"", count, share, bar};
}
const layout::Row kTwoOfFive = rowOf("     2", "  40.00", 37);
const layout::Row kOneOfFive = rowOf("     1", "  20.00", 18);

/// Five users: two on Zmodem, one each on Xmodem, Ymodem and none.
const std::vector<std::int16_t> kUsersA = {'Z', 'X', 'Z', 'Y', 0};
std::string chartA() {
  std::vector<layout::Row> rows(7, zeroRow());
  rows[0] = rows[2] = rows[4] = kOneOfFive;
  rows[6] = kTwoOfFive;
  return layout::bulletin(layout::builtInRows(rows), layout::signOff());
}

/// Five users: two on the menu's Quill row, one each on Ascii, Xmodem and
/// Zmodem.
const std::vector<std::int16_t> kUsersB = {'Q', 'A', 'Q', 'X', 'Z'};
const char* const kMenuB = "Q Quill,QUILL.EXE\r\n";
std::string chartB() {
  std::vector<layout::Row> rows(7, zeroRow());
  rows[1] = rows[2] = rows[6] = kOneOfFive;
  rows = layout::builtInRows(rows);
  rows.push_back(kTwoOfFive);
  rows.back().displayName = " Quill      ";
  return layout::bulletin(rows, layout::signOff());
}

std::string settings(const std::string& userDir, const std::string& menuDir,
                     const std::string& bulletinBase) {
  return "Shared host\r\n" + userDir + "\r\n" + menuDir + "\r\n" + bulletinBase + "\r\n";
}

// --- what the rule says ---------------------------------------------------------

using namespace testing::refusals;
const std::string kOwnedByNobody = ownedBy(kNobody);
const std::string kNobodysLink = othersLink(kNobody, 0);
const std::string kNobodysInShared = inShared(kNobody);
const auto refusal = testing::refusals::line;

// --- laying hosts out -----------------------------------------------------------

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void setDirectory(const std::string& path, mode_t mode, uid_t user = 0, gid_t group = 0) {
  ASSERT_EQ(::chown(path.c_str(), user, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

/// A host at `path`: KESTAM.CFG with relative lines, DATA/ with the user
/// file (kUsersA) and no menu, NEWS/ with the bulletin of an earlier run.
void layHost(const std::string& path) {
  fs::create_directories(path + "/DATA");
  fs::create_directory(path + "/NEWS");
  writeFile(path + "/KESTAM.CFG", settings("DATA/", "DATA/", "NEWS/PROTOCOL"));
  writeFile(path + "/DATA/USERS.DAT", tools::userRecords(kUsersA));
  writeFile(path + "/NEWS/PROTOCOL.BBS", "an earlier bulletin\r\n");
}

/// Runs `program` with `arguments`, its output thrown away; its exit
/// status, 127 if it does not run.
int runTool(const char* program, std::vector<std::string> arguments) {
  const pid_t child = ::fork();
  if (child == 0) {
    testing::detachInto("/");
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execvp(program, argv.data());
    _exit(127);
  }
  return exitStatusOf(child, 2min);
}

/// Sets an access ACL with setfacl, or skips the test where there is no
/// setfacl or the file system keeps no ACLs.
void setAcl(const std::string& path, const std::string& entries) {
  const int status = runTool("setfacl", {"-m", entries, path});
  if (status == 127) GTEST_SKIP() << "setfacl is not installed (Debian package acl)";
  if (status != 0)
    GTEST_SKIP() << "no ACLs on this file system (setfacl exit status " << status << ")";
}

/// A host as a sysop lays it out, in a directory of its own so that what
/// lies above it can be set up too: BASE/HOST is laid out by layHost, and
/// BASE/ROOT, which only root may enter, holds what another user wants: a
/// secret, a user file, an empty menu (named as the host spells names). All
/// the runner's, 0755.
struct Site {
  HostDir top;
  // As the walk names them: from "/" through the real directories.
  std::string base = fs::canonical(top.path()).string();
  std::string dir = base + "/HOST";
  std::string data = dir + "/DATA";
  std::string news = dir + "/NEWS";
  std::string root = base + "/ROOT";
  /// Where the run starts.
  std::string runIn = dir;

  Site() {
    layHost(dir);
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all);
    writeFile(root + "/secret", "root's secret, no comma\r\n");
    writeFile(root + "/file", tools::userRecords(std::vector<std::int16_t>{'Z', 'X', 0}));
    writeFile(root + "/extprot.mnu", "");
  }
  /// The host's settings, with these lines.
  void lines(const std::string& userDir, const std::string& menuDir,
             const std::string& bulletinBase) const {
    writeFile(dir + "/KESTAM.CFG", settings(userDir, menuDir, bulletinBase));
  }
  /// The host's settings point at the host laid out at `path`, absolutely.
  void pointAt(const std::string& path) const {
    lines(path + "/DATA/", path + "/DATA/", path + "/NEWS/PROTOCOL");
  }
};

// --- what root refuses ------------------------------------------------------------

struct Attack {
  const char* what;
  std::function<void(Site&)> plant;
  /// What the standard-error line names, and why.
  std::function<std::string(const Site&)> subject;
  std::string reason;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.what; }

class RootRefuses : public ::testing::TestWithParam<Attack> {};

TEST_P(RootRefuses, WhatAnotherUserCouldHaveChanged) {
  KESTAM_SKIP_UNLESS_ROOT("the rule is root's, and nobody plants the files");
  const Attack& attack = GetParam();
  Site site;
  attack.plant(site);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto before = snapshot(site.base);

  const auto run = runKestam(site.runIn);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Path/File access error")) << run.output;
  EXPECT_EQ(run.errors, refusal(attack.subject(site), attack.reason));
  // Nothing anywhere changed, nothing appeared in ROOT: no byte of its
  // files went anywhere, no file was created, cut or deleted.
  EXPECT_EQ(snapshot(site.base), before);
}

/// Lays a host out at BASE/ANC/HOST below an ancestor ANC of `mode`, owner
/// and group; `fromBelow` runs it there, with its relative lines, or else
/// from the site's host, whose lines lead there absolutely.
std::function<void(Site&)> belowAncestor(mode_t mode, uid_t user, gid_t group, bool fromBelow) {
  return [=](Site& s) {
    const std::string host = s.base + "/ANC/HOST";
    layHost(host);
    writeFile(host + "/DATA/EXTPROT.MNU", "");
    setDirectory(s.base + "/ANC", mode, user, group);
    if (fromBelow) {
      s.runIn = host;
    } else {
      s.pointAt(host);
    }
  };
}

std::string ancestor(const Site& s) { return s.base + "/ANC"; }

INSTANTIATE_TEST_SUITE_P(
    Attacks, RootRefuses,
    ::testing::Values(
        // The files themselves and the directories that hold them.
        Attack{"bulletin_linked_to_a_root_only_file",
               [](Site& s) {
                 fs::remove(s.news + "/PROTOCOL.BBS");
                 testing::linkAsNobody(s.news + "/PROTOCOL.BBS", s.root + "/secret");
               },
               [](const Site& s) { return s.news + "/PROTOCOL.BBS"; }, kNobodysLink},
        Attack{"bulletin_in_a_directory_like_tmp",
               [](Site& s) {
                 fs::remove(s.news + "/PROTOCOL.BBS");
                 setDirectory(s.news, 01777);
                 testing::linkAsNobody(s.news + "/PROTOCOL.BBS", s.root + "/PROTOCOL.BBS");
               },
               [](const Site& s) { return s.news; }, kHolderAnyoneMayWrite},
        Attack{"settings_of_another_user_that_point_into_root_s_directory",
               [](Site& s) {
                 fs::remove(s.dir + "/KESTAM.CFG");
                 testing::fileAsNobody(s.dir + "/KESTAM.CFG",
                                       settings("../ROOT/", "../ROOT/", "../ROOT/NAME"));
               },
               [](const Site&) { return std::string("KESTAM.CFG"); }, settingsOwnedBy(kNobody)},
        Attack{"settings_that_others_may_write",
               [](Site& s) {
                 s.lines("../ROOT/", "../ROOT/", "../ROOT/NAME");
                 ::chmod((s.dir + "/KESTAM.CFG").c_str(), 0666);
               },
               [](const Site&) { return std::string("KESTAM.CFG"); }, kSettingsOthersWrite},
        Attack{"settings_in_another_user_s_directory",
               [](Site& s) { setDirectory(s.dir, 0755, kNobody, kNobody); },
               [](const Site& s) { return s.dir; }, kOwnedByNobody},
        Attack{"menu_linked_to_a_root_only_secret",
               [](Site& s) { testing::linkAsNobody(s.data + "/EXTPROT.MNU", s.root + "/secret"); },
               [](const Site& s) { return s.data + "/EXTPROT.MNU"; }, kNobodysLink},
        Attack{"empty_menu_in_a_directory_another_group_may_write",
               [](Site& s) {
                 writeFile(s.data + "/EXTPROT.MNU", "");
                 setDirectory(s.data, 0775, 0, kNobody);
               },
               [](const Site& s) { return s.data; }, groupMayWrite(kNobody)},
        Attack{"user_file_linked_to_a_root_only_file",
               [](Site& s) {
                 fs::remove(s.data + "/USERS.DAT");
                 testing::linkAsNobody(s.data + "/USERS.DAT", s.root + "/file");
               },
               [](const Site& s) { return s.data + "/USERS.DAT"; }, kNobodysLink},
        Attack{"user_file_in_another_user_s_directory",
               [](Site& s) {
                 fs::create_directory(s.dir + "/MINE");
                 writeFile(s.dir + "/MINE/USERS.DAT", tools::userRecords(kUsersA));
                 setDirectory(s.dir + "/MINE", 0755, kNobody, kNobody);
                 s.lines("MINE/", "DATA/", "NEWS/PROTOCOL");
               },
               [](const Site& s) { return s.dir + "/MINE"; }, kOwnedByNobody},
        // Directories higher up.
        Attack{"ancestor_of_another_user_with_absolute_lines",
               belowAncestor(0755, kNobody, kNobody, false), ancestor, kOwnedByNobody},
        Attack{"ancestor_of_another_user_with_relative_lines_from_below",
               belowAncestor(0755, kNobody, kNobody, true), ancestor, kOwnedByNobody},
        Attack{"ancestor_that_group_50_may_write_with_absolute_lines",
               belowAncestor(02775, 0, 50, false), ancestor, groupMayWrite(50)},
        Attack{"ancestor_that_group_50_may_write_with_relative_lines_from_below",
               belowAncestor(02775, 0, 50, true), ancestor, groupMayWrite(50)},
        Attack{"sticky_ancestor_over_another_user_s_host",
               [](Site& s) {
                 const std::string host = s.base + "/STICKY/HOST";
                 layHost(host);
                 setDirectory(s.base + "/STICKY", 01777);
                 setDirectory(host, 0755, kNobody, kNobody);
                 s.pointAt(host);
               },
               [](const Site& s) { return s.base + "/STICKY/HOST"; }, kNobodysInShared},
        // Links in the middle of a path, and "..".
        Attack{"middle_link_of_another_user_to_a_root_only_directory",
               [](Site& s) {
                 testing::linkAsNobody(s.dir + "/L", s.root);
                 s.lines("L/", "L/", "L/PROTOCOL");
               },
               [](const Site& s) { return s.dir + "/L"; }, kNobodysLink},
        Attack{"root_s_link_to_a_directory_below_one_anyone_may_write",
               [](Site& s) {
                 layHost(s.base + "/OPEN/SUB");
                 writeFile(s.base + "/OPEN/SUB/DATA/EXTPROT.MNU", "");
                 setDirectory(s.base + "/OPEN", 0777);
                 fs::create_directory_symlink(s.base + "/OPEN/SUB", s.dir + "/L");
                 s.lines("L/DATA/", "L/DATA/", "L/NEWS/PROTOCOL");
               },
               [](const Site& s) { return s.base + "/OPEN"; }, kAnyoneMayWrite},
        Attack{"dot_dot_climbing_into_another_user_s_directory",
               [](Site& s) {
                 layHost(s.base + "/N");
                 writeFile(s.base + "/N/DATA/EXTPROT.MNU", "");
                 setDirectory(s.base + "/N", 0755, kNobody, kNobody);
                 s.lines("../N/DATA/", "..\\N\\DATA\\", "../N/NEWS/PROTOCOL");
               },
               [](const Site& s) { return s.dir + "/../N"; }, kOwnedByNobody},
        // What the mode bits do not show.
        Attack{"host_directory_whose_ACL_lets_another_user_write",
               [](Site& s) {
                 writeFile(s.data + "/EXTPROT.MNU", "");
                 setAcl(s.data, "u:65534:rwx");
               },
               [](const Site& s) { return s.data; }, kAclWrites}),
    [](const auto& info) { return std::string(info.param.what); });

// --- good runs ----------------------------------------------------------------------

struct GoodRun {
  const char* what;
  /// Lays it out; gives where the bulletin must appear, and its bytes.
  std::function<std::pair<std::string, std::string>(Site&)> plant;
};

void PrintTo(const GoodRun& good, std::ostream* out) { *out << good.what; }

class RunsWell : public ::testing::TestWithParam<GoodRun> {};

// As root these pass the rule; as anyone else the kernel alone decides.
TEST_P(RunsWell, OnAHostNoOtherUserCouldChange) {
  Site site;
  const auto [bulletin, expected] = GetParam().plant(site);
  if (IsSkipped() || HasFatalFailure()) return;

  const auto run = runKestam(site.runIn);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.output, testing::banner());
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(readFile(bulletin), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, RunsWell,
    ::testing::Values(GoodRun{"own_host_with_an_own_link_to_the_bulletin",
                              [](Site& s) {
                                writeFile(s.data + "/EXTPROT.MNU", kMenuB);
                                writeFile(s.data + "/USERS.DAT", tools::userRecords(kUsersB));
                                // Into a directory that only its owner may write.
                                fs::remove(s.news + "/PROTOCOL.BBS");
                                fs::create_symlink("../../ROOT/PROTOCOL.BBS",
                                                   s.news + "/PROTOCOL.BBS");
                                return std::pair(s.root + "/PROTOCOL.BBS", chartB());
                              }},
                      GoodRun{"sticky_ancestor_over_an_own_host",
                              [](Site& s) {
                                s.runIn = s.base + "/STICKY/HOST";
                                layHost(s.runIn);
                                fs::permissions(s.base + "/STICKY", static_cast<fs::perms>(01777));
                                return std::pair(s.runIn + "/NEWS/PROTOCOL.BBS", chartA());
                              }},
                      GoodRun{"own_middle_link_to_a_directory_no_other_user_may_write",
                              [](Site& s) {
                                // As /var/run leads to /run.
                                layHost(s.base + "/REAL");
                                fs::create_directory_symlink(s.base + "/REAL", s.dir + "/RUN");
                                s.lines("RUN/DATA/", "RUN\\DATA\\", "RUN/NEWS/PROTOCOL");
                                return std::pair(s.base + "/REAL/NEWS/PROTOCOL.BBS", chartA());
                              }},
                      GoodRun{"ACL_that_names_another_user_without_write",
                              [](Site& s) {
                                // A mask of rwx shows in the group bits, but no entry
                                // besides root's may write.
                                setAcl(s.data, "u:65534:r-x,g::r-x,m::rwx");
                                return std::pair(s.news + "/PROTOCOL.BBS", chartA());
                              }},
                      GoodRun{"host_300_bytes_deep",
                              [](Site& s) {
                                std::string deep = s.base;
                                while (deep.size() < 300) deep += "/" + std::string(40, 'd');
                                fs::create_directories(deep);
                                writeFile(deep + "/KESTAM.CFG", settings("", "", "PROTOCOL"));
                                writeFile(deep + "/USERS.DAT", tools::userRecords(kUsersA));
                                s.runIn = deep;
                                return std::pair(deep + "/PROTOCOL.BBS", chartA());
                              }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SharedHostRun, AnotherUsersHostRunAsThatUser) {
  KESTAM_SKIP_UNLESS_ROOT();
  // Everything is nobody's, planted by nobody, the links too, and the
  // settings file may even be written by others: the kernel decides.
  HostDir dir;
  dir.giveTo(kNobody);
  ASSERT_TRUE(testing::succeedsAsUser(kNobody, [&] {
    std::error_code error;
    fs::create_directory(dir / "DATA", error);
    fs::create_directory(dir / "NEWS", error);
    std::ofstream(dir / "KESTAM.CFG") << settings("DATA/", "DATA/", "NEWS/LINKED");
    std::ofstream(dir / "DATA/USERS.DAT", std::ios::binary) << tools::userRecords(kUsersB);
    std::ofstream(dir / "DATA/EXTPROT.MNU", std::ios::binary) << kMenuB;
    fs::create_symlink("PROTOCOL.BBS", dir / "NEWS/LINKED.BBS", error);
    return !error && ::chmod((dir / "KESTAM.CFG").c_str(), 0666) == 0;
  }));

  const auto run = runKestam(dir.path(), kNobody);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(dir.read("NEWS/PROTOCOL.BBS"), chartB());
}

// --- a race against the walk ------------------------------------------------------------

/// Another user who swaps two names, a directory and a link, back and
/// forth as fast as the system lets it, from once it has swapped them the
/// first time until the object goes.
class Swapper {
 public:
  /// `rootsGroup`: the user is also a member of group 0, whom the rule
  /// trusts with a directory of group 0.
  Swapper(const std::string& a, const std::string& b, bool rootsGroup) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    posix::Fd reading(ends[0]), writing(ends[1]);
    child_ = ::fork();
    if (child_ == 0) {
      reading.reset();
      const gid_t zero = 0;
      if (::setgroups(rootsGroup ? 1 : 0, &zero) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0)
        _exit(2);
      for (bool first = true;; first = false) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) _exit(3);
        if (first && ::write(writing.get(), "s", 1) != 1) _exit(4);
      }
    }
    writing.reset();
    char byte;
    started_ = posix::retryOnInterrupt([&] { return ::read(reading.get(), &byte, 1); }) == 1;
  }
  ~Swapper() {
    ::kill(child_, SIGKILL);
    exitStatusOf(child_);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  bool started() const { return started_; }

 private:
  pid_t child_ = -1;
  bool started_ = false;
};

posix::Fd openDirectory(const std::string& path) {
  return posix::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string readAt(int directory, const char* name) {
  const posix::Fd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; file.valid() && (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

void writeAt(int directory, const char* name, const std::string& bytes) {
  const posix::Fd file(::openat(directory, name, O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct Race {
  const char* what;
  /// Who may rename entries of the ancestor P: its owner, or a member of
  /// its group 0.
  bool nobodyOwnsIt;
  /// Whether a run may get through: only when the rule trusts P.
  bool mayRun;
  /// The one refusal each run may meet, from BASE.
  std::function<std::string(const std::string&)> refusal;
};

void PrintTo(const Race& race, std::ostream* out) { *out << race.what; }

class AncestorSwappedForALink : public ::testing::TestWithParam<Race> {};

TEST_P(AncestorSwappedForALink, NoRunTouchesTheTarget) {
  KESTAM_SKIP_UNLESS_ROOT("another user swaps the directories");
  const Race& race = GetParam();
  // BASE/CFG holds root's settings, whose lines lead absolutely into
  // BASE/P/host; BASE/P/swap is another user's link to BASE/ROOT, which
  // only root may enter. The other user swaps host and swap.
  Site site;
  const std::string p = site.base + "/P";
  const std::string host = p + "/host";
  fs::create_directories(host);
  writeFile(host + "/USERS.DAT", tools::userRecords(kUsersB));
  writeFile(host + "/EXTPROT.MNU", kMenuB);
  writeFile(host + "/PROTOCOL.BBS", "");
  writeFile(site.root + "/USERS.DAT", tools::userRecords(kUsersA));
  writeFile(site.root + "/PROTOCOL.BBS", "root's own bulletin\r\n");
  fs::create_directory_symlink(site.root, p + "/swap");
  ASSERT_EQ(::lchown((p + "/swap").c_str(), kNobody, kNobody), 0);
  if (race.nobodyOwnsIt) {
    setDirectory(p, 0755, kNobody, kNobody);
  } else {
    setDirectory(p, 0775, 0, 0);
  }
  site.lines(host + "/", host + "/", host + "/PROTOCOL");
  const posix::Fd real = openDirectory(host);
  ASSERT_TRUE(real.valid());
  const auto target = snapshot(site.root);
  // Access times tell only where no other process can list the names:
  // ROOT is 0700, and its parent others may pass but not list.
  setDirectory(site.base, 0711);
  const bool readsShow = testing::accessTimesShowReads();
  testing::markUnread(site.root);

  int ran = 0, refused = 0;
  {
    Swapper swapper(host, p + "/swap", !race.nobodyOwnsIt);
    if (!swapper.started()) GTEST_SKIP() << "no atomic exchange of names (RENAME_EXCHANGE) here";
    for (int i = 0; i < 200 && !HasFailure(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      writeAt(real.get(), "PROTOCOL.BBS", "stale");
      const auto run = runKestam(site.dir);
      if (run.exitStatus == 0 && race.mayRun) {
        ++ran;
        EXPECT_EQ(run.errors, "");
        // Compared whole but not printed: a chart is kilobytes.
        EXPECT_TRUE(readAt(real.get(), "PROTOCOL.BBS") == chartB()) << "not the real host's chart";
      } else {
        ++refused;
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(testing::isBannerAndReport(run.output, "Path/File access error")) << run.output;
        EXPECT_EQ(run.errors, race.refusal(site.base));
        EXPECT_EQ(readAt(real.get(), "PROTOCOL.BBS"), "stale");
      }
    }
  }
  RecordProperty("ran", ran);
  RecordProperty("refused", refused);
  if (readsShow) {
    EXPECT_EQ(testing::readSinceMarked(site.root), std::vector<std::string>{});
  }
  EXPECT_EQ(snapshot(site.root), target);
}

INSTANTIATE_TEST_SUITE_P(Swaps, AncestorSwappedForALink,
                         ::testing::Values(Race{"by_the_owner_of_its_directory", true, false,
                                                [](const std::string& base) {
                                                  return refusal(base + "/P", kOwnedByNobody);
                                                }},
                                           // Group 0 is a group like any other.
                                           Race{"by_a_member_of_its_group_0", false, false,
                                                [](const std::string& base) {
                                                  return refusal(base + "/P", groupMayWrite(0));
                                                }}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- nothing is created that is only read -------------------------------------------------

TEST(NothingCreated, MissingMenuInADirectoryTheRunCannotWrite) {
  // The run must be an ordinary user's, whom a directory's mode refuses.
  const int user = testing::canSwitchUser() ? kNobody : -1;
  HostDir dir;
  fs::create_directory(dir / "MENUS");
  dir.write("KESTAM.CFG", settings("", "MENUS/", "PROTOCOL"));
  dir.write("USERS.DAT", tools::userRecords(kUsersA));
  if (user >= 0) {
    dir.giveTo(kNobody);  // MENUS stays root's
  } else {
    fs::permissions(dir / "MENUS", static_cast<fs::perms>(0555));
  }

  const auto run = runKestam(dir.path(), user);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartA());
  EXPECT_TRUE(fs::is_empty(dir / "MENUS"));
}

TEST(NothingCreated, MissingUserFile) {
  const struct {
    const char* line;  // line 2 of the settings
    const char* path;  // the user file it names
  } cases[] = {{"DATA/", "DATA/USERS.DAT"}, {"data", "dataUSERS.DAT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HostDir dir;
    fs::create_directory(dir / "DATA");
    dir.write("KESTAM.CFG", settings(c.line, "", "PROTOCOL"));
    dir.write("PROTOCOL.BBS", "an earlier bulletin\r\n");
    const auto before = snapshot(dir.path());

    const auto run = runKestam(dir.path());

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(testing::isBannerAndReport(run.output, "Overflow")) << run.output;
    EXPECT_EQ(run.errors,
              std::string("kestam: ") + c.path + ": does not exist, so there is no user record\n");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// --- what is opened how, as strace shows it --------------------------------------------------

// Under qemu-user strace can trace only the emulator.
const char* const kStraceSeesTheEmulator =
    "strace would trace qemu, whose calls are its own and the host's for the program's";

struct Trace {
  int status = -1;
  std::vector<std::string> lines;
};

/// The system calls `calls` (as strace's -e trace= takes them) of a run of
/// the built kestam in `dir`, one line each; nothing if strace is missing
/// or may not trace here.
std::optional<Trace> traced(const std::string& dir, const char* calls) {
  const std::string strace = testing::onPath("strace");
  if (strace.empty()) return std::nullopt;
  const HostDir logs;
  const std::string log = logs / "trace.log";
  const char* const binary = testing::kestamBinaryFor();
  const pid_t child = ::fork();
  if (child == 0) {
    testing::detachInto(dir.c_str());
    // The leak checker stops the world with ptrace, which a traced
    // program may not.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl(strace.c_str(), "strace", "-qq", "-e", (std::string("trace=") + calls).c_str(), "-o",
            log.c_str(), binary, static_cast<char*>(nullptr));
    _exit(127);
  }
  Trace trace;
  trace.status = exitStatusOf(child, 2min);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) trace.lines.push_back(line);
  if (trace.lines.empty()) return std::nullopt;
  return trace;
}

/// One traced call: its name, its first argument, the name it was given
/// in quotes if any, and its result.
struct Call {
  std::string name;
  std::string first;
  std::string quoted;
  long result = -1;
};

Call parse(const std::string& line) {
  Call call;
  const std::size_t open = line.find('(');
  call.name = line.substr(0, open);
  const std::size_t end = line.find_first_of(",)", open);
  call.first = line.substr(open + 1, end - open - 1);
  const std::size_t quote = line.find('"');
  if (quote != std::string::npos)
    call.quoted = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
  const std::size_t equals = line.rfind(" = ");
  if (equals != std::string::npos) call.result = std::strtol(line.c_str() + equals + 3, nullptr, 0);
  return call;
}

struct OnlyRead {
  const char* what;
  std::function<void(const HostDir&)> plant;
  int exitStatus;
  const char* menuLeft;  // what the menu is afterwards, nullptr when gone
  bool usersLeft;
};

TEST(OpenModes, FilesThatAreOnlyReadAreNeverCreatedOrOpenedForWriting) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  const OnlyRead cases[] = {
      {"a menu with rows",
       [](const HostDir& d) {
         d.write("EXTPROT.MNU", "Q Quill,QUILL.EXE\r\n");
         d.write("USERS.DAT", tools::userRecords(kUsersB));
       },
       0, "Q Quill,QUILL.EXE\r\n", true},
      {"no menu", [](const HostDir& d) { d.write("USERS.DAT", tools::userRecords(kUsersA)); }, 0,
       nullptr, true},
      {"an empty menu",
       [](const HostDir& d) {
         d.write("EXTPROT.MNU", "");
         d.write("USERS.DAT", tools::userRecords(kUsersA));
       },
       0, nullptr, true},
      {"no user file", nullptr, 1, nullptr, false},
  };
  for (const OnlyRead& c : cases) {
    SCOPED_TRACE(c.what);
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    if (c.plant) c.plant(dir);

    const auto trace = traced(dir.path(), "openat,open,creat");
    if (!trace) GTEST_SKIP() << "strace is missing or may not trace here";
    EXPECT_EQ(trace->status, c.exitStatus);
    EXPECT_EQ(dir.exists("EXTPROT.MNU"), c.menuLeft != nullptr);
    if (c.menuLeft) {
      EXPECT_EQ(dir.read("EXTPROT.MNU"), c.menuLeft);
    }
    EXPECT_EQ(dir.exists("USERS.DAT"), c.usersLeft);

    for (const std::string name : {"KESTAM.CFG", "EXTPROT.MNU", "USERS.DAT"}) {
      SCOPED_TRACE(name);
      int opens = 0;
      for (const std::string& line : trace->lines) {
        if (line.find('"' + name + '"') == std::string::npos) continue;
        ++opens;
        EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
        EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
        EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
      }
      // Every name is walked to, at least.
      EXPECT_GE(opens, 1);
    }
  }
}

TEST(OpenModes, EmptyMenuIsDeletedThroughTheDirectoryItsWalkOpened) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  HostDir dir;
  fs::create_directory(dir / "MENUS");
  dir.write("KESTAM.CFG", settings("", "MENUS/", "PROTOCOL"));
  dir.write("USERS.DAT", tools::userRecords(kUsersA));
  dir.write("MENUS/EXTPROT.MNU", "");

  const auto trace = traced(dir.path(), "openat,open,close,unlinkat,unlink,fcntl,dup,dup2,dup3");
  if (!trace) GTEST_SKIP() << "strace is missing or may not trace here";
  ASSERT_EQ(trace->status, 0);
  EXPECT_FALSE(dir.exists("MENUS/EXTPROT.MNU"));

  const std::vector<std::string>& lines = trace->lines;
  std::vector<Call> calls;
  for (const std::string& line : lines) calls.push_back(parse(line));
  const auto deletion = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return (call.name == "unlinkat" || call.name == "unlink") && call.quoted == "EXTPROT.MNU";
  });
  ASSERT_NE(deletion, calls.end());
  const std::size_t deleted = static_cast<std::size_t>(deletion - calls.begin());
  ASSERT_EQ(deletion->name, "unlinkat") << lines[deleted];
  EXPECT_EQ(deletion->result, 0) << lines[deleted];
  const std::string directory = deletion->first;
  const auto makes = [&](std::size_t i, const std::string& fd) {
    const Call& call = calls[i];
    const bool making = call.name == "openat" || call.name == "open" ||
                        call.name.starts_with("dup") ||
                        (call.name == "fcntl" && lines[i].find("F_DUPFD") != std::string::npos);
    return making && std::to_string(call.result) == fd;
  };
  const auto closedBetween = [&](std::size_t from, const std::string& fd) {
    for (std::size_t i = from + 1; i < deleted; ++i)
      if (calls[i].name == "close" && calls[i].first == fd) return true;
    return false;
  };

  // The descriptor it deletes in is the walk's, of the menu's directory...
  std::optional<std::size_t> made;
  for (std::size_t i = deleted; i-- > 0 && !made;)
    if (makes(i, directory)) made = i;
  ASSERT_TRUE(made) << "descriptor " << directory << " was never made";
  EXPECT_EQ(calls[*made].name, "openat") << lines[*made];
  EXPECT_EQ(calls[*made].quoted, "MENUS") << lines[*made];
  EXPECT_NE(lines[*made].find("O_PATH"), std::string::npos) << lines[*made];
  // O_DIRECTORY too, or an automount point there would not mount.
  EXPECT_NE(lines[*made].find("O_DIRECTORY"), std::string::npos) << lines[*made];
  EXPECT_FALSE(closedBetween(*made, directory));
  // ...on which the probe was opened, for reading, and is still open.
  std::optional<std::size_t> probe;
  for (std::size_t i = *made + 1; i < deleted; ++i)
    if (calls[i].name == "openat" && calls[i].first == directory &&
        calls[i].quoted == "EXTPROT.MNU" && lines[i].find("O_PATH") == std::string::npos)
      probe = i;
  ASSERT_TRUE(probe) << "no probe opened on descriptor " << directory;
  EXPECT_NE(lines[*probe].find("O_RDONLY"), std::string::npos) << lines[*probe];
  EXPECT_FALSE(closedBetween(*probe, std::to_string(calls[*probe].result)))
      << "the probe was closed first";
}

// --- special files ----------------------------------------------------------------------------

enum class Special { fifo, zero, socket, null, kernelText };

struct SpecialCase {
  const char* what;
  const char* file;  // as the host names it
  Special kind;
  const char* message;
};

void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.what; }

class SpecialFile : public ::testing::TestWithParam<SpecialCase> {};

// A run that waited would be ended by runKestam's guard, with kHung.
TEST_P(SpecialFile, EndsAtOnceAndStaysWhereItIs) {
  const SpecialCase& c = GetParam();
  Site site;
  const std::string path = site.dir + "/" + c.file;
  fs::remove(path);
  std::optional<testing::BoundSocket> listener;
  switch (c.kind) {
    case Special::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Special::zero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Special::null:
      fs::create_symlink("/dev/null", path);
      break;
    case Special::kernelText:
      fs::create_symlink("/proc/cpuinfo", path);
      break;
    case Special::socket:
      listener.emplace(path);
      break;
  }
  const auto before = snapshot(site.base);

  const auto run = runKestam(site.dir);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, c.message)) << run.output;
  EXPECT_EQ(run.errors.rfind(std::string("kestam: ") + c.file, 0), 0u) << run.errors;
  // It is still there, and nothing else changed.
  EXPECT_EQ(snapshot(site.base), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpecialFile,
    ::testing::Values(
        SpecialCase{"settings_FIFO", "KESTAM.CFG", Special::fifo, "Path/File access error"},
        SpecialCase{"settings_dev_zero", "KESTAM.CFG", Special::zero, "Path/File access error"},
        SpecialCase{"settings_socket", "KESTAM.CFG", Special::socket, "Path/File access error"},
        SpecialCase{"menu_FIFO", "DATA/EXTPROT.MNU", Special::fifo, "Path/File access error"},
        SpecialCase{"menu_dev_zero", "DATA/EXTPROT.MNU", Special::zero, "Path/File access error"},
        SpecialCase{"menu_socket", "DATA/EXTPROT.MNU", Special::socket, "Path/File access error"},
        SpecialCase{"menu_dev_null", "DATA/EXTPROT.MNU", Special::null, "Path/File access error"},
        // A regular file that says 0 bytes and has lines: read, and refused
        // for what they say, not deleted as empty.
        SpecialCase{"menu_proc_cpuinfo", "DATA/EXTPROT.MNU", Special::kernelText,
                    "Illegal function call"},
        SpecialCase{"user_file_FIFO", "DATA/USERS.DAT", Special::fifo, "Path/File access error"},
        SpecialCase{"user_file_dev_zero", "DATA/USERS.DAT", Special::zero,
                    "Path/File access error"},
        SpecialCase{"user_file_socket", "DATA/USERS.DAT", Special::socket,
                    "Path/File access error"},
        SpecialCase{"bulletin_FIFO", "NEWS/PROTOCOL.BBS", Special::fifo, "Path/File access error"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SpecialFiles, MenuLinkedToTheKernelLogEndsAtOnce) {
  struct stat kmsg {};
  if (::stat("/proc/kmsg", &kmsg) != 0) GTEST_SKIP() << "no /proc/kmsg here";
  // Root may read it, and a read waits for the next kernel message unless
  // the menu is read without blocking; anyone else is refused at the open.
  // What it holds, if anything, decides the message, not whether it ends.
  Site site;
  fs::create_symlink("/proc/kmsg", site.data + "/EXTPROT.MNU");
  const auto before = snapshot(site.base);

  const auto run = runKestam(site.dir);

  EXPECT_EQ(run.exitStatus, 1) << (run.exitStatus == testing::kHung ? "it hung" : "");
  EXPECT_EQ(run.errors.rfind("kestam: DATA/EXTPROT.MNU", 0), 0u) << run.errors;
  EXPECT_EQ(snapshot(site.base), before);
}

// --- set-ID ------------------------------------------------------------------------------------

/// `errors` without the lines of AddressSanitizer's leak checker, which
/// cannot read the own /proc files of a process that the set-ID bit made
/// undumpable, and says so once kestam has ended.
std::string withoutLeakCheckerLines(const std::string& errors) {
#if defined(__SANITIZE_ADDRESS__)
  std::string kept;
  std::size_t start = 0;
  while (start < errors.size()) {
    const std::size_t end = std::min(errors.find('\n', start), errors.size() - 1) + 1;
    const std::string line = errors.substr(start, end - start);
    const bool leakChecker = line.starts_with("==") &&
                             (line.find("==LeakSanitizer has encountered") != std::string::npos ||
                              line.find("==HINT: ") != std::string::npos);
    if (!leakChecker) kept += line;
    start = end;
  }
  return kept;
#else
  return errors;
#endif
}

TEST(SetId, SetGroupIdCopyOpensNothing) {
  KESTAM_SKIP_UNLESS_ROOT("to make a set-group-ID copy and run it as another user");
  KESTAM_SKIP_UNDER_EMULATOR(
      "the kernel runs qemu, not the copy, so the copy's set-group-ID bit never "
      "takes effect");
  HostDir bin;
  const std::string copy = bin / "kestam";
  fs::copy_file(testing::kestamBinaryFor(), copy);
  // Any group but the runner's own.
  ASSERT_EQ(::chown(copy.c_str(), 0, 50), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 02755), 0);
  struct statvfs mount {};
  ASSERT_EQ(::statvfs(copy.c_str(), &mount), 0);
  if ((mount.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << "the temporary directory is mounted nosuid";
  // A host nobody may run: all theirs.
  HostDir dir;
  layHost(dir / "HOST");
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  const std::string host = dir / "HOST";
  // Access times tell only where no other process can list the names: the
  // host is nobody's 0700, and its parent others may pass but not list.
  setDirectory(dir.path(), 0711);
  setDirectory(host, 0700, kNobody, kNobody);
  const auto before = snapshot(host);
  const bool readsShow = testing::accessTimesShowReads();
  testing::markUnread(host);

  const auto run = runKestam(host, kNobody, copy.c_str());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(
      withoutLeakCheckerLines(run.errors),
      "kestam: not made to run set-user-ID or set-group-ID; install it without those bits and "
      "run it as the host's own user\n");
  // Not even its settings were read.
  if (readsShow) {
    EXPECT_EQ(testing::readSinceMarked(host), std::vector<std::string>{});
  }
  EXPECT_EQ(snapshot(host), before);
}

// --- runs at the same time ----------------------------------------------------------------------

/// Runs of the built kestam in their directories, with nothing to read
/// and their output thrown away, held at a gate until all are forked so
/// that they start at the same moment.
class Runs {
 public:
  Runs() {
    if (::pipe(gate_) != 0) throw std::runtime_error("pipe failed");
  }
  ~Runs() { open(); }
  void add(const std::string& dir) {
    const char* const binary = testing::kestamBinaryFor();
    const pid_t child = fork();
    if (child == 0) {
      ::close(gate_[1]);
      char byte;
      // Returns at the end of the pipe, once the gate is opened.
      posix::retryOnInterrupt([&] { return ::read(gate_[0], &byte, 1); });
      testing::execKestamIn(dir.c_str(), binary);
    }
    children_.push_back(child);
  }
  /// Lets them all go.
  void open() {
    if (gate_[1] >= 0) ::close(gate_[1]);
    gate_[1] = -1;
  }
  /// Opens the gate and gives how many did not exit with status 0.
  int failures() {
    open();
    int failed = 0;
    for (const pid_t child : children_) failed += exitStatusOf(child, 2min) != 0;
    children_.clear();
    return failed;
  }
  const std::vector<pid_t>& children() const { return children_; }

 private:
  int gate_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

/// The names in `dir`, sorted: whatever a run made and left there shows,
/// however it was named.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Nothing is locked: runs that overlap each replace the bulletin whole.
TEST(RunsAtOnce, TwoHundredOnOneHostAllSucceedAndLeaveNothing) {
  for (const bool emptyMenu : {false, true}) {
    // Several runs probe the same empty menu; the first deletes it, and
    // the others find it gone, as deleted.
    SCOPED_TRACE(emptyMenu ? "an empty menu" : "no menu");
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    dir.write("USERS.DAT", tools::userRecords(kUsersA));
    if (emptyMenu) dir.write("EXTPROT.MNU", "");

    Runs runs;
    for (int i = 0; i < 200; ++i) runs.add(dir.path());

    EXPECT_EQ(runs.failures(), 0);
    EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartA());
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"KESTAM.CFG", "PROTOCOL.BBS", "USERS.DAT"}));
  }
}

TEST(RunsAtOnce, TwoHostsSharingOneBulletinNeverMixIt) {
  HostDir shared;
  const std::string base = shared / "PROTOCOL";
  ASSERT_LE(base.size() + 4, 129u);
  HostDir a;
  a.write("KESTAM.CFG", settings("", "", base));
  a.write("USERS.DAT", tools::userRecords(kUsersA));
  HostDir b;
  b.write("KESTAM.CFG", settings("", "", base));
  b.write("USERS.DAT", tools::userRecords(kUsersB));
  b.write("EXTPROT.MNU", kMenuB);
  const std::string bulletinA = chartA(), bulletinB = chartB();
  ASSERT_NE(bulletinA.size(), bulletinB.size());

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // 100 pairs, the two hosts' runs interleaved.
    Runs runs;
    for (int i = 0; i < 100; ++i) {
      runs.add(a.path());
      runs.add(b.path());
    }
    EXPECT_EQ(runs.failures(), 0);
    const std::string bulletin = shared.read("PROTOCOL.BBS");
    EXPECT_TRUE(bulletin == bulletinA || bulletin == bulletinB)
        << bulletin.size() << " bytes, neither host's bulletin";
    EXPECT_EQ(namesIn(shared.path()), std::vector<std::string>{"PROTOCOL.BBS"});
  }
}

TEST(RunsAtOnce, RunWaitingAtTheKeyPromptHoldsNothingUp) {
  // An empty user file stops the run with "Overflow" once every file is
  // closed; at a terminal it then waits for a key.
  HostDir dir;
  dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
  dir.write("USERS.DAT", "");
  testing::Pty pty;
  testing::PtyRun waiting(pty, dir.path());
  ASSERT_TRUE(waiting.waitForKeyWait(2min)) << pty.output();

  // Another run meets the same empty user file, not the waiting one.
  const auto run = runKestam(dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, "Overflow")) << run.output;

  EXPECT_TRUE(waiting.running());
  pty.type("x");
  EXPECT_EQ(waiting.waitForExit(2min), 1);
}

/// `flock MODE FILE sleep 60` as kNobody, started in `dir`, as any user
/// who may read a host file can: held until the object goes.
class ForeignLock {
 public:
  ForeignLock(const std::string& dir, const std::string& file, const char* mode) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that flock's child, which holds the lock
      // too, goes with it.
      ::setpgid(0, 0);
      if (::chdir(dir.c_str()) != 0) _exit(126);
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "flock", mode, file.c_str(), "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::setpgid(pid_, pid_);
    group_ = pid_;
    // Taken once this process cannot take the lock for itself.
    const int probe = ::open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    const auto guard = std::chrono::steady_clock::now() + 2min;
    while (probe >= 0 && holding() && std::chrono::steady_clock::now() < guard) {
      if (::flock(probe, LOCK_EX | LOCK_NB) != 0) {
        taken_ = errno == EWOULDBLOCK;
        break;
      }
      ::flock(probe, LOCK_UN);
      ::usleep(1000);
    }
    if (probe >= 0) ::close(probe);
  }
  ~ForeignLock() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    if (pid_ > 0) exitStatusOf(pid_);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  /// Whether the lock was seen held.
  bool taken() const { return taken_; }
  /// Still running, so still holding the lock once taken.
  bool holding() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
  bool taken_ = false;
};

TEST(RunsAtOnce, AnotherUsersLockOnAnyHostFileDelaysNoRun) {
  KESTAM_SKIP_UNLESS_ROOT("to hold the lock as another user");
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/flock", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and flock (util-linux)";
  const struct {
    const char* file;
    const char* mode;
  } cases[] = {
      {"KESTAM.CFG", "-s"},  {"KESTAM.CFG", "-x"},   {"USERS.DAT", "-x"},
      {"EXTPROT.MNU", "-x"}, {"PROTOCOL.BBS", "-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("flock ") + c.mode + " " + c.file);
    HostDir dir;
    dir.write("KESTAM.CFG", settings("", "", "PROTOCOL"));
    dir.write("USERS.DAT", tools::userRecords(kUsersB));
    dir.write("EXTPROT.MNU", kMenuB);
    dir.write("PROTOCOL.BBS", "an earlier bulletin\r\n");
    ForeignLock held(dir.path(), c.file, c.mode);
    ASSERT_TRUE(held.taken()) << "the lock was not taken";

    const auto run = runKestam(dir.path());
    // Done while the lock is still held: it never waited for it.
    EXPECT_TRUE(held.holding()) << "the run ended only once the lock was let go";
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(dir.read("PROTOCOL.BBS"), chartB());
  }
}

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
                [](const Arena& a) { return refusal(a.rootHost + "/NEWS", groupMayWrite(0)); }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kestam
