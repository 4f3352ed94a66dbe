// SPDX-License-Identifier: MIT
// A set-group-ID copy of the binary, run by another user: it opens
// nothing and says how it should be installed.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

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

}  // namespace
}  // namespace kestam::shared_host
