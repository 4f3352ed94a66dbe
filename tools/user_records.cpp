// SPDX-License-Identifier: MIT
#include "user_records.h"

#include "tally/user_record.h"

namespace kestam::tools {

// Fills the whole record with filler computed from the seed alone, then overwrites the two field
// bytes, so equal arguments give equal records.
std::string userRecord(std::int16_t defaultProtocol, std::uint32_t seed) {
  std::string record(kUserRecordSize, '\0');
  std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  for (char& byte : record) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(1 + (state >> 16) % 255);  // never 0
  }
  // Must follow the fill, which would overwrite the field; 346 is 0x015A, stored as 5A then 01.
  const auto value = static_cast<std::uint16_t>(defaultProtocol);
  record[kDefaultProtocolOffset] = static_cast<char>(value & 0xFF);
  record[kDefaultProtocolOffset + 1] = static_cast<char>(value >> 8);
  return record;
}

std::string userRecords(std::span<const std::int16_t> values) {
  std::string records;
  records.reserve(values.size() * kUserRecordSize);
  // Starts at 1 like RecordWriter, whose pre-increment gives its first record seed 1.
  std::uint32_t seed = 1;
  for (std::int16_t value : values) records += userRecord(value, seed++);
  return records;
}

}  // namespace kestam::tools
