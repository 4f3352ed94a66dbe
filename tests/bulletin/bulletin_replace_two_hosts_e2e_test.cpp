// SPDX-License-Identifier: MIT
// Two hosts whose settings name one bulletin, run at once with no lock
// between them: every run ends well, and none removes the other's live
// new file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "bulletin_replace_e2e.h"

namespace kestam::bulletin_replace {
namespace {

// --- two hosts, one bulletin -------------------------------------------------------------

/// Makes `host` write its bulletin in `shared` instead of its own
/// directory.
void pointAt(const Host& host, const std::string& shared) {
  host.dir.write("KESTAM.CFG", "Replace test host\r\n\r\n\r\n" + shared + "/PROTOCOL\r\n");
  fs::remove(host.dir / kBulletin);
}

const std::set<std::string> kJustTheBulletin = {kBulletin};

// Two hosts whose settings name one bulletin run at once, with no lock
// between them: each run ends well and removes nothing of the other's.
TEST(TwoHostsOneBulletin, TwoHundredPairsAtOnceAllEndWell) {
  HostDir shared;
  shared.write(kBulletin, kOld);
  const Host first, second;
  pointAt(first, shared.path());
  pointAt(second, shared.path());
  int failed = 0;
  for (int pair = 0; pair < 200; ++pair) {
    const pid_t one = startRun(first.dir.path());
    const pid_t other = startRun(second.dir.path());
    const int a = exitStatusOf(one, 120s);
    const int b = exitStatusOf(other, 120s);
    if (a != 0 || b != 0) ++failed;
    EXPECT_EQ(a, 0) << "pair " << pair;
    EXPECT_EQ(b, 0) << "pair " << pair;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(kindOf(shared.read(kBulletin)), "new");
  EXPECT_EQ(namesIn(shared.path()), kJustTheBulletin);
}

// One run is held where its new file has a name (at the rename, or, named
// from the start, at its write) while another host's run writes the same
// bulletin and clears up beside it: the held run's file is spared, and
// both runs end well.
TEST(TwoHostsOneBulletin, ARunSparesTheOtherRunsLiveFile) {
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named from the start, held at its write" : "unnamed, held at the rename");
    HostDir shared;
    shared.write(kBulletin, kOld);
    const Host held, other;
    pointAt(held, shared.path());
    pointAt(other, shared.path());
    auto [args, trace] = tracedWay(held, named, [&] { shared.write(kBulletin, kOld); });
    if (!trace.traced) GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(trace.exitStatus, 0);
    ASSERT_EQ(args.empty(), !named);
    const std::string rename = renameName(trace.calls);
    const auto call = named ? findCall(trace.calls, "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd})
                            : findCall(trace.calls, rename, {'"' + kBulletin + "\")"});
    ASSERT_TRUE(call);
    args.insert(args.end(),
                {"-qq", "-o", "/dev/null", "-e",
                 injection(call->name + ":delay_enter=2s:when=" + std::to_string(call->ordinal))});
    shared.write(kBulletin, kOld);

    const pid_t child = startRun(held.dir.path(), args);
    std::optional<std::string> live;
    for (const auto guard = std::chrono::steady_clock::now() + 60s;
         !live && std::chrono::steady_clock::now() < guard; std::this_thread::sleep_for(1ms))
      for (const std::string& name : namesIn(shared.path()))
        if (isTemporary(name)) live = name;
    ASSERT_TRUE(live) << "the held run's new file never showed";
    const auto run = testing::runKestam(other.dir.path());
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_TRUE(namesIn(shared.path()).contains(*live));

    EXPECT_EQ(exitStatusOf(child, 120s), 0);
    EXPECT_EQ(kindOf(shared.read(kBulletin)), "new");
    EXPECT_EQ(namesIn(shared.path()), kJustTheBulletin);
  }
}

}  // namespace
}  // namespace kestam::bulletin_replace
