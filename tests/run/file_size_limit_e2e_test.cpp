// SPDX-License-Identifier: MIT
// The real binary under a file-size limit (ulimit -f): the bulletin write
// that passes it is a full disk, not a death by SIGXFSZ, and the bulletin
// there before stays as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "host_dir.h"
#include "report_text.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;

// A lower soft limit on file size for the life of the object; the runs
// started meanwhile inherit it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &earlier_) != 0) throw std::runtime_error("getrlimit failed");
    const rlimit lower{bytes, earlier_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lower) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &earlier_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit earlier_{};
};

std::set<std::string> namesIn(const HostDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(KestamBinary, BulletinPastTheFileSizeLimitIsDiskFullAndTheOldOneStaysWhole) {
  // 0: not even the banner can be stored; 1024 (ulimit -f 1): room for the
  // banner and the report on standard output, not for the bulletin.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{1024}}) {
    SCOPED_TRACE(limit);
    HostDir dir;
    dir.write("KESTAM.CFG", "x\r\n\r\n\r\nPROTOCOL\r\n");
    const std::int16_t users[] = {0, 'A', 'X', 'K', 'Y', 'G', 'Z', 'Z'};
    dir.write("USERS.DAT", tools::userRecords(users));
    const std::string earlier = "an earlier run's bulletin\r\n";
    dir.write("PROTOCOL.BBS", earlier);
    testing::BinaryRun run;
    {
      FileSizeLimit lower(limit);
      run = testing::runKestam(dir.path());
    }
    EXPECT_EQ(run.exitStatus, 1) << "128 + 25 is a death by SIGXFSZ";
    if (limit > 0) {
      EXPECT_TRUE(testing::isReport(run.output, "Disk full", testing::banner())) << run.output;
    }
    EXPECT_EQ(dir.read("PROTOCOL.BBS"), earlier);
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"KESTAM.CFG", "PROTOCOL.BBS", "USERS.DAT"}));
  }
}

}  // namespace
}  // namespace kestam
