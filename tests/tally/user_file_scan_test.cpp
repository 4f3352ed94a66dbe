// SPDX-License-Identifier: MIT
// The user file scan through the file-system double: what is counted, what
// is read, that the file is opened for reading only, and every row of the
// failure table.
#include "tally/user_file_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "core/run_error.h"
#include "forwarding_file_system.h"
#include "memory_file_system.h"
#include "run_errors.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::caseName;
using testing::FileOp;
using testing::MemoryFileSystem;
using tools::userRecord;
using tools::userRecords;

const std::string kUserDir = "HOST\\";
const std::string kUserPath = "HOST\\USERS.DAT";
constexpr std::uint64_t kRecord = 1024;
constexpr std::uint64_t kMiB = 1 << 20;

/// Notes the open modes asked for and the reads that it passes on.
class RecordingFiles final : public testing::ForwardingFileSystem {
 public:
  struct Read {
    std::uint64_t offset;
    std::size_t size;
    std::uintptr_t address;
  };

  using ForwardingFileSystem::ForwardingFileSystem;

  std::vector<OpenMode> opens;
  std::vector<Read> reads;

  ReadFile open(const Location& at, OpenMode mode) override {
    opens.push_back(mode);
    return ForwardingFileSystem::open(at, mode);
  }
  std::size_t readAt(ReadFile& file, std::uint64_t offset, std::span<std::byte> buffer) override {
    reads.push_back({offset, buffer.size(), reinterpret_cast<std::uintptr_t>(buffer.data())});
    return ForwardingFileSystem::readAt(file, offset, buffer);
  }
};

/// The reads took whole records from the start to `records`, in order and
/// without overlap, each at most 1 MiB into a page-aligned buffer.
void expectReadsCover(const std::vector<RecordingFiles::Read>& reads, std::uint64_t records) {
  std::uint64_t next = 0;
  for (const RecordingFiles::Read& read : reads) {
    EXPECT_EQ(read.offset, next);
    EXPECT_EQ(read.size % kRecord, 0u);
    EXPECT_GT(read.size, 0u);
    EXPECT_LE(read.size, kMiB);
    EXPECT_EQ(read.address % 4096, 0u) << "buffer not page-aligned";
    next = read.offset + read.size;
  }
  EXPECT_EQ(next, records * kRecord);
}

/// Built-in rows (key codes 0, A, X, K, Y, G, Z), then menu rows.
ProtocolTable tableWith(const std::vector<int>& menuKeys) {
  ProtocolTable table;
  addBuiltInProtocols(table);
  for (int key : menuKeys) table.append(key, " Menu row   ");
  return table;
}

std::vector<float> countsOf(const ProtocolTable& table) {
  std::vector<float> counts;
  for (std::size_t k = 1; k <= table.size(); ++k) counts.push_back(table.rows()[k - 1].userCount);
  return counts;
}

std::string records(std::initializer_list<std::int16_t> values) {
  return userRecords(std::vector<std::int16_t>(values));
}

/// The phase on the user file behind `userDir`, walked as the run walks it.
UserFileTally scan(FileSystem& files, const std::string& userDir, ProtocolTable& table) {
  return scanUserFile(locateUserFile(files, RunSettings{userDir, "", ""}), table);
}

std::size_t callsOf(const MemoryFileSystem& files, FileOp op) {
  return static_cast<std::size_t>(std::count_if(files.calls().begin(), files.calls().end(),
                                                [op](const auto& call) { return call.op == op; }));
}

// --- what the records count -------------------------------------------------

struct ContentCase {
  const char* what;
  std::string bytes;
  std::vector<int> menuKeys;
  float recordCount;
  std::vector<float> counts;  // row by row: 0, A, X, K, Y, G, Z, menu rows
};

void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.what; }

std::string allBytes(char fill, std::int16_t value) {
  std::string record(kRecord, fill);
  record[418] = static_cast<char>(value & 0xFF);
  record[419] = static_cast<char>((value >> 8) & 0xFF);
  return record;
}

// 1 MiB of records, a whole number of read blocks, and one more.
std::string wholeBlocksAndOne() {
  std::vector<std::int16_t> values(1025, 'Z');
  values.back() = 0;
  return userRecords(values);
}

class ScanContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ScanContent, CountsEveryWholeRecordIntoEveryMatchingRow) {
  const ContentCase& c = GetParam();
  MemoryFileSystem memory;
  memory.addFile(kUserPath, c.bytes);
  RecordingFiles files(memory);
  ProtocolTable table = tableWith(c.menuKeys);

