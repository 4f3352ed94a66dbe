#pragma once

#include <gtest/gtest.h>

namespace kestam::testing {

/// The uid that unprivileged runs use.
inline constexpr int kNobody = 65534;

/// Whether this process may act as another user: it runs as root.
bool canSwitchUser();

/// Skips the current test unless canSwitchUser(). For a test that acts as
/// kNobody, or plants files as another user; an ordinary user can do
/// neither.
#define KESTAM_SKIP_UNLESS_ROOT()           \
  if (::kestam::testing::canSwitchUser()) { \
  } else                                    \
    GTEST_SKIP() << "needs root, to act as uid " << ::kestam::testing::kNobody

/// Drops every supplementary group and takes `uid` as uid and gid;
/// false if any step is refused.
bool becomeUser(int uid);

/// A path of the built kestam that `asUser` can run, or this process's
/// user for -1. Another user gets a copy in a directory of mode 0755 in the
/// temporary directory, since the build tree may lie where only its owner
/// can reach; the copy is made once, on first use, and removed when this
/// process exits. Call it before fork.
const char* kestamBinaryFor(int asUser = -1);

/// In a forked child: becomes `asUser` unless it is -1 and runs `binary`,
/// from kestamBinaryFor(asUser), with no arguments. Exits 125 if the user
/// cannot be taken and 127 if the binary does not run.
[[noreturn]] void execKestam(const char* binary, int asUser = -1);

}  // namespace kestam::testing
