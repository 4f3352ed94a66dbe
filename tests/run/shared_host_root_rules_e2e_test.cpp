// SPDX-License-Identifier: MIT
// What root refuses of a path another user could have changed: the files,
// the directories that hold them and those higher up, links in the middle
// of a path, "..", and what the mode bits do not show; the hosts it still
// runs, and another user's host run as that user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "report_text.h"
#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

const std::string kNobodysLink = othersLink(kNobody, 0);
const std::string kNobodysInShared = inShared(kNobody);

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
                      GoodRun{"ACL_that_lets_only_root_write",
                              [](Site& s) {
                                // Root's own named entry is no other user.
                                setAcl(s.data, "u:root:rwx");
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

}  // namespace
}  // namespace kestam::shared_host
