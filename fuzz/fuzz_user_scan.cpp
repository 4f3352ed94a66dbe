// SPDX-License-Identifier: MIT
// The user-file scan and the shares on any user file, against counts read
// straight from the bytes.
//
// Input: a flags byte (bits 0-1: menu rows 0 to 3; bit 2: the file shrinks
// right after its size is taken; bit 3: the file is sparse, every run of
// 32 zero bytes or more a hole; bit 4: where data lies cannot be told),
// three menu key codes, two bytes of the shrunken length (little-endian,
// taken modulo the file's length + 1), then the file's bytes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "core/run_error.h"
#include "fuzz_check.h"
#include "memory_file_system.h"
#include "protocols/protocol_table.h"
#include "tally/shares.h"
#include "tally/user_file_scan.h"

using kestam::fuzz::check;

namespace {

constexpr std::size_t kHeader = 6;
constexpr std::size_t kRecord = 1024;
constexpr std::size_t kField = 418;
constexpr std::size_t kShortestHole = 32;

/// The non-zero stretches of `bytes`, split wherever 32 or more zero bytes
/// lie in a row: the extents of a sparse file of the same bytes.
std::map<std::uint64_t, std::string> extentsOf(const std::string& bytes) {
  std::map<std::uint64_t, std::string> extents;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = start;
    std::size_t zeros = 0;
    while (end < bytes.size() && zeros < kShortestHole) {
      zeros = bytes[end] == '\0' ? zeros + 1 : 0;
      ++end;
    }
    const std::size_t dataEnd = zeros >= kShortestHole ? end - zeros : end;
    if (dataEnd > start) extents[start] = bytes.substr(start, dataEnd - start);
    start = end;
    while (start < bytes.size() && bytes[start] == '\0') ++start;
  }
  return extents;
}

void checkShares(kestam::ProtocolTable& table, float recordCount) {
  bool anyCount = false;
  for (std::size_t k = 1; k <= table.size(); ++k) anyCount |= table.rows()[k - 1].userCount > 0;
  try {
    kestam::computeShares(table, recordCount, "USERS.DAT", false);
    check(recordCount > 0 && anyCount, "0 / 0 gives Overflow");
  } catch (const kestam::RunError& error) {
    check(error.kind() == kestam::RunErrorKind::overflow, "only Overflow");
    check(recordCount == 0 || !anyCount, "Overflow only for 0 / 0");
    return;
  }
  float longest = 0;
  for (std::size_t k = 1; k <= table.size(); ++k) {
    const kestam::ProtocolEntry& row = table.rows()[k - 1];
    check(row.share >= 0 && row.share <= 100, "a share lies in 0..100");
    check(row.barLength >= 0 && row.barLength <= 37, "a bar fits the 37 columns");
    check(row.barLength == std::floor(row.barLength), "a bar is a whole number");
    check((row.userCount == 0) == (row.share == 0), "a share is 0 only for no users");
    for (std::size_t j = 1; j < k; ++j) {
      const kestam::ProtocolEntry& other = table.rows()[j - 1];
      if (other.share == row.share)
        check(other.barLength == row.barLength, "equal shares, equal bars");
      if (other.share < row.share)
        check(other.barLength <= row.barLength, "a larger share, no shorter bar");
    }
    if (row.barLength > longest) longest = row.barLength;
  }
  check(longest == 36 || longest == 37, "the largest bar is 36 or 37");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return -1;
  const int menuRows = data[0] & 3;
  const bool shrinks = (data[0] & 4) != 0;
  const bool sparse = (data[0] & 8) != 0;
  const bool holesUnknown = (data[0] & 16) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
  const std::size_t shrunk = (data[4] | (std::size_t{data[5]} << 8)) % (bytes.size() + 1);

  kestam::testing::MemoryFileSystem files;
  if (sparse) {
    files.addSparseFile("HOST/USERS.DAT", bytes.size(), extentsOf(bytes));
  } else {
    files.addFile("HOST/USERS.DAT", bytes);
  }
  if (holesUnknown) files.setHolesKnown("HOST/USERS.DAT", false);
  std::string after = bytes;
  if (shrinks) {
    after.resize(shrunk);
    files.afterSize = [shrunk](kestam::testing::MemoryFileSystem& fs) {
      fs.resize("HOST/USERS.DAT", shrunk);
    };
  }
  kestam::ProtocolTable table;
  kestam::addBuiltInProtocols(table);
  for (int i = 0; i < menuRows; ++i) table.append(data[1 + i], " Menu       ");
  kestam::RunSettings settings;
  settings.userDir = "HOST/";

  const float recordCount =
      kestam::scanUserFile(kestam::locateUserFile(files, settings), table).recordCount;

  // The size is taken once; of a file cut short, only the whole records
  // still there count. Holes count as the zeros they read as.
  const std::size_t records = std::min(bytes.size(), after.size()) / kRecord;
  check(recordCount == static_cast<float>(records), "recordCount is the whole records");
  auto byteAt = [&after](std::size_t offset) -> unsigned {
    return static_cast<unsigned char>(after[offset]);
  };
  for (std::size_t k = 1; k <= table.size(); ++k) {
    std::size_t expected = 0;
    for (std::size_t r = 0; r < records; ++r) {
      const std::size_t at = r * kRecord + kField;
      const auto value = static_cast<std::int16_t>(byteAt(at) | (byteAt(at + 1) << 8));
      expected += value == table.rows()[k - 1].keyCode;
    }
    check(table.rows()[k - 1].userCount == static_cast<float>(expected),
          "a row counts its matching records");
    check(table.rows()[k - 1].userCount <= recordCount, "no row counts more than the records");
  }
  if (!sparse) check(files.contents("HOST/USERS.DAT") == after, "the user file is never written");
  check(files.openCount() == 0, "the user file is closed");
  check(files.mostOpenAtOnce() <= 1, "one file at a time");

  checkShares(table, recordCount);
  return 0;
}
