// SPDX-License-Identifier: MIT
// The bulletin through the in-memory file system: bytes, sizes and faults.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "bulletin/bulletin_writer.h"
#include "chart_layout.h"
#include "core/run_error.h"
#include "memory_file_system.h"
#include "protocols/protocol_table.h"
#include "run/settings_file.h"

namespace kestam {
namespace {

using layout::ch;
using testing::FileOp;
using testing::MemoryFileSystem;

// Writes bulletins into an in-memory file system and compares the stored bytes with text that the
// layout helpers build from hand-given rows. The BulletinFile fixture holds the file system and
// the settings, and its written() locates, writes and reads back in one step; two parameterised
// suites derive from it, one for row layouts and one for faults. Fault tests arm the failure
// before the write, then check the error, the open and located counts, and that the earlier
// bulletin is still there. kPath has to stay the fixture's bulletinBase with ".BBS" added, or
// contents are looked up under the wrong name.
const std::string kPath = "BBS\\NEWS.BBS";

struct Numbers {
  float count, share, bar;
};

// Takes one entry for each built-in row, in table order. The figures are set directly and
// computeShares is not run, so a failure here points at the writer and not at the share
// arithmetic.
ProtocolTable builtInsWith(const std::array<Numbers, 7>& numbers) {
  ProtocolTable table;
  // The rows have to exist before the loop indexes them; the array's size of 7 is tied to the
  // number of rows this adds.
  addBuiltInProtocols(table);
  for (std::size_t k = 1; k <= 7; ++k) {
    table.rows()[k - 1].userCount = numbers[k - 1].count;
    table.rows()[k - 1].share = numbers[k - 1].share;
    table.rows()[k - 1].barLength = numbers[k - 1].bar;
  }
  return table;
}

// 200 records, counts 0, 10, 50, 80, 20, 0, 40: shares and bars as the
// worked example of the shares gives them.
ProtocolTable workedExample() {
  // The largest share, 40, fills the 37 columns, so one column stands for 40 / 37 = 1.081 percent.
  // Rounded down, 5 percent gives 4 (4.625), 25 gives 23 (23.125), 10 gives 9 (9.25) and 20 gives
  // 18 (18.5).
  return builtInsWith(
      {{{0, 0, 0}, {10, 5, 4}, {50, 25, 23}, {80, 40, 37}, {20, 10, 9}, {0, 0, 0}, {40, 20, 18}}});
}

// What the footer must say, built from the project version that the build
// passes in, so that the writer's own constant is checked against it.
const std::string kSignOff = layout::signOff();

// The same seven rows as workedExample(), already formatted: the count is right-aligned in 6
// characters and the share in 7. Change both together, since the tests compare one with the other.
const std::vector<layout::Row> kWorkedRows = {
    {" No Default ", "     0", "   0.00", 0},  {" Ascii      ", "    10", "   5.00", 4},
    {" Xmodem     ", "    50", "  25.00", 23}, {" Xmodem-1K  ", "    80", "  40.00", 37},
    {" Ymodem     ", "    20", "  10.00", 9},  {" Ymodem-G   ", "     0", "   0.00", 0},
    {" Zmodem     ", "    40", "  20.00", 18},
};

class BulletinFile : public ::testing::Test {
 protected:
  // The directory has to be there beforehand: writing does not make it, and a missing one ends in
  // "path not found".
  BulletinFile() { files.addDirectory("BBS"); }

  // Goes through the same two calls as the fault tests, locate and then write, so a RunError from
  // either fails the calling test. Calling it again replaces the previous bulletin.
  std::string written(const ProtocolTable& table) {
    writeBulletin(locateBulletin(files, settings), table);
    return files.contents(kPath);
  }

  MemoryFileSystem files;
  RunSettings settings{"USERS\\", "MENUS\\", "BBS\\NEWS"};
};

TEST_F(BulletinFile, SevenBuiltInRowsMake1498BytesInTwelveLines) {
  const std::string bytes = written(workedExample());

  EXPECT_EQ(bytes.size(), 1498u);
  EXPECT_EQ(bytes, layout::bulletin(kWorkedRows, kSignOff));
  // Byte 26 is the end-of-file mark of text files; the bulletin has to end without one.
  EXPECT_EQ(bytes.find('\x1a'), std::string::npos);

  // Line lengths and screen columns, counted apart from the builder above.
  const auto lines = layout::linesOf(bytes);
  // An ASSERT, because the loop below indexes `lengths`, which has just 12 entries.
  ASSERT_EQ(lines.size(), 12u);  // and so the last line ends with CR LF
  // Lengths without CR LF. They add up to 1474, and 12 line ends of 2 bytes make the 1498 checked
  // above.
  const std::size_t lengths[] = {27, 97, 141, 141, 141, 141, 141, 141, 141, 141, 125, 97};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(lines[i].size(), lengths[i]);
    // A row's 141 bytes are 77 visible characters and 16 colour codes of 4 bytes such as "@X0F",
    // which take no column. The first line shows nothing at all.
    EXPECT_EQ(layout::screenColumns(lines[i]), i == 0 ? 0u : 77u);
  }

