// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kestam::fuzz {

/// Stops the process on a broken expectation, which libFuzzer keeps as a
/// crash together with the input that caused it.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

/// A second, plain reading of the host's text-line rules, kept apart from the
/// program's reader so that the two can be compared: data ends at the first
/// byte 26; CR ends a line and takes a directly following LF with it; a CR
/// right after a stored LF is stored; NUL is dropped; LF is stored.
class ReferenceLines {
 public:
  explicit ReferenceLines(std::string_view bytes) : data_(bytes.substr(0, bytes.find('\x1a'))) {}

  bool atEnd() const { return position_ >= data_.size(); }

  /// The next line, or nothing at the end of data.
  std::optional<std::string> readLine() {
    if (atEnd()) return std::nullopt;
    std::string line;
    bool afterStoredLineFeed = false;
    while (position_ < data_.size()) {
      const char c = data_[position_++];
      if (c == '\r' && !afterStoredLineFeed) {
        if (position_ < data_.size() && data_[position_] == '\n') ++position_;
        return line;
      }
      if (c == '\0') {
        afterStoredLineFeed = false;
        continue;
      }
      line += c;
      afterStoredLineFeed = c == '\n';
    }
    return line;
  }

 private:
  std::string_view data_;
  std::size_t position_ = 0;
};

}  // namespace kestam::fuzz
