// SPDX-License-Identifier: MIT
// FIFOs, sockets, devices and the kernel's own files where the host's
// files should be end a run at once, and stay where they are.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "report_text.h"
#include "shared_host_e2e.h"

namespace kestam::shared_host {
namespace {

// --- special files ----------------------------------------------------------------------------

enum class Special { fifo, zero, socket, null, kernelText };

struct SpecialCase {
  const char* what;
  const char* file;  // as the host names it
  Special kind;
  const char* message;
};

void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.what; }

class SpecialFile : public ::testing::TestWithParam<SpecialCase> {};

// A run that waited would be ended by runKestam's guard, with kHung.
TEST_P(SpecialFile, EndsAtOnceAndStaysWhereItIs) {
  const SpecialCase& c = GetParam();
  Site site;
  const std::string path = site.dir + "/" + c.file;
  fs::remove(path);
  std::optional<testing::BoundSocket> listener;
  switch (c.kind) {
    case Special::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Special::zero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Special::null:
      fs::create_symlink("/dev/null", path);
      break;
    case Special::kernelText:
      fs::create_symlink("/proc/cpuinfo", path);
      break;
    case Special::socket:
      listener.emplace(path);
      break;
  }
  const auto before = snapshot(site.base);

  const auto run = runKestam(site.dir);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(testing::isBannerAndReport(run.output, c.message)) << run.output;
  EXPECT_EQ(run.errors.rfind(std::string("kestam: ") + c.file, 0), 0u) << run.errors;
  // It is still there, and nothing else changed.
  EXPECT_EQ(snapshot(site.base), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpecialFile,
    ::testing::Values(
        SpecialCase{"settings_FIFO", "KESTAM.CFG", Special::fifo, "Path/File access error"},
        SpecialCase{"settings_dev_zero", "KESTAM.CFG", Special::zero, "Path/File access error"},
        SpecialCase{"settings_socket", "KESTAM.CFG", Special::socket, "Path/File access error"},
        SpecialCase{"menu_FIFO", "DATA/EXTPROT.MNU", Special::fifo, "Path/File access error"},
        SpecialCase{"menu_dev_zero", "DATA/EXTPROT.MNU", Special::zero, "Path/File access error"},
        SpecialCase{"menu_socket", "DATA/EXTPROT.MNU", Special::socket, "Path/File access error"},
        SpecialCase{"menu_dev_null", "DATA/EXTPROT.MNU", Special::null, "Path/File access error"},
        // A regular file that says 0 bytes and has lines: read, and refused
        // for what they say, not deleted as empty.
        SpecialCase{"menu_proc_cpuinfo", "DATA/EXTPROT.MNU", Special::kernelText,
                    "Illegal function call"},
        SpecialCase{"user_file_FIFO", "DATA/USERS.DAT", Special::fifo, "Path/File access error"},
        SpecialCase{"user_file_dev_zero", "DATA/USERS.DAT", Special::zero,
                    "Path/File access error"},
        SpecialCase{"user_file_socket", "DATA/USERS.DAT", Special::socket,
                    "Path/File access error"},
        SpecialCase{"bulletin_FIFO", "NEWS/PROTOCOL.BBS", Special::fifo, "Path/File access error"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SpecialFiles, MenuLinkedToTheKernelLogEndsAtOnce) {
  struct stat kmsg {};
  if (::stat("/proc/kmsg", &kmsg) != 0) GTEST_SKIP() << "no /proc/kmsg here";
  // Root may read it, and a read waits for the next kernel message unless
  // the menu is read without blocking; anyone else is refused at the open.
  // What it holds, if anything, decides the message, not whether it ends.
  Site site;
  fs::create_symlink("/proc/kmsg", site.data + "/EXTPROT.MNU");
  const auto before = snapshot(site.base);

  const auto run = runKestam(site.dir);

  EXPECT_EQ(run.exitStatus, 1) << (run.exitStatus == testing::kHung ? "it hung" : "");
  EXPECT_EQ(run.errors.rfind("kestam: DATA/EXTPROT.MNU", 0), 0u) << run.errors;
  EXPECT_EQ(snapshot(site.base), before);
}

}  // namespace
}  // namespace kestam::shared_host