  // One file: walked to, begun, written in one write, committed, and its
  // directory let go.
  const auto& calls = files.calls();
  // The count is exact, so an additional write or a second open fails here. written() has already
  // read the contents back by now, so that read must not appear in the log.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, FileOp::locate);
  EXPECT_EQ(calls[1].op, FileOp::replace);
  EXPECT_EQ(calls[2].op, FileOp::write);
  EXPECT_EQ(calls[3].op, FileOp::commit);
  // Stops before the last call, the release, which carries the directory's path and not the
  // file's.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].path, kPath);
  EXPECT_EQ(calls.back().op, FileOp::release);
  EXPECT_EQ(calls.back().path, "BBS\\");
  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(files.locatedCount(), 0u);
}

TEST_F(BulletinFile, GrowsBy143BytesPerRow) {
  const std::vector<layout::Row> menuRows = {{" Ext-One    ", "     3", "   1.50", 2},
                                             {" Ext-Two    ", "    12", "   6.00", 11},
                                             {" Ext-Three  ", "     0", "   0.00", 0}};
  const Numbers menuNumbers[] = {{3, 1.5f, 2}, {12, 6, 11}, {0, 0, 0}};
  const char* const names[] = {" Ext-One    ", " Ext-Two    ", " Ext-Three  "};

  for (std::size_t extra = 0; extra <= 3; ++extra) {
    const std::size_t n = 7 + extra;
    SCOPED_TRACE(n);
    ProtocolTable table = workedExample();
    std::vector<layout::Row> rows = kWorkedRows;
    for (std::size_t k = 0; k < extra; ++k) {
      table.append('E' + static_cast<int>(k), names[k]);
      table.rows()[7 + k].userCount = menuNumbers[k].count;
      table.rows()[7 + k].share = menuNumbers[k].share;
      table.rows()[7 + k].barLength = menuNumbers[k].bar;
      rows.push_back(menuRows[k]);
    }
    const std::string bytes = written(table);
    // 497 is everything but the protocol rows: 27 + 97 + 141 + 125 + 97 bytes and five line ends.
    // A row adds 141 + 2, so ten rows make 1927.
    EXPECT_EQ(bytes.size(), 497 + 143 * n);
    EXPECT_EQ(bytes, layout::bulletin(rows, kSignOff));
  }
}

TEST_F(BulletinFile, TenRowsOfNumbersTooWideForTheirFieldsAreWrittenWhole) {
  // 2^126 in every field: its first 16 digits, then zeros, behind "%". Each
  // row is 68 bytes longer, so the bulletin outgrows the 2 KiB it is begun
  // in, part of the way through a row.
  const float wide = 85070591730234615865843651857942052864.0f;
  // The digits are cut after the sixteenth, not rounded: the value goes on with 5865, which would
  // otherwise turn the final 1 into a 2. With "%" this is 39 characters for a field of 6, and the
  // share is 42 for a field of 7: 33 + 35 = 68 bytes more.
  const std::string count = "%85070591730234610000000000000000000000";
  const std::string share = count + ".00";
  ProtocolTable table;
  addBuiltInProtocols(table);
  for (const char* name : {" Ext-One    ", " Ext-Two    ", " Ext-Three  "})
    table.append('E' + static_cast<int>(table.size()), name);
  std::vector<layout::Row> rows;
  for (std::size_t k = 0; k < table.size(); ++k) {
    ProtocolEntry& row = table.rows()[k];
    // Runs from 0 to 36 over the ten rows, so the bars stay within the 37 columns and only the
    // numbers overflow.
    const int bar = static_cast<int>(4 * k);
    row.userCount = wide;
    row.share = wide;
    row.barLength = static_cast<float>(bar);
    rows.push_back({row.displayName, count, share, bar});
  }

  const std::string bytes = written(table);
  // 2607 bytes in all. The heading lines take 271 and a row 211, so byte 2048 falls inside the
  // ninth row.
  EXPECT_EQ(bytes.size(), 497 + 10 * (143 + 68));
  EXPECT_EQ(bytes, layout::bulletin(rows, kSignOff));
}

TEST_F(BulletinFile, ZmodemExampleRowLine) {
  // The example row, piece by piece as listed, CR LF included.
  std::string expected;
  expected += "@X0F";
  expected += ch(219);
  expected += "@X07";
  expected += ch(219);
  expected += "@X11";
  expected += ch(219);
  expected += "@X10";
  expected += ch(179);
  expected += "@X1B";
  expected += " Zmodem     ";
  expected += "@X19";
  expected += ch(179);
  expected += "@X10";
  expected += ch(179);
  expected += "@X1B";
  expected += "     ";
  expected += "9";
  expected += " @X19";
  expected += ch(179);
  expected += "@X10";
  expected += ch(179);
  expected += "@X1B";
  expected += "  ";
  expected += "45.00";
  expected += " @X1A";
  expected += ch(223, 37);
  expected += "";
  expected += " @X19";
  expected += ch(179);
  expected += "@X11";
  expected += ch(219);
  expected += "@X07";
  expected += ch(219);
  expected += "@X08";
  expected += ch(219);
  expected += "\x0d";
  expected += "\x0a";
  ASSERT_EQ(expected.size(), 143u);

  const std::string bytes = written(builtInsWith(
      {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {9, 45, 37}}}));
  const auto lines = layout::linesOf(bytes);
  ASSERT_EQ(lines.size(), 12u);
  // Three heading lines come first, so the seventh protocol row has index 9. linesOf drops the
  // line ends, hence the CR LF added back.
  EXPECT_EQ(lines[9] + "\r\n", expected);
  // The builder that the other tests compare with agrees with the listing.
  EXPECT_EQ(layout::rowLine({" Zmodem     ", "     9", "  45.00", 37}) + "\r\n", expected);
}

