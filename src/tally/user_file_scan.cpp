// SPDX-License-Identifier: MIT
#include "tally/user_file_scan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/run_error.h"
#include "core/run_file.h"

namespace kestam {

namespace {

// One block for every read of a scan, a thirty-second of the file between
// 16 and 256 records, and 512 records from 512 Ki records (512 MiB) up. Each page of
// it costs a fault at its first read, which on a host of a few hundred
// users costs more than a few more reads, and a block that stays in the
// first-level cache is read back fastest; on a large file the larger reads
// take fewer calls, and the block still fits in a processor's second-level
// cache, where the copy is fastest. Measured side by side: 16 KiB was
// fastest on the sample host, a whole run 1.5% faster than with 64 KiB,
// and 8 or 32 KiB slower; 256 KiB from 64 to 256 MiB, 1 to 3% faster than
// 512 KiB; 512 KiB from 512 MiB up, 0.3 to 0.5% faster than 256 KiB.
constexpr std::size_t kFileShare = 32;
constexpr std::size_t kFewestRecordsPerBlock = 16;
constexpr std::size_t kMostRecordsPerBlock = 256;
constexpr std::uint64_t kLargeFileRecords = 512 * 1024;
constexpr std::size_t kLargeFileRecordsPerBlock = 512;
// Reads into a buffer that is not page-aligned were measured several times
// slower. 4 KiB is the page of every system we build for (an arm64 kernel
// may have larger ones, and the block is 4 KiB-aligned there still); a
// larger alignment would give the block a load segment of its own, which
// every start of the program maps and trims, 2% of a run that does
// nothing. Static, so that no run maps it and unmaps it again; a run scans
// one user file, once. Aligned by hand in room a page larger: declared
// page-aligned, it would align all of the program's zeroed data to a page,
// and the C runtime's first small variable, which every exit writes, would
// sit alone in a page of its own before the block, two faults more.
constexpr std::size_t kBlockAlignment = 4096;
alignas(64) std::byte blockRoom[kLargeFileRecordsPerBlock * kUserRecordSize + kBlockAlignment];

// The first page-aligned byte of blockRoom.
std::byte* pageAlignedBlock() {
  const auto address = reinterpret_cast<std::uintptr_t>(blockRoom);
  return blockRoom + (kBlockAlignment - address % kBlockAlignment) % kBlockAlignment;
}

std::int16_t defaultProtocolOf(const std::byte* record) {
  const auto low = static_cast<std::uint16_t>(record[kDefaultProtocolOffset]);
  const auto high = static_cast<std::uint16_t>(record[kDefaultProtocolOffset + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

}  // namespace

std::string userFilePath(const RunSettings& settings) { return settings.userDir + kUserFileName; }

RunPath locateUserFile(FileSystem& files, const RunSettings& settings) {
  return RunPath::locate(files, userFilePath(settings), Place::usersWalk);
}

UserFileTally scanUserFile(RunPath userFile, ProtocolTable& table) {
  // Opened for reading only: the host's record access would also grant
  // writing, but nothing is written, and a writer would disturb other
  // programs' leases and watches on the file. A missing file is not made:
  // a file that is only read is never created; the failure table says
  // where absent means no record.
  std::optional<RunFile> opened = userFile.openIfPresent(OpenMode::readOnly, Place::usersOpen);
  if (!opened) return UserFileTally{0.0f, true};
  RunFile& file = *opened;

  // The size is taken once: records the host appends from here on are not
  // read. It is kept whole: in 32 bits a file of 2 GiB or more would
  // read as negative or wrap round to a few records.
  const std::int64_t size = file.size(Place::usersRead);
  const std::uint64_t records = size > 0 ? static_cast<std::uint64_t>(size) / kUserRecordSize : 0;

  // Counted whole by value and stored once at the end: a float that has
  // reached 2^24 no longer grows by adding 1. Key codes are 0 to 255, so a
  // record of any other value counts nowhere.
  std::array<std::uint64_t, 256> byValue{};

  // The records counted so far, from the start: those read, and those that
  // lie whole in a hole, which read as all zeros and so hold the value 0.
  // A file that shrinks under the scan ends it at the last whole record
  // still there.
  std::uint64_t done = 0;
  const auto recordsPerBlock = records >= kLargeFileRecords
                                   ? kLargeFileRecordsPerBlock
                                   : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                         (records / kFileShare + kFewestRecordsPerBlock - 1) /
                                             kFewestRecordsPerBlock * kFewestRecordsPerBlock,
                                         kFewestRecordsPerBlock, kMostRecordsPerBlock));
  std::byte* const block = pageAlignedBlock();
  bool cutShort = false;
  while (done < records && !cutShort) {
    const DataRegion region = file.nextData(done * kUserRecordSize, Place::usersRead);
    const std::uint64_t holeEnd = std::min(region.begin / kUserRecordSize, records);
    if (holeEnd > done) {
      byValue[0] += holeEnd - done;
      done = holeEnd;
    }
    if (region.end <= region.begin) break;  // nothing stored from here on
    // Up to the record that holds the region's last byte, so that records
    // across the edge of a hole are read; an answer that would not move
    // the scan on is taken as "cannot say".
    std::uint64_t readTo = region.end >= records * kUserRecordSize
                               ? records
                               : (region.end + kUserRecordSize - 1) / kUserRecordSize;
    if (readTo <= done) readTo = records;
    while (done < readTo) {
      const std::size_t inBlock =
          static_cast<std::size_t>(std::min<std::uint64_t>(readTo - done, recordsPerBlock));
      const std::span<std::byte> wanted(block, inBlock * kUserRecordSize);
      const std::size_t got = file.readAt(done * kUserRecordSize, wanted, Place::usersRead);
      const std::size_t whole = got / kUserRecordSize;
      for (std::size_t r = 0; r < whole; ++r) {
        const std::int16_t value = defaultProtocolOf(block + r * kUserRecordSize);
        if (value >= 0 && value < 256) ++byValue[static_cast<std::size_t>(value)];
      }
      done += whole;
      if (whole < inBlock) {
        cutShort = true;  // since its size was taken
        break;
      }
    }
  }
  file.close(Place::usersRead);

  // No row takes a record from another: each counts every record that
  // holds its key code.
  for (std::size_t j = 0; j < table.size(); ++j) {
    ProtocolEntry& row = table.rows()[j];
    const std::uint64_t users =
        row.keyCode >= 0 && row.keyCode < 256 ? byValue[static_cast<std::size_t>(row.keyCode)] : 0;
    row.userCount =
        static_cast<float>(static_cast<double>(row.userCount) + static_cast<double>(users));
  }
  return UserFileTally{static_cast<float>(done), false};
}

}  // namespace kestam
