// SPDX-License-Identifier: MIT
// A host whose settings file and menu are sparse files of 32 GiB and more,
// run in-process on a real disk with every read counted through the file
// layer's seam: their holes cost a few reads, not their size.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chart_layout.h"
#include "fake_console.h"
#include "host_dir.h"
#include "platform/posix_file_system.h"
#include "platform/system_calls.h"
#include "run/run_program.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;

constexpr off_t kGiB = off_t{1} << 30;

// Far more than the run needs, and far fewer than reading a hole of
// 32 GiB would take: past it a read fails, so that a run that reads the
// holes stops at once rather than after a minute.
constexpr std::size_t kFewReads = 64;
std::size_t readsMade = 0;

int countReads(posix::SystemCall call) {
  if (call != posix::SystemCall::pread) return 0;
  return ++readsMade > kFewReads ? EIO : 0;
}

TEST(SparseHostFiles, ASettingsFileAndAMenuOf32GiBCostAFewReads) {
  HostDir host;
  if (!testing::holesKnownIn(host.path()))
    GTEST_SKIP() << "the file system here does not tell holes apart";
  // The first line's 32 GiB of NULs are dropped, and so is the hole in
  // the first menu line; the hole after the third menu row is never
  // looked at, since the table has no room for a fourth.
  testing::writeAt(host / "KESTAM.CFG", 32 * kGiB, "Sparse host\r\n\r\n\r\nBULLETIN\r\n");
  testing::writeAt(host / "EXTPROT.MNU", 0, "Q ");
  testing::writeAt(host / "EXTPROT.MNU", 32 * kGiB,
                   "Quill,Q.EXE\r\nF Fern,F.EXE\r\nT Tarn,T.EXE\r\n");
  ASSERT_EQ(::truncate((host / "EXTPROT.MNU").c_str(), 64 * kGiB), 0);
  host.write("USERS.DAT", tools::userRecords(std::vector<std::int16_t>{'Q', 'Q', 'F', 'T'}));

  testing::FakeConsole console(/*interactive=*/false);
  int status = -1;
  readsMade = 0;
  {
    const testing::WorkingDirectory inHost(host.path());
    const struct Hooked {
      Hooked() { posix::systemCallFault = countReads; }
      ~Hooked() { posix::systemCallFault = nullptr; }
    } hooked;
    PosixFileSystem files;
    status = runProgram(console, files);
  }

  ASSERT_EQ(status, 0) << ::testing::PrintToString(console.diagnostics);
  EXPECT_LE(readsMade, kFewReads);
  std::vector<layout::Row> rows =
      layout::builtInRows(std::vector<layout::Row>(7, {"", "     0", "   0.00", 0}));
  // The scale, 50 / 37 stored as a float, is a little more than 50 / 37.
  rows.push_back({" Quill      ", "     2", "  50.00", 36});
  rows.push_back({" Fern       ", "     1", "  25.00", 18});
  rows.push_back({" Tarn       ", "     1", "  25.00", 18});
  EXPECT_EQ(host.read("BULLETIN.BBS"), layout::bulletin(rows, layout::signOff()));
}

}  // namespace
}  // namespace kestam