struct RowCase {
  const char* what;
  Numbers numbers;
  layout::Row row;
  std::size_t lineBytes;  // before CR LF
  std::size_t lineColumns;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RowCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.what; }

class RowLine : public BulletinFile, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowLine, OfTheFirstRowIsLaidOutWhole) {
  const RowCase& c = GetParam();
  const layout::Row zero{"", "     0", "   0.00", 0};
  const Numbers none{0, 0, 0};

  const std::string bytes =
      written(builtInsWith({{c.numbers, none, none, none, none, none, none}}));

  std::vector<layout::Row> rows = {c.row};
  for (std::size_t k = 1; k < 7; ++k) {
    // The other six rows are all zeros and differ only in name, so any difference in the bytes
    // comes from the first row.
    rows.push_back(zero);
    rows.back().displayName = kWorkedRows[k].displayName;
  }
  EXPECT_EQ(bytes, layout::bulletin(rows, kSignOff));
  // Only the first row can change the size: with "%1000000" it has 143 bytes, and the file 1498 +
  // 143 - 141 = 1500.
  EXPECT_EQ(bytes.size(), 1498 + c.lineBytes - 141);
  const auto lines = layout::linesOf(bytes);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[3].size(), c.lineBytes);
  EXPECT_EQ(layout::screenColumns(lines[3]), c.lineColumns);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowLine,
    ::testing::Values(
        // Five blanks and 0, three blanks and 0.00, 37 blanks of bar area.
        RowCase{"count_zero", {0, 0, 0}, {" No Default ", "     0", "   0.00", 0}, 141, 77},
        // The blank of column 73 still stands between bar and border.
        RowCase{"full_bar", {80, 40, 37}, {" No Default ", "    80", "  40.00", 37}, 141, 77},
        // Shown whole behind "%": two bytes and two columns more.
        RowCase{"million_users",
                {1'000'000, 100, 36},
                {" No Default ", "%1000000", " 100.00", 36},
                143,
                79}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(BulletinFile, ReplacesALongerFileCompletely) {
  // 5000 bytes against 1498: were the old file overwritten in place and not cut, its tail would
  // show up in the comparison.
  files.addFile(kPath, std::string(5000, 'x'));
  EXPECT_EQ(written(workedExample()), layout::bulletin(kWorkedRows, kSignOff));
}

TEST(SignOffText, NamesTheProjectVersionIn45BytesWithoutAtSign) {
  ASSERT_EQ(kSignOff.size(), 45u);
  EXPECT_EQ(kSignOff.front(), ' ');
  EXPECT_EQ(kSignOff.back(), ' ');
  for (const char c : kSignOff.substr(1, 43)) {
    // Plain char may be signed, and a byte from 0x80 up would then compare as negative and fail
    // the range check.
    const auto code = static_cast<unsigned char>(c);
    EXPECT_TRUE((code >= 0x20 && code <= 0x7E) || (code >= 0x80 && code <= 0xFE)) << int{code};
    // An "@" could be taken for the start of a colour code.
    EXPECT_NE(c, '@');
  }
}

// --- faults -------------------------------------------------------------------

struct FaultCase {
  const char* what;
  FileOp op;        // the call that fails
  std::size_t nth;  // of its kind
  FileFault fault;
  RunErrorKind kind;  // the run's message
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.what; }

class BulletinFault : public BulletinFile, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BulletinFault, StopsTheRunAndLeavesTheOldBulletinWhole) {
  const FaultCase& c = GetParam();
  const std::string earlier = "an earlier bulletin, longer than nothing\r\n";
  files.addFile(kPath, earlier);
  // Has to be armed before the bulletin is located, since some cases fail that very first call.
  files.failOp(c.op, c.fault, c.nth);

