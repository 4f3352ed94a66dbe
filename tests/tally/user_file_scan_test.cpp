// The user file scan through the file-system double: what is counted, what
// is read, that the file is opened for reading only, and every row of the
// failure table.
#include "tally/user_file_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "forwarding_file_system.h"
#include "memory_file_system.h"
#include "run/run_error.h"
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

  FileHandle open(const Location& at, OpenMode mode) override {
    opens.push_back(mode);
    return ForwardingFileSystem::open(at, mode);
  }
  std::size_t readAt(FileHandle file, std::uint64_t offset, std::span<std::byte> buffer) override {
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
  for (std::size_t k = 1; k <= table.size(); ++k) counts.push_back(table.row(k).userCount);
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
    EXPECT_EQ(table.row(k).keyCode, untouched.row(k).keyCode);
    EXPECT_EQ(table.row(k).displayName, untouched.row(k).displayName);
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
        ContentCase{"three records and 500 bytes", records({'Z', 0, 'Z', 'Z'}).substr(0, 3 * 1024 + 500),
                    {}, 3, {1, 0, 0, 0, 0, 0, 2}},
        // 5A 00 is 90 (Z); 5A 01 is 346 and FF FF is -1, which match nothing.
        ContentCase{"field values", records({90, 346, -1, 0, 'A', 'X', 'K', 'Y', 'G', 0}),
                    {}, 10, {2, 1, 1, 1, 1, 1, 1}},
        ContentCase{"two rows with the same key", records({'A', 'A', 'Z'}), {'A'}, 3,
                    {0, 2, 0, 0, 0, 0, 1, 2}},
        ContentCase{"key 255 against -1", records({255, -1, -1, 255}), {255}, 4,
                    {0, 0, 0, 0, 0, 0, 0, 2}},
        ContentCase{"other bytes all Z", allBytes('Z', 0) + allBytes('Z', 'X'), {}, 2,
                    {1, 0, 1, 0, 0, 0, 0}},
        ContentCase{"whole blocks and one record", wholeBlocksAndOne(), {}, 1025, {1, 0, 0, 0, 0, 0, 1024}}),
    caseName<ContentCase>);

// --- the file changes while it is scanned -----------------------------------

TEST(ScanUserFile, ReadsWhatVanishedAfterTheSizeAsZeros) {
  // Records that match nothing (01 41 is 321), but for record 1025, the
  // first after 1 MiB (a whole number of read blocks), whose 5A 01 (346)
  // loses its second byte.
  std::vector<std::int16_t> values(1026, 321);
  values[1024] = 346;
  MemoryFileSystem memory;
  memory.addFile(kUserPath, userRecords(values));
  memory.afterSize = [](MemoryFileSystem& files) {
    files.bytesOf(kUserPath).resize(1024 * kRecord + 419);
  };
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(memory, kUserDir, table).recordCount, 1026.0f);
  // Record 1025 reads 5A 00, 90; record 1026 reads 00 00, the first row.
  EXPECT_EQ(countsOf(table), (std::vector<float>{1, 0, 0, 0, 0, 0, 1}));
}

TEST(ScanUserFile, LeavesRecordsAppendedAfterTheSizeUnread) {
  MemoryFileSystem memory;
  memory.addFile(kUserPath, records({'Z'}));
  memory.afterSize = [](MemoryFileSystem& files) {
    if (files.bytesOf(kUserPath).size() == kRecord) files.bytesOf(kUserPath) += userRecord('Z', 2);
  };
  ProtocolTable table = tableWith({});

  EXPECT_EQ(scan(memory, kUserDir, table).recordCount, 1.0f);
  EXPECT_EQ(table.row(7).userCount, 1.0f);
}

// --- files the host's 32-bit size could not hold ------------------------------

