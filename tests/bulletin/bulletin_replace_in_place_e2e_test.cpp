// SPDX-License-Identifier: MIT
// A bulletin written in place: a write that fails or stops part of the
// way cuts nothing, and in an append-only directory no run leaves a file
// of its own.
#include <linux/fs.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "bulletin_replace_e2e.h"
#include "case_name.h"

namespace kestam::bulletin_replace {
namespace {

// --- in place, a failed write cuts nothing --------------------------------------------

struct InPlaceCase {
  const char* what;
  int asUser;
  std::function<void(const Host&)> setUp;
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.what; }

class InPlaceWriteFails : public ::testing::TestWithParam<InPlaceCase> {};

// The bulletin's one write fails with ENOSPC, so nothing is stored: every
// name of it shows the old bulletin byte for byte.
TEST_P(InPlaceWriteFails, LeavesEveryNameAsItWas) {
  const InPlaceCase& c = GetParam();
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  if (c.asUser >= 0) {
    KESTAM_SKIP_UNLESS_ROOT("to run as another user");
  }
  Host host;
  c.setUp(host);
  const ino_t inode = statOf(host.dir / kBulletin).st_ino;
  const Trace clean = traceOf(host, {}, c.asUser);
  if (!clean.traced) GTEST_SKIP() << kCannotTrace;
  ASSERT_EQ(clean.exitStatus, 0);
  ASSERT_EQ(kindOf(host.bulletin()), "new");
  ASSERT_EQ(statOf(host.dir / kBulletin).st_ino, inode) << "not written in place";
  const auto write = findCall(clean.calls, "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd});
  ASSERT_TRUE(write);
  host.restore();
  const testing::Snapshot earlier = testing::snapshot(host.dir.path());

  const auto run =
      tracedRun(host.dir.path(),
                {"-qq", "-o", "/dev/null", "-e",
                 injection("write:error=ENOSPC:when=" + std::to_string(write->ordinal))},
                c.asUser);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isReport(run.output, "Disk full", banner())) << run.output;
  EXPECT_EQ(testing::snapshot(host.dir.path()), earlier);
}

INSTANTIATE_TEST_SUITE_P(Bulletins, InPlaceWriteFails,
                         ::testing::Values(InPlaceCase{"a_second_hard_link", -1,
                                                       [](const Host& host) {
                                                         fs::create_hard_link(
                                                             host.dir / kBulletin,
                                                             host.dir / "COPY.BBS");
                                                       }},
                                           InPlaceCase{"a_directory_the_run_may_not_write", kNobody,
                                                       [](const Host& host) {
                                                         own(host.dir / kBulletin, kNobody, kNobody,
                                                             0644);
                                                       }}),
                         testing::caseName<InPlaceCase>);

// A write in place that stops part of the way, at the file-size limit
// (`ulimit -f 1`): what it put over the old bytes stays and nothing is
// cut, so both names show the new bulletin's first 1,024 bytes and the old
// one's after them.
/// The exit status of a run in `dir` that may write no file past its
/// first 1,024 bytes (`ulimit -f 1`).
int runUpToTheFileSizeLimit(const std::string& dir) {
  const char* const binary = testing::kestamBinaryFor();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    testing::execKestamIn(dir.c_str(), binary);
  }
  return exitStatusOf(child, 120s);
}

TEST(InPlaceWriteStops, PartWayCutsNothing) {
  Host host;
  fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
  ASSERT_GT(kNew.size(), 1024u);
  ASSERT_GT(kOld.size(), kNew.size());

  EXPECT_EQ(runUpToTheFileSizeLimit(host.dir.path()), 1);
  const std::string expected = kNew.substr(0, 1024) + kOld.substr(1024);
  EXPECT_EQ(host.bulletin(), expected);
  EXPECT_EQ(host.dir.read("COPY.BBS"), expected);
}

// A directory marked append-only (chattr +a), where no new file could take
// the bulletin's name or be removed again: an old bulletin is written in
// place; a missing one gets its name only once it is whole, or where the
// file system has no unnamed files is made under it; a run that fails
// leaves no file behind.
TEST(AppendOnlyDirectory, NoRunLeavesAFileOfItsOwn) {
  KESTAM_SKIP_UNLESS_ROOT("to mount a loop device and mark a directory append-only");
  HostDir base;
  LoopMount disk("ext4", base / "disk", "", 64);
  if (!disk.why.empty()) GTEST_SKIP() << disk.why;
  const std::set<std::string> inputs = {"KESTAM.CFG", "USERS.DAT"};
  const struct {
    const char* what;
    bool old;    // there is an old bulletin
    bool named;  // the file system is made to refuse unnamed files
    bool fails;  // the run may not write past 1,024 bytes
  } cases[] = {
      {"an old bulletin", true, false, false},
      {"no bulletin yet", false, false, false},
      {"no bulletin yet, no unnamed files", false, true, false},
      {"no bulletin yet, and the write stops at the file-size limit", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host(disk.mount);
    if (!c.old) fs::remove(host.dir / kBulletin);
    std::vector<std::string> named;
    if (c.named) {
      // Where the create of an unnamed file comes, from a run beside it.
      if (!testing::underEmulator()) {
        Host twin(disk.mount);
        fs::remove(twin.dir / kBulletin);
        named = noUnnamedFiles(traceOf(twin).calls);
      }
      if (named.empty()) continue;  // strace cannot say
    }
    const ino_t inode = c.old ? statOf(host.dir / kBulletin).st_ino : 0;
    ASSERT_TRUE(changeFlags(host.dir.path(), FS_APPEND_FL)) << std::strerror(errno);

    const int status = c.fails   ? runUpToTheFileSizeLimit(host.dir.path())
                       : c.named ? tracedRun(host.dir.path(), named).exitStatus
                                 : testing::runKestam(host.dir.path()).exitStatus;
    const std::set<std::string> names = namesIn(host.dir.path());
    // So that the host can go.
    ASSERT_TRUE(changeFlags(host.dir.path(), 0, FS_APPEND_FL));

    EXPECT_EQ(status, c.fails ? 1 : 0);
    EXPECT_EQ(names, c.fails ? inputs : kHostNames);
    if (c.fails) continue;
    EXPECT_EQ(kindOf(host.bulletin()), "new");
    if (c.old) {
      EXPECT_EQ(statOf(host.dir / kBulletin).st_ino, inode);
    }
  }
}

}  // namespace
}  // namespace kestam::bulletin_replace