  try {
    writeBulletin(locateBulletin(files, settings), workedExample());
    // Does not leave the test, so the state checks below still run when no error was raised.
    ADD_FAILURE() << "no RunError";
  } catch (const RunError& error) {
    EXPECT_EQ(error.message(), runErrorMessage(c.kind));
  }

  EXPECT_EQ(files.openCount(), 0u);
  EXPECT_EQ(files.locatedCount(), 0u);
  // Holds for a failed write or commit too: new bytes may take the old bulletin's place only once
  // the commit succeeds.
  EXPECT_EQ(files.contents(kPath), earlier);
}

using enum FileFault;
using K = RunErrorKind;

// One group for each call in the order the writer makes them. The same fault can come from
// different calls and still give the same message: accessDenied gives pathFileAccessError from
// locate, replace and write alike. The names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BulletinFault,
    ::testing::Values(
        FaultCase{"walk_path_not_found", FileOp::locate, 1, pathNotFound, K::pathNotFound},
        FaultCase{"walk_refused", FileOp::locate, 1, accessDenied, K::pathFileAccessError},
        FaultCase{"walk_no_handle", FileOp::locate, 1, noHandle, K::tooManyFiles},
        FaultCase{"replace_path_not_found", FileOp::replace, 1, pathNotFound, K::pathNotFound},
        FaultCase{"replace_bad_name", FileOp::replace, 1, badName, K::badFileName},
        FaultCase{"replace_sharing", FileOp::replace, 1, sharingViolation, K::permissionDenied},
        FaultCase{"replace_write_protected", FileOp::replace, 1, writeProtected,
                  K::permissionDenied},
        FaultCase{"replace_access_refused", FileOp::replace, 1, accessDenied,
                  K::pathFileAccessError},
        FaultCase{"replace_no_directory_entry", FileOp::replace, 1, noDirectoryEntry,
                  K::tooManyFiles},
        FaultCase{"replace_no_handle", FileOp::replace, 1, noHandle, K::tooManyFiles},
        // Any other refusal, such as a name that leads nowhere.
        FaultCase{"replace_not_found", FileOp::replace, 1, notFound, K::tooManyFiles},
        FaultCase{"first_write_disk_full", FileOp::write, 1, diskFull, K::diskFull},
        FaultCase{"write_sharing", FileOp::write, 1, sharingViolation, K::permissionDenied},
        FaultCase{"write_refused", FileOp::write, 1, accessDenied, K::pathFileAccessError},
        FaultCase{"commit_disk_full", FileOp::commit, 1, diskFull, K::diskFull}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(BulletinFile, MissingDirectoryIsPathNotFound) {
  // No fault is armed here; the in-memory file system itself has to refuse the path, as only "BBS"
  // was added.
  settings.bulletinBase = "NOSUCH\\NEWS";
  try {
    writeBulletin(locateBulletin(files, settings), workedExample());
    ADD_FAILURE() << "no RunError";
  } catch (const RunError& error) {
    EXPECT_EQ(error.kind(), RunErrorKind::pathNotFound);
  }
  EXPECT_FALSE(files.exists("NOSUCH\\NEWS.BBS"));
  EXPECT_EQ(files.openCount(), 0u);
}

TEST_F(BulletinFile, ReadOnlyFileIsRefusedAndKept) {
  files.addFile(kPath, "old\r\n", /*readOnly=*/true);
  try {
    writeBulletin(locateBulletin(files, settings), workedExample());
    ADD_FAILURE() << "no RunError";
  } catch (const RunError& error) {
    EXPECT_EQ(error.kind(), RunErrorKind::pathFileAccessError);
  }
  // The refusal must come without touching the file, so the old text is compared as well as the
  // error kind.
  EXPECT_EQ(files.contents(kPath), "old\r\n");
  EXPECT_EQ(files.openCount(), 0u);
}

}  // namespace
}  // namespace kestam
