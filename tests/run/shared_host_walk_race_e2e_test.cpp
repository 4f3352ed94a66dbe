// SPDX-License-Identifier: MIT
// A race against the walk: another user swaps an ancestor of root's host
// for a link to a directory only root may enter, back and forth, while
// root runs; no run touches what lies behind the link.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "report_text.h"
#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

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

}  // namespace
}  // namespace kestam::shared_host
