// The real binary under a file-size limit (ulimit -f): the bulletin write
// that passes it is a full disk, not a death by SIGXFSZ.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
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

TEST(KestamBinary, BulletinPastTheFileSizeLimitIsDiskFull) {
  HostDir dir;
  dir.write("KESTAM.CFG", "x\r\n\r\n\r\nPROTOCOL\r\n");
  const std::int16_t users[] = {0, 'A', 'X', 'K', 'Y', 'G', 'Z', 'Z'};
  dir.write("USERS.DAT", tools::userRecords(users));
  testing::BinaryRun run;
  {
    // One 512-byte block: room for the banner and the report on standard
    // output, not for the bulletin.
    FileSizeLimit oneBlock(512);
    run = testing::runKestam(dir.path());
  }
  EXPECT_TRUE(testing::isReport(run.output, "Disk full", testing::banner())) << run.output;
  EXPECT_EQ(run.exitStatus, 1) << "128 + 25 is a death by SIGXFSZ";
  // The write that met the limit took what fitted.
  EXPECT_EQ(std::filesystem::file_size(dir / "PROTOCOL.BBS"), 512u);
}

}  // namespace
}  // namespace kestam
