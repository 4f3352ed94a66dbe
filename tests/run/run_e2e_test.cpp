// The real binary in a temporary host directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "host_dir.h"
#include "report_text.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;
using testing::kNobody;
using testing::runKestam;

// Banner, an empty row, and the report line for `message`.
bool isFailureOutput(const std::string& output, const std::string& message) {
  return testing::isReport(output, message, testing::banner());
}

TEST(KestamBinary, WithoutSettingsFileReportsFileNotFound) {
  HostDir dir;
  const auto start = std::chrono::steady_clock::now();
  const auto run = runKestam(dir.path());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(isFailureOutput(run.output, "File not found")) << run.output;
  EXPECT_EQ(run.exitStatus, 1);
  // No prompt, no pause and no wait at a redirected console.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(KestamBinary, CompleteSettingsFileWritesOnlyTheBanner) {
  HostDir dir;
  dir.write("KESTAM.CFG", "Host\r\n\r\n\r\nPROTO\r\nnot read\r\n");
  const std::int16_t users[] = {0, 'A', 'X', 'Z', 'Z'};
  dir.write("USERS.DAT", tools::userRecords(users));
  const auto run = runKestam(dir.path());
  EXPECT_EQ(run.output, testing::banner());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(dir.exists("PROTO.BBS"));
}

TEST(KestamBinary, ShortSettingsFilesReportInputPastEndOfFile) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"three lines", "Host\r\nUSERS\\\r\nMENU\\\r\n"},
      {"bare line feeds", "Host\nUSERS\\\nMENU\\\nPROTO\n"},
      {"byte 26 after line 3", "Host\r\nUSERS\\\r\nMENU\\\r\n\x1aPROTO\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostDir dir;
    dir.write("KESTAM.CFG", c.bytes);
    const auto run = runKestam(dir.path());
    EXPECT_TRUE(isFailureOutput(run.output, "Input past end of file")) << run.output;
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(KestamBinary, UnreadableSettingsFileIsPathFileAccessError) {
  KESTAM_SKIP_UNLESS_ROOT();
  HostDir dir;
  dir.write("KESTAM.CFG", "Host\r\n\r\n\r\nPROTO\r\n");
  ASSERT_EQ(::chmod((dir / "KESTAM.CFG").c_str(), 0), 0);
  const auto run = runKestam(dir.path(), kNobody);
  EXPECT_TRUE(isFailureOutput(run.output, "Path/File access error")) << run.output;
  EXPECT_EQ(run.exitStatus, 1);
}

}  // namespace
}  // namespace kestam
