// SPDX-License-Identifier: MIT
// A power cut right after a run, on XFS and ext4 on a loop device: the
// disk holds the new bulletin, however it was written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <string>

#include "bulletin_replace_e2e.h"
#include "case_name.h"
#include "platform/posix_fd.h"

namespace kestam::bulletin_replace {
namespace {

// --- a power cut -----------------------------------------------------------------------

/// Syncs `path`'s file system as a whole.
void syncAll(const std::string& path) {
  const posix::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  ASSERT_EQ(::syncfs(dir.get()), 0);
}

/// How the bulletin is written on a disk.
enum class Way : std::uint8_t {
  replaced,
  inPlace,     ///< it has a second name
  unlistable,  ///< replaced by another user, in a directory it may not read (1733)
};

struct Disk {
  const char* what;
  std::string type;  // of file system
  Way way;
};

void PrintTo(const Disk& c, std::ostream* out) { *out << c.what; }

class PowerCut : public ::testing::TestWithParam<Disk> {};

/// The bulletin of the host in `dir` as a copy of `disk`'s image taken now
/// shows it once mounted, as after a power cut: the file system's log
/// replayed, what it had not sent to its disk gone.
std::string bulletinAfterACut(const LoopMount& disk, const HostDir& base, const HostDir& dir,
                              const std::string& type) {
  const std::string copy = base / "copy.img";
  const std::string after = base / "after";
  if (std::system(("cp --sparse=always " + disk.image + " " + copy).c_str()) != 0) return "no copy";
  fs::create_directory(after);
  std::string bulletin = "not mounted";
  if (LoopMount::mountImage(copy, after, type == "xfs" ? ",nouuid" : "")) {
    bulletin = readFile(after + "/" + fs::path(dir.path()).filename().string() + "/" + kBulletin);
    EXPECT_EQ(std::system(("umount " + after).c_str()), 0) << "left mounted: " << after;
  }
  fs::remove(copy);
  fs::remove(after);
  return bulletin;
}

// The power goes right after a run has said it is done: the disk holds the
// new bulletin, whole, however it was written. The old one was on the disk
// before the run; a copy of the image file, taken as the run returns and
// with nothing synced after it, shows what the file system has sent to its
// disk by then.
TEST_P(PowerCut, RightAfterARunTheDiskHoldsTheNewBulletin) {
  const std::string& type = GetParam().type;
  const Way way = GetParam().way;
  KESTAM_SKIP_UNLESS_ROOT("to mount a loop device");
  HostDir base;
  LoopMount disk(type, base / "disk");
  if (!disk.why.empty()) GTEST_SKIP() << disk.why;
  std::map<std::string, int> outcomes;
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Host host(disk.mount);
    if (way == Way::inPlace) fs::create_hard_link(host.dir / kBulletin, host.dir / "COPY.BBS");
    if (way == Way::unlistable) {
      own(host.dir / kBulletin, kNobody, kNobody, 0644);
      ASSERT_EQ(::chmod(host.dir.path().c_str(), 01733), 0);
    }
    syncAll(host.dir.path());
    const ino_t inode = statOf(host.dir / kBulletin).st_ino;

    const auto run = testing::runKestam(host.dir.path(), way == Way::unlistable ? kNobody : -1);
    const std::string bulletin = bulletinAfterACut(disk, base, host.dir, type);

    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    ASSERT_EQ(statOf(host.dir / kBulletin).st_ino == inode, way == Way::inPlace);
    const std::string kind = kindOf(bulletin);
    ++outcomes[kind];
    EXPECT_EQ(kind, "new");
  }
  std::cout << GetParam().what << " power cuts right after a run: 10, the new bulletin after "
            << outcomes["new"] << ", the old after " << outcomes["old"] << "\n";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut,
                         ::testing::Values(Disk{"xfs_replaced", "xfs", Way::replaced},
                                           Disk{"xfs_in_place", "xfs", Way::inPlace},
                                           Disk{"xfs_unlistable", "xfs", Way::unlistable},
                                           Disk{"ext4_replaced", "ext4", Way::replaced},
                                           Disk{"ext4_in_place", "ext4", Way::inPlace},
                                           Disk{"ext4_unlistable", "ext4", Way::unlistable}),
                         testing::caseName<Disk>);

}  // namespace
}  // namespace kestam::bulletin_replace
