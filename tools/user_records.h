// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestam::tools {

/// One 1024-byte user record whose default-protocol field (offset 418,
/// signed 16-bit little-endian) is `defaultProtocol`. Every other byte is
/// non-zero and varies with `seed`, so that a reader that looks anywhere
/// else is caught.
std::string userRecord(std::int16_t defaultProtocol, std::uint32_t seed);

/// The records for `values`, in order; record r uses seed r.
std::string userRecords(std::span<const std::int16_t> values);

}  // namespace kestam::tools
