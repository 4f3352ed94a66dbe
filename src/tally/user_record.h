// SPDX-License-Identifier: MIT
#pragma once

// The layout of the host's user records, for the scan and for the tools
// that write records.

namespace kestam {

/// Size of one user record.
inline constexpr int kUserRecordSize = 1024;
/// Offset of the signed 16-bit little-endian default-protocol field.
inline constexpr int kDefaultProtocolOffset = 418;

}  // namespace kestam
