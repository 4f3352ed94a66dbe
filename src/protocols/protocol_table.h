#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestam {

/// One charted protocol. Counts, shares and bar lengths are held as float,
/// as every stored number of the run is.
struct ProtocolEntry {
  int keyCode = 0;           ///< 0 to 255; a user counts here when equal
  std::string displayName;   ///< exactly 12 characters
  float userCount = 0.0f;
  float share = 0.0f;        ///< percent of all user records
  float barLength = 0.0f;    ///< whole number, 0 to 37
};

/// The rows that users are counted against, numbered from 1 in the order
/// appended: seven built-in rows, then at most three from the host's menu.
class ProtocolTable {
 public:
  static constexpr std::size_t capacity = 10;

  /// Appends a row with zero counts. The caller keeps keyCode in 0..255,
  /// the name at 12 characters, and size below capacity; otherwise the
  /// table is left as it was and "Illegal function call" is raised.
  void append(int keyCode, std::string_view displayName);
  std::size_t size() const { return size_; }
  /// Row k, 1 <= k <= size().
  ProtocolEntry& row(std::size_t k) { return rows_[k - 1]; }
  const ProtocolEntry& row(std::size_t k) const { return rows_[k - 1]; }

 private:
  std::array<ProtocolEntry, capacity> rows_{};
  std::size_t size_ = 0;
};

/// Appends the seven built-in rows to an empty table. Cannot fail.
void addBuiltInProtocols(ProtocolTable& table);

}  // namespace kestam
