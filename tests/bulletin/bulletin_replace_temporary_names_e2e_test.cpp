// SPDX-License-Identifier: MIT
// The new file's name: names another user took do not stop a run, and the
// new file is private or unreachable while it is written, given its mode
// after the write, and synced before the rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bulletin_replace_e2e.h"

namespace kestam::bulletin_replace {
namespace {

// Another user who fills a shared sticky directory with names of the
// run's pattern neither stops the sysop's run nor loses a file. (Root uses
// no file in a directory anyone may write.)
TEST(TemporaryNames, FortyThousandTakenByAnotherUserInASharedDirectory) {
  KESTAM_SKIP_UNLESS_ROOT("to plant the names as another user");
  constexpr int kOtherUser = kNobody - 1;
  Host host;
  const std::string dir = host.dir.path();
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  own(host.dir / kBulletin, kNobody, kNobody, 0644);
  constexpr int kPlanted = 40'000;
  ASSERT_TRUE(testing::succeedsAsUser(kOtherUser, [&dir] {
    std::mt19937_64 random(20);
    char digits[17];
    for (int i = 0; i < kPlanted; ++i) {
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
      const std::string name = dir + "/." + kBulletin + ".kestam-" + digits;
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return false;
      ::close(fd);
    }
    return true;
  }));
  const std::size_t before = namesIn(dir).size();

  const auto run = testing::runKestam(dir, kNobody);

  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.output, banner());
  EXPECT_EQ(kindOf(host.bulletin()), "new");
  EXPECT_EQ(namesIn(dir).size(), before);
}

// Nobody else may open the new file while it is written. A named one is
// created 0600 and given the old bulletin's mode only once the bulletin is
// written (and before it is synced and renamed). An unnamed one no other
// user can reach before it has a name: it is created with the old
// bulletin's mode, so that nothing is left to give where the umask takes
// nothing from it. The file is synced before the rename, and the directory
// after it, before the run ends.
TEST(TemporaryNames, CreatedPrivateOrUnreachableAndGivenItsModeAfterTheWrite) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  const struct {
    bool named;
    mode_t mode;
    const char* created;  // the create's mode argument
    bool modeGiven;       // whether the mode is given after the write
  } cases[] = {
      {false, 0644, ", 0644)", false},
      {false, 0664, ", 0664)", true},  // the umask took the group's write
      {true, 0644, ", 0600)", true},
      {true, 0664, ", 0600)", true},
  };
  const mode_t previousMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.named ? "named from the start, " : "unnamed until the end, ") +
                 c.created);
    Host host;
    ASSERT_EQ(::chmod((host.dir / kBulletin).c_str(), c.mode), 0);
    Trace trace = traceOf(host);
    if (!trace.traced) GTEST_SKIP() << kCannotTrace;
    if (c.named) {
      host.restore();
      ASSERT_EQ(::chmod((host.dir / kBulletin).c_str(), c.mode), 0);
      trace = traceOf(host, noUnnamedFiles(trace.calls));
    }
    ASSERT_EQ(trace.exitStatus, 0);
    const auto& calls = trace.calls;
    const auto at = [&calls](const std::string& name, const std::vector<std::string>& parts) {
      const auto call = findCall(calls, name, parts);
      const auto found = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& traced) {
        return call && traced.name == call->name && traced.ordinal == call->ordinal;
      });
      return found - calls.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(calls.size());
    const auto create =
        c.named ? at("openat", {kTemporaryArgument, "O_EXCL"}) : at("openat", {"O_TMPFILE"});
    const auto write = at("write", {"\"@X0F@MOREOFF", kBulletinWriteEnd});
    const auto sync = at("fsync", {c.named ? kTemporaryPath : kUnnamedFile});
    const auto rename = at(renameName(calls), {'"' + kBulletin + "\")"});
    const auto directorySync = at("fsync", {"<" + host.dir.path() + ">)"});
    ASSERT_LT(create, end);
    EXPECT_NE(calls[static_cast<std::size_t>(create)].line.find(c.created), std::string::npos)
        << calls[static_cast<std::size_t>(create)].line;
    EXPECT_LT(create, write);
    const bool anyModeGiven = std::any_of(
        calls.begin(), calls.end(), [](const TracedCall& call) { return call.name == "fchmod"; });
    EXPECT_EQ(anyModeGiven, c.modeGiven);
    if (c.modeGiven) {
      char given[16];
      std::snprintf(given, sizeof given, ", 0%o)", static_cast<unsigned>(c.mode));
      const auto mode = at("fchmod", {given});
      EXPECT_LT(write, mode);
      EXPECT_LT(mode, sync);
    }
    EXPECT_LT(write, sync);
    EXPECT_LT(sync, rename);
    EXPECT_LT(rename, directorySync);
    EXPECT_LT(directorySync, end);
    EXPECT_EQ(statOf(host.dir / kBulletin).st_mode & 07777, c.mode);
  }
  ::umask(previousMask);
}

}  // namespace
}  // namespace kestam::bulletin_replace