  const float recordCount = scan(files, kUserDir, table).recordCount;

  EXPECT_EQ(recordCount, c.recordCount);
  EXPECT_EQ(countsOf(table), c.counts);
  const ProtocolTable untouched = tableWith(c.menuKeys);
  for (std::size_t k = 1; k <= table.size(); ++k) {
    EXPECT_EQ(table.rows()[k - 1].keyCode, untouched.rows()[k - 1].keyCode);
    EXPECT_EQ(table.rows()[k - 1].displayName, untouched.rows()[k - 1].displayName);
  }
  expectReadsCover(files.reads, static_cast<std::uint64_t>(c.recordCount));
  EXPECT_EQ(files.opens, std::vector<OpenMode>{OpenMode::readOnly});
  EXPECT_EQ(callsOf(memory, FileOp::size), 1u);
  EXPECT_EQ(callsOf(memory, FileOp::write), 0u);
  EXPECT_EQ(memory.openCount(), 0u);
  EXPECT_EQ(memory.contents(kUserPath), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScanContent,
    ::testing::Values(
        ContentCase{"empty file", "", {}, 0, {0, 0, 0, 0, 0, 0, 0}},
        ContentCase{"1023 bytes", records({'Z'}).substr(0, 1023), {}, 0, {0, 0, 0, 0, 0, 0, 0}},
        // The fourth record's field lies within the 500 bytes: never read.
        ContentCase{"three records and 500 bytes",
                    records({'Z', 0, 'Z', 'Z'}).substr(0, 3 * 1024 + 500),
                    {},
                    3,
                    {1, 0, 0, 0, 0, 0, 2}},
        // 5A 00 is 90 (Z); 5A 01 is 346 and FF FF is -1, which match nothing.
        ContentCase{"field values",
                    records({90, 346, -1, 0, 'A', 'X', 'K', 'Y', 'G', 0}),
                    {},
                    10,
                    {2, 1, 1, 1, 1, 1, 1}},
        ContentCase{"two rows with the same key",
                    records({'A', 'A', 'Z'}),
                    {'A'},
                    3,
                    {0, 2, 0, 0, 0, 0, 1, 2}},
        ContentCase{
            "key 255 against -1", records({255, -1, -1, 255}), {255}, 4, {0, 0, 0, 0, 0, 0, 0, 2}},
        ContentCase{"other bytes all Z",
                    allBytes('Z', 0) + allBytes('Z', 'X'),
                    {},
                    2,
                    {1, 0, 1, 0, 0, 0, 0}},
        ContentCase{"whole blocks and one record",
                    wholeBlocksAndOne(),
                    {},
                    1025,
                    {1, 0, 0, 0, 0, 0, 1024}}),
    caseName<ContentCase>);

// --- holes ----------------------------------------------------------------------

/// A user file laid out as data and holes: each extent holds whole records
/// of the values given, or the first or last bytes of them.
struct Extent {
  std::uint64_t offset;  ///< where its bytes go
  std::vector<std::int16_t> values;
  std::size_t skip = 0;  ///< bytes of the first record left out (a hole)
  std::size_t cut = 0;   ///< bytes of the last record left out
};

struct HoleCase {
  const char* what;
  std::uint64_t size;
  std::vector<Extent> extents;
  float recordCount;
  std::vector<float> counts;  // row by row: 0, A, X, K, Y, G, Z
  /// The records read when the holes are known, as [first, last) pairs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> readRecords;
};

void PrintTo(const HoleCase& c, std::ostream* out) { *out << c.what; }

void addSparse(MemoryFileSystem& memory, const HoleCase& c) {
  std::map<std::uint64_t, std::string> extents;
  for (const Extent& e : c.extents) {
    const std::string bytes = userRecords(e.values);
    extents[e.offset + e.skip] = bytes.substr(e.skip, bytes.size() - e.skip - e.cut);
  }
  memory.addSparseFile(kUserPath, c.size, std::move(extents));
}

/// The records that `reads` took, as [first, last) runs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> recordsRead(
    const std::vector<RecordingFiles::Read>& reads) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (const RecordingFiles::Read& read : reads) {
    const std::uint64_t first = read.offset / kRecord, last = (read.offset + read.size) / kRecord;
    if (!runs.empty() && runs.back().second == first)
      runs.back().second = last;
    else
      runs.emplace_back(first, last);
  }
  return runs;
}