/// One user file of a given size, made up as it is read: record r holds
/// 'Z' when r is a multiple of `period`, 0 otherwise. Only the field is
/// written into the buffer, so gigabytes cost no memory.
class SyntheticUserFile final : public FileSystem {
 public:
  SyntheticUserFile(std::uint64_t size, std::uint64_t period) : size_(size), period_(period) {}
  Location locate(std::string_view) override { return Location{4, "USERS.DAT"}; }
  FileHandle open(const Location&, OpenMode) override { return 3; }
  std::int64_t size(FileHandle) override { return static_cast<std::int64_t>(size_); }
  std::size_t readAt(FileHandle, std::uint64_t offset, std::span<std::byte> buffer) override {
    if (offset % kRecord != 0 || buffer.size() % kRecord != 0) throw FileFailure{FileFault::deviceError};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    for (std::size_t at = 0; at + kRecord <= n; at += kRecord) {
      const bool z = ((offset + at) / kRecord) % period_ == 0;
      buffer[at + 418] = std::byte{z ? std::uint8_t{'Z'} : std::uint8_t{0}};
      buffer[at + 419] = std::byte{0};
    }
    return n;
  }
  void write(FileHandle, std::span<const std::byte>) override { throw FileFailure{FileFault::deviceError}; }
  void close(FileHandle) override {}
  void discard(FileHandle) noexcept override {}
  void removeProbed(const Location&, FileHandle) override { throw FileFailure{FileFault::deviceError}; }
  bool isReadOnly(FileHandle) override { return true; }
  void lock(FileHandle) override { throw FileFailure{FileFault::deviceError}; }

 private:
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
  EXPECT_EQ(table.row(1).userCount, c.noDefault);
  EXPECT_EQ(table.row(7).userCount, c.zmodem);
  ASSERT_FALSE(files.reads.empty());
  EXPECT_EQ(files.reads.back().offset + files.reads.back().size, c.size / kRecord * kRecord);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ScanHuge,
    ::testing::Values(
        // Negative as a signed 32-bit size.
        HugeCase{"2 GiB and a record", (1ull << 31) + 1024, 4, 2097153, 1572864, 524289},
        // 3 records once cut to 32 bits.
        HugeCase{"4 GiB and three records", (1ull << 32) + 3 * 1024 + 100, 2, 4194307, 2097153, 2097154},
        // Past 2^24 a float that is added 1 to stops growing at 16777216;
        // the record count rounds to the nearest float, 16777220.
        HugeCase{"2^24 and three records", ((1ull << 24) + 3) * 1024, 1ull << 40, 16777220, 16777218, 1}),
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
  const auto error = testing::raisedBy(
      [&] { recordCount = scan(files, c.userDir, table).recordCount; });
  if (error) {
    EXPECT_EQ(error->location().substr(0, 5), testing::locationPrefixOf("tally/user_file_scan.cpp"))
        << "not located in the scan";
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
    ::testing::Values(
        OpenCase{"writable file", nullptr, {readOnly}, std::nullopt},
        // Nothing is written, so whether the file may be written never counts.
        OpenCase{"read-only file", makeReadOnly, {readOnly}, std::nullopt},
        // Counted as no record, and not created.
        OpenCase{"missing file", missingAnd(nullptr), {readOnly}, std::nullopt}),
    caseName<OpenCase>);

INSTANTIATE_TEST_SUITE_P(
    Failures, ScanOpen,
    ::testing::Values(
        OpenCase{"missing directory", nullptr, {}, pathNotFound, "NOWHERE\\"},
        OpenCase{"bad name", failing(FileOp::locate, FileFault::badName), {}, badFileName},
        OpenCase{"walk refused", failing(FileOp::locate, FileFault::accessDenied), {},
                 pathFileAccessError},
        OpenCase{"walk finds no handle", failing(FileOp::locate, FileFault::noHandle), {},
                 pathFileAccessError},
        // Permissions that grant writing alone, or none at all.
        OpenCase{"reading refused", failing(FileOp::open, FileFault::accessDenied), {readOnly},
                 pathFileAccessError},
        OpenCase{"reading refused for sharing", failing(FileOp::open, FileFault::sharingViolation),
                 {readOnly}, permissionDenied},
        OpenCase{"no free handle", failing(FileOp::open, FileFault::noHandle), {readOnly},
                 pathFileAccessError},
        OpenCase{"size refused", failing(FileOp::size, FileFault::accessDenied), {readOnly},
                 pathFileAccessError},
        OpenCase{"read refused for sharing", failing(FileOp::readAt, FileFault::sharingViolation),
                 {readOnly}, permissionDenied},
        OpenCase{"read refused", failing(FileOp::readAt, FileFault::accessDenied), {readOnly},
                 pathFileAccessError},
        OpenCase{"read fails on the device", failing(FileOp::readAt, FileFault::notReady),
                 {readOnly}, diskNotReady},
        OpenCase{"close fails", failing(FileOp::close, FileFault::deviceError), {readOnly},
                 deviceIoError}),
    caseName<OpenCase>);

}  // namespace
}  // namespace kestam
