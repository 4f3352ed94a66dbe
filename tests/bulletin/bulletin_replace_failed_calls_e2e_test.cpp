// SPDX-License-Identifier: MIT
// A few system calls of the replace failed by the kernel under strace,
// each in turn: every run fails with its report and leaves the old
// bulletin as it was.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "bulletin_replace_e2e.h"

namespace kestam::bulletin_replace {
namespace {

// --- the replace's calls failed by the kernel, under strace: a smoke test ---------
//
// The sweep of every call is tests/run/system_call_sweep_test.cpp, in-process
// through the seam and so on every architecture and for any user. This
// one checks, on a few calls picked from a real trace, that the seam's view
// holds for the real binary and the real kernel's failures.

/// One call of the replace, found in a clean trace by its name and what
/// its line holds, and the fault given it.
struct ReplaceCall {
  const char* what;
  std::string name;  // empty: the rename, whichever call that is
  std::vector<std::string> parts;
  const char* error;
  const char* message;
  int calls = 1;  // how many in a row are failed
};

TEST(ReplaceSweep, EachCallOfTheReplaceFailsAndLeavesTheOldBulletin) {
  // Owned by another user, so that root gives the new file its owner.
  KESTAM_SKIP_UNLESS_ROOT("for the owner's call");
  KESTAM_SKIP_UNDER_EMULATOR(kStraceSeesTheEmulator);
  Host host;
  const std::string& temporary = kTemporaryArgument;
  const std::vector<ReplaceCall> unnamed = {
      {"create", "openat", {"O_TMPFILE"}, "ENOSPC", "Too many files"},
      {"write", "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd}, "ENOSPC", "Disk full"},
      {"mode", "fchmod", {", 0640)"}, "EIO", "Device I/O error"},
      {"owner", "fchown", {", 65534, 65534)"}, "EIO", "Device I/O error"},
      {"sync", "fsync", {kUnnamedFile}, "EIO", "Device I/O error"},
      {"link", "linkat", {temporary, "AT_EMPTY_PATH"}, "EIO", "Device I/O error"},
      // Every name tried is taken.
      {"names_taken",
       "linkat",
       {temporary, "AT_EMPTY_PATH"},
       "EEXIST",
       "Path/File access error",
       16},
      // Refused by descriptor, the link is tried through /proc: both fail.
      {"link_both_ways",
       "linkat",
       {temporary, "AT_EMPTY_PATH"},
       "EPERM",
       "Path/File access error",
       2},
      {"rename", "", {'"' + kBulletin + "\")"}, "EIO", "Device I/O error"},
  };
  const std::vector<ReplaceCall> named = {
      {"create", "openat", {temporary, "O_EXCL"}, "EOPNOTSUPP", "Device I/O error"},
      {"write", "write", {"\"@X0F@MOREOFF", kBulletinWriteEnd}, "ENOSPC", "Disk full"},
      {"mode", "fchmod", {", 0640)"}, "EIO", "Device I/O error"},
      {"owner", "fchown", {", 65534, 65534)"}, "EIO", "Device I/O error"},
      {"sync", "fsync", {kTemporaryPath}, "EIO", "Device I/O error"},
      {"rename", "", {'"' + kBulletin + "\")"}, "EIO", "Device I/O error"},
  };

  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  const int failuresBefore = failures();
  int faults = 0;
  for (const bool isNamed : {false, true}) {
    SCOPED_TRACE(isNamed ? "a named new file" : "an unnamed new file");
    host.restore();
    own(host.dir / kBulletin, kNobody, kNobody, 0640);
    const Trace clean = traceOf(host);
    if (!clean.traced) GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(clean.exitStatus, 0);
    ASSERT_EQ(kindOf(host.bulletin()), "new");
    const std::vector<std::string> way =
        isNamed ? noUnnamedFiles(clean.calls) : std::vector<std::string>{};
    ASSERT_EQ(way.empty(), !isNamed);
    auto calls = clean.calls;
    if (isNamed) {
      host.restore();
      own(host.dir / kBulletin, kNobody, kNobody, 0640);
      const Trace trace = traceOf(host, way);
      ASSERT_EQ(trace.exitStatus, 0);
      ASSERT_EQ(kindOf(host.bulletin()), "new");
      calls = trace.calls;
    }
    ASSERT_EQ(findCall(calls, "linkat", {temporary}).has_value(), !isNamed);
    const auto unnamedCreate = findCall(clean.calls, "openat", {"O_TMPFILE"});
    ASSERT_TRUE(unnamedCreate);

    for (const ReplaceCall& c : isNamed ? named : unnamed) {
      SCOPED_TRACE(c.what);
      const std::string name = c.name.empty() ? renameName(calls) : c.name;
      const auto call = findCall(calls, name, c.parts);
      ASSERT_TRUE(call) << "no single " << name << " call in the clean trace";
      // strace keeps one injection per call name: a named file's create
      // fails with the unnamed one before it.
      const bool bothCreates = isNamed && name == "openat";
      if (bothCreates) {
        ASSERT_EQ(call->ordinal, unnamedCreate->ordinal + 1);
      }
      const int first = bothCreates ? unnamedCreate->ordinal : call->ordinal;
      std::vector<std::string> args = bothCreates ? std::vector<std::string>{} : way;
      args.insert(args.end(),
                  {"-qq", "-o", "/dev/null", "-e",
                   injection(name + ":error=" + c.error + ":when=" + std::to_string(first) + ".." +
                             std::to_string(call->ordinal + c.calls - 1))});
      host.restore();
      own(host.dir / kBulletin, kNobody, kNobody, 0640);
      const testing::Snapshot earlier = testing::snapshot(host.dir.path());

      const auto run = tracedRun(host.dir.path(), args);
      ++faults;

      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_TRUE(testing::isReport(run.output, c.message, banner())) << run.output;
      // The old bulletin with its owner and mode, and no other file.
      EXPECT_EQ(testing::snapshot(host.dir.path()), earlier);
    }
  }
  const int violations = failures() - failuresBefore;
  std::cout << "replace smoke test under strace: " << faults << " faults, " << violations
            << " violations\n";
  RecordProperty("violations", violations);
}

}  // namespace
}  // namespace kestam::bulletin_replace