/// Scans the layout with its holes known: the counts, and only the records
/// that hold data read.
void expectHolesCounted(const HoleCase& c) {
  MemoryFileSystem memory;
  addSparse(memory, c);
  RecordingFiles files(memory);
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(files, kUserDir, table).recordCount, c.recordCount);
  EXPECT_EQ(countsOf(table), c.counts);
  EXPECT_EQ(recordsRead(files.reads), c.readRecords);
  EXPECT_EQ(memory.openCount(), 0u);
}

class ScanHoles : public ::testing::TestWithParam<HoleCase> {};

TEST_P(ScanHoles, CountsWholeRecordsInAHoleAsZerosWithoutReadingThem) {
  expectHolesCounted(GetParam());
}

TEST_P(ScanHoles, CountsAsReadingTheZerosWhereHolesAreNotKnown) {
  const HoleCase& c = GetParam();
  MemoryFileSystem memory;
  addSparse(memory, c);
  memory.setHolesKnown(kUserPath, false);
  RecordingFiles files(memory);
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(files, kUserDir, table).recordCount, c.recordCount);
  EXPECT_EQ(countsOf(table), c.counts);
  expectReadsCover(files.reads, c.size / kRecord);
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Layouts, ScanHoles,
    ::testing::Values(HoleCase{"a hole between records",
                               10 * kRecord,
                               {{0, {'Z', 'X', 'Z'}}, {8 * kRecord, {'A', 0}}},
                               10,
                               {6, 1, 1, 0, 0, 0, 2},
                               {{0, 3}, {8, 10}}},
                      HoleCase{"a hole first",
                               102 * kRecord,
                               {{100 * kRecord, {'Y', 'Y'}}},
                               102,
                               {100, 0, 0, 0, 2, 0, 0},
                               {{100, 102}}},
                      // The last 500 bytes are no whole record: neither read nor counted.
                      HoleCase{"a hole to the end",
                               1000 * kRecord + 500,
                               {{0, {'G', 'K'}}},
                               1000,
                               {998, 0, 0, 1, 0, 1, 0},
                               {{0, 2}}},
                      HoleCase{"all hole", 5 * kRecord + 300, {}, 5, {5, 0, 0, 0, 0, 0, 0}, {}},
                      // Records 1 and 4 hold data and hole both, so they are read; record
                      // 4's field lies in the hole and reads 0.
                      HoleCase{"hole edges inside records",
                               6 * kRecord,
                               {{0, {'Z', 'X'}, 0, 500}, {4 * kRecord, {'A', 'K'}, 600}},
                               6,
                               {3, 0, 1, 1, 0, 0, 1},
                               {{0, 2}, {4, 6}}},
                      // No record lies whole in a hole of 100 bytes.
                      HoleCase{"a hole within a record",
                               2 * kRecord,
                               {{0, {'Z'}, 0, 24}, {kRecord, {'X'}, 76}},
                               2,
                               {0, 0, 1, 0, 0, 0, 1},
                               {{0, 2}}}),
    caseName<HoleCase>);

// Too large to read as zeros in a test: counted only.
TEST(ScanHolesOfAHugeFile, CountsTheHoleExactly) {
  // 2^28 records of 0 in the hole; 2^28 + 2000 rounds to the float 268437440.
  constexpr std::uint64_t kHoleRecords = (256 * kGiB) / kRecord;
  expectHolesCounted(
      HoleCase{"1,000 records, 256 GiB of hole, 1,000 records",
               256 * kGiB + 2000 * kRecord,
               {{0, std::vector<std::int16_t>(1000, 'Z')},
                {(1000 + kHoleRecords) * kRecord, std::vector<std::int16_t>(1000, 'X')}},
               268437440.0f,
               {268435456.0f, 0, 1000, 0, 0, 0, 1000},
               {{0, 1000}, {1000 + kHoleRecords, 2000 + kHoleRecords}}});
}

/// Answers every question of where data lies with the first byte alone.
class AnswersBehind final : public testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  DataRegion nextData(ReadFile&, std::uint64_t) override { return {0, 1}; }
};

TEST(ScanWhereDataLies, AnAnswerThatWouldNotMoveTheScanOnIsTakenAsCannotSay) {
  MemoryFileSystem memory;
  memory.addFile(kUserPath, records({'Z', 'X', 'Z', 0}));
  AnswersBehind files(memory);
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(files, kUserDir, table).recordCount, 4.0f);
  EXPECT_EQ(countsOf(table), (std::vector<float>{1, 0, 1, 0, 0, 0, 2}));
}

