// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kestam {

/// One charted protocol. Counts, shares and bar lengths are held as float,
/// as every stored number of the run is.
struct ProtocolEntry {
  int keyCode = 0;          ///< 0 to 255; a user counts here when equal
  std::string displayName;  ///< exactly 12 characters
  float userCount = 0.0f;
  float share = 0.0f;      ///< percent of all user records
  float barLength = 0.0f;  ///< whole number, 0 to 37
};

/// The rows that users are counted against, in the order appended: seven
/// built-in rows, then at most three from the host's menu.
class ProtocolTable {
 public:
  static constexpr std::size_t capacity = 10;

  /// Appends a row with zero counts. The caller keeps keyCode in 0..255,
  /// the name at 12 characters, and size below capacity; otherwise the
  /// table is left as it was and "Illegal function call" is raised.
  void append(int keyCode, std::string_view displayName);
  std::size_t size() const { return size_; }
  /// The rows appended so far, in order.
  std::span<ProtocolEntry> rows() { return std::span(rows_).first(size_); }
  std::span<const ProtocolEntry> rows() const { return std::span(rows_).first(size_); }

 private:
  std::array<ProtocolEntry, capacity> rows_{};
  std::size_t size_ = 0;
};

/// A protocol every host offers.
struct BuiltInProtocol {
  int keyCode;                   ///< 0 for the users who chose no default
  std::string_view displayName;  ///< 12 characters
};

/// The built-in rows, in row order.
inline constexpr std::array<BuiltInProtocol, 7> kBuiltInProtocols = {{
    {0, " No Default "},
    {'A', " Ascii      "},
    {'X', " Xmodem     "},
    {'K', " Xmodem-1K  "},
    {'Y', " Ymodem     "},
    {'G', " Ymodem-G   "},
    {'Z', " Zmodem     "},
}};

/// Appends the seven built-in rows to an empty table. Cannot fail.
void addBuiltInProtocols(ProtocolTable& table);

}  // namespace kestam
