// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/run_file.h"

namespace kestam {

/// One line as read, kept only as far as its reader needs it, so that no
/// line, however long, takes more memory than that.
struct TextLine {
  std::string text;           ///< the line's first bytes, up to the number kept
  bool cut = false;           ///< more bytes followed, read and dropped
  bool heldLineFeed = false;  ///< an LF stood anywhere in the line
};

/// Reads a host text file line by line: CR ends a line and takes a directly
/// following LF with it; NUL is dropped; byte 26 or the physical end ends
/// the data. An LF is an ordinary character, and so is a CR right after a
/// stored LF. The holes of a sparse file are passed over, not read. Read
/// failures raise as met at the reader's place.
class TextLineReader {
 public:
  /// Reads `file` from its start, at `place`; the caller keeps it open
  /// meanwhile.
  TextLineReader(RunFile& file, Place place) : file_(file), place_(place) {}

  /// True when no byte remains before the end of data. Consumes nothing.
  bool atEnd();
  /// The next line, nothing trimmed, of which the first `keep` bytes (NUL
  /// dropped) are kept and the rest read up to the line end and dropped.
  /// At the end of data raises "Input past end of file".
  TextLine readLine(std::size_t keep);

 private:
  /// The next byte without consuming it, or -1 at the end of data.
  int peek();
  void advance() { ++position_; }
  /// Reads the buffer from position_ on, a hole before it passed over.
  void fill();

  RunFile& file_;
  Place place_;
  std::array<std::byte, 4096> buffer_;  // only what a read filled is looked at
  std::uint64_t bufferStart_ = 0;       // file offset of buffer_[0]
  std::size_t bufferFill_ = 0;
  std::uint64_t position_ = 0;  // file offset of the next byte
  std::uint64_t dataEnd_ = 0;   // the stored data found goes on up to here
  bool ended_ = false;          // a byte 26 or the physical end was met
};

}  // namespace kestam