// --- the file changes while it is scanned -----------------------------------

/// Cuts the user file to `size` once `reads` reads have been passed on.
class CutAfterReads final : public testing::ForwardingFileSystem {
 public:
  CutAfterReads(MemoryFileSystem& memory, std::size_t reads, std::uint64_t size)
      : ForwardingFileSystem(memory), memory_(memory), reads_(reads), size_(size) {}
  std::size_t readAt(ReadFile& file, std::uint64_t offset, std::span<std::byte> buffer) override {
    const std::size_t got = ForwardingFileSystem::readAt(file, offset, buffer);
    if (++done_ == reads_) memory_.resize(kUserPath, size_);
    return got;
  }

 private:
  MemoryFileSystem& memory_;
  std::size_t reads_;
  std::uint64_t size_;
  std::size_t done_ = 0;
};

struct ShrinkCase {
  const char* what;
  std::size_t readsBefore;  ///< 0: cut right after the size is taken
  std::uint64_t cutTo;
};

void PrintTo(const ShrinkCase& c, std::ostream* out) { *out << c.what; }

class ScanShrinking : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ScanShrinking, CountsOnlyTheWholeRecordsStillThere) {
  // 8,168 Zmodem users when the size is taken, 1,000 once cut.
  const ShrinkCase& c = GetParam();
  MemoryFileSystem memory;
  memory.addFile(kUserPath, userRecords(std::vector<std::int16_t>(8168, 'Z')));
  if (c.readsBefore == 0)
    memory.afterSize = [&](MemoryFileSystem& files) { files.resize(kUserPath, c.cutTo); };
  CutAfterReads files(memory, c.readsBefore, c.cutTo);
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(files, kUserDir, table).recordCount, 1000.0f);
  EXPECT_EQ(countsOf(table), (std::vector<float>{0, 0, 0, 0, 0, 0, 1000}));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ScanShrinking,
    ::testing::Values(ShrinkCase{"after the size, to whole records", 0, 1000 * kRecord},
                      // Record 1001 keeps its field, but it is no whole record.
                      ShrinkCase{"after the size, into a record", 0, 1000 * kRecord + 419},
                      ShrinkCase{"after the first read, to whole records", 1, 1000 * kRecord},
                      ShrinkCase{"after the first read, into a record", 1, 1000 * kRecord + 1023}),
    caseName<ShrinkCase>);

TEST(ScanUserFile, ASparseFileCutShortCountsItsHoleOnlyToTheNewEnd) {
  MemoryFileSystem memory;
  memory.addSparseFile(kUserPath, 100 * kRecord,
                       {{0, userRecords(std::vector<std::int16_t>(10, 'Z'))}});
  memory.afterSize = [](MemoryFileSystem& files) { files.resize(kUserPath, 50 * kRecord + 7); };
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(memory, kUserDir, table).recordCount, 50.0f);
  EXPECT_EQ(countsOf(table), (std::vector<float>{40, 0, 0, 0, 0, 0, 10}));
}

TEST(ScanUserFile, LeavesRecordsAppendedAfterTheSizeUnread) {
  MemoryFileSystem memory;
  memory.addFile(kUserPath, records({'Z'}));
  memory.afterSize = [](MemoryFileSystem& files) {
    if (files.bytesOf(kUserPath).size() == kRecord) files.bytesOf(kUserPath) += userRecord('Z', 2);
  };
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(memory, kUserDir, table).recordCount, 1.0f);
  EXPECT_EQ(table.rows()[6].userCount, 1.0f);
}

TEST(ScanUserFile, ReadsNoFurtherThanTheSizeAtTheStartWhateverIsStoredBeyond) {
  // Grown by a hole and then data, after its size was taken.
  MemoryFileSystem memory;
  memory.addSparseFile(kUserPath, 4 * kRecord, {{0, records({'Z', 'X'})}});
  memory.afterSize = [](MemoryFileSystem& files) {
    files.addSparseFile(kUserPath, 20 * kRecord,
                        {{0, records({'Z', 'X'})}, {10 * kRecord, records({'A'})}});
  };
  RecordingFiles files(memory);
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(files, kUserDir, table).recordCount, 4.0f);
  EXPECT_EQ(countsOf(table), (std::vector<float>{2, 0, 1, 0, 0, 0, 1}));
  for (const auto& read : files.reads) EXPECT_LE(read.offset + read.size, 4 * kRecord);
}

// --- files the host's 32-bit size could not hold ------------------------------

/// One user file of a given size, made up as it is read: record r holds
/// 'Z' when r is a multiple of `period`, 0 otherwise. Only the field is
/// written into the buffer, so gigabytes cost no memory.
class SyntheticUserFile final : public FileSystem {
 public:
  SyntheticUserFile(std::uint64_t size, std::uint64_t period) : size_(size), period_(period) {}
  Location locate(std::string_view) override { return Location{{}, "USERS.DAT"}; }
  ReadFile open(const Location&, OpenMode) override {
    return ReadFile(std::make_unique<File>(size_, period_));
  }
  PendingReplacement beginReplace(const Location&) override {
    throw FileFailure{FileFault::deviceError};
  }
  void removeProbed(const Location&, const ReadFile&) override {
    throw FileFailure{FileFault::deviceError};
  }

 private:
  struct File final : ReadFile::Impl {
    File(std::uint64_t size, std::uint64_t period) : size_(size), period_(period) {}
    std::int64_t size() override { return static_cast<std::int64_t>(size_); }
    std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer) override {
      if (offset % kRecord != 0 || buffer.size() % kRecord != 0)
        throw FileFailure{FileFault::deviceError};
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
      for (std::size_t at = 0; at + kRecord <= n; at += kRecord) {
        const bool z = ((offset + at) / kRecord) % period_ == 0;
        buffer[at + 418] = std::byte{z ? std::uint8_t{'Z'} : std::uint8_t{0}};
        buffer[at + 419] = std::byte{0};
      }
      return n;
    }
    Writability writability() override { return Writability::readOnlyFile; }
    // No holes: every byte is data.
    DataRegion nextData(std::uint64_t offset) override {
      return offset < size_ ? DataRegion{offset, size_} : DataRegion{offset, offset};
    }
    void close() override {}
    std::uint64_t size_;
    std::uint64_t period_;
  };

  std::uint64_t size_;
  std::uint64_t period_;
};

struct HugeCase {
  const char* what;
  std::uint64_t size;
  std::uint64_t period;
  float recordCount;
  float noDefault;  // the first row
  float zmodem;     // the Z row
};

void PrintTo(const HugeCase& c, std::ostream* out) { *out << c.what; }

class ScanHuge : public ::testing::TestWithParam<HugeCase> {};

TEST_P(ScanHuge, CountsEveryRecord) {
  const HugeCase& c = GetParam();
  SyntheticUserFile synthetic(c.size, c.period);
  RecordingFiles files(synthetic);
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(files, kUserDir, table).recordCount, c.recordCount);
  EXPECT_EQ(table.rows()[0].userCount, c.noDefault);
  EXPECT_EQ(table.rows()[6].userCount, c.zmodem);
  ASSERT_FALSE(files.reads.empty());
  EXPECT_EQ(files.reads.back().offset + files.reads.back().size, c.size / kRecord * kRecord);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScanHuge,
                         ::testing::Values(
                             // Negative as a signed 32-bit size.
                             HugeCase{"2 GiB and a record", (1ull << 31) + 1024, 4, 2097153,
                                      1572864, 524289},
                             // 3 records once cut to 32 bits.
                             HugeCase{"4 GiB and three records", (1ull << 32) + 3 * 1024 + 100, 2,
                                      4194307, 2097153, 2097154},
                             // Past 2^24 a float that is added 1 to stops growing at 16777216;
                             // the record count rounds to the nearest float, 16777220.
                             HugeCase{"2^24 and three records", ((1ull << 24) + 3) * 1024,
                                      1ull << 40, 16777220, 16777218, 1}),
                         caseName<HugeCase>);

// --- opening, and every failure ---------------------------------------------

struct OpenCase {
  const char* what;
  std::function<void(MemoryFileSystem&)> setup;  // on a host with two records, Z and 0
  std::vector<OpenMode> tried;
  std::optional<RunErrorKind> raised;  // nothing: scanned, two records
  std::string userDir = kUserDir;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.what; }

using enum OpenMode;
using enum RunErrorKind;

void makeReadOnly(MemoryFileSystem& files) { files.setReadOnly(kUserPath, true); }
auto failing(FileOp op, FileFault fault, std::size_t n = 1) {
  return [=](MemoryFileSystem& files) { files.failOp(op, fault, n); };
}
auto missingAnd(std::function<void(MemoryFileSystem&)> then) {
  return [=](MemoryFileSystem& files) {
    files.removeFile(kUserPath);
    if (then) then(files);
  };
}

class ScanOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ScanOpen, OpensForReadingOnlyOrStops) {
  const OpenCase& c = GetParam();
  MemoryFileSystem memory;
  memory.addFile(kUserPath, records({'Z', 0}));
  if (c.setup) c.setup(memory);
  const bool existed = memory.exists(kUserPath);
  const std::string before = existed ? memory.contents(kUserPath) : "";
  RecordingFiles files(memory);
  ProtocolTable table = tableWith({});

  float recordCount = -1;
  const auto error =
      testing::raisedBy([&] { recordCount = scan(files, c.userDir, table).recordCount; });
  if (error) {
    const Place place = error->place();
    EXPECT_TRUE(place == Place::usersWalk || place == Place::usersOpen || place == Place::usersRead)
        << "raised outside the scan";
  }

  EXPECT_EQ(error ? std::optional(error->kind()) : std::nullopt, c.raised);
  EXPECT_EQ(files.opens, c.tried);
  EXPECT_EQ(memory.openCount(), 0u);
  EXPECT_EQ(callsOf(memory, FileOp::write), 0u);
  if (existed) {
    EXPECT_EQ(memory.contents(kUserPath), before);
  }
  if (!c.raised && existed) {
    EXPECT_EQ(recordCount, 2.0f);
    EXPECT_EQ(countsOf(table), (std::vector<float>{1, 0, 0, 0, 0, 0, 1}));
  }
  if (!c.raised && !existed) {
    // Not created: no record, nothing read.
    EXPECT_EQ(recordCount, 0.0f);
    EXPECT_FALSE(memory.exists(kUserPath));
    EXPECT_EQ(callsOf(memory, FileOp::readAt), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScanOpen,
    ::testing::Values(OpenCase{"writable file", nullptr, {readOnly}, std::nullopt},
                      // Nothing is written, so whether the file may be written never counts.
                      OpenCase{"read-only file", makeReadOnly, {readOnly}, std::nullopt},
                      // Counted as no record, and not created.
                      OpenCase{"missing file", missingAnd(nullptr), {readOnly}, std::nullopt}),
    caseName<OpenCase>);

INSTANTIATE_TEST_SUITE_P(
    Failures, ScanOpen,
    ::testing::Values(OpenCase{"missing directory", nullptr, {}, pathNotFound, "NOWHERE\\"},
                      OpenCase{
                          "bad name", failing(FileOp::locate, FileFault::badName), {}, badFileName},
                      OpenCase{"walk refused",
                               failing(FileOp::locate, FileFault::accessDenied),
                               {},
                               pathFileAccessError},
                      OpenCase{"walk finds no handle",
                               failing(FileOp::locate, FileFault::noHandle),
                               {},
                               pathFileAccessError},
                      // Permissions that grant writing alone, or none at all.
                      OpenCase{"reading refused",
                               failing(FileOp::open, FileFault::accessDenied),
                               {readOnly},
                               pathFileAccessError},
                      OpenCase{"reading refused for sharing",
                               failing(FileOp::open, FileFault::sharingViolation),
                               {readOnly},
                               permissionDenied},
                      OpenCase{"no free handle",
                               failing(FileOp::open, FileFault::noHandle),
                               {readOnly},
                               pathFileAccessError},
                      OpenCase{"size refused",
                               failing(FileOp::size, FileFault::accessDenied),
                               {readOnly},
                               pathFileAccessError},
                      OpenCase{"read refused for sharing",
                               failing(FileOp::readAt, FileFault::sharingViolation),
                               {readOnly},
                               permissionDenied},
                      OpenCase{"read refused",
                               failing(FileOp::readAt, FileFault::accessDenied),
                               {readOnly},
                               pathFileAccessError},
                      OpenCase{"read fails on the device",
                               failing(FileOp::readAt, FileFault::notReady),
                               {readOnly},
                               diskNotReady},
                      OpenCase{"asking where data lies refused",
                               failing(FileOp::nextData, FileFault::accessDenied),
                               {readOnly},
                               pathFileAccessError},
                      OpenCase{"asking where data lies fails on the device",
                               failing(FileOp::nextData, FileFault::deviceError),
                               {readOnly},
                               deviceIoError},
                      OpenCase{"close fails",
                               failing(FileOp::close, FileFault::deviceError),
                               {readOnly},
                               deviceIoError}),
    caseName<OpenCase>);

}  // namespace
}  // namespace kestam
