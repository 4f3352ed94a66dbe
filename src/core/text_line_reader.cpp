// SPDX-License-Identifier: MIT
#include "core/text_line_reader.h"

#include <algorithm>

namespace kestam {

namespace {
constexpr int kNul = 0, kLineFeed = 10, kCarriageReturn = 13, kEndOfFileMark = 26;

// The bytes the line rules treat apart from the others.
constexpr bool looksAt(std::byte b) {
  const int byte = std::to_integer<int>(b);
  return byte == kNul || byte == kLineFeed || byte == kCarriageReturn || byte == kEndOfFileMark;
}
}  // namespace

void TextLineReader::fill() {
  // A hole reads as NULs, which the line rules drop; a run of them acts
  // only as one NUL does (it parts a stored LF from a CR, and a CR from a
  // following LF), so a hole is read as its last byte alone, and a file
  // of any size with holes costs what its data costs.
  if (position_ >= dataEnd_) {
    const DataRegion region = file_.nextData(position_, place_);
    if (region.begin > position_ + 1) position_ = region.begin - 1;
    dataEnd_ = region.end;
  }
  bufferStart_ = position_;
  bufferFill_ = file_.readAt(position_, buffer_, place_);
}

int TextLineReader::peek() {
  if (ended_) return -1;
  if (position_ - bufferStart_ >= bufferFill_) {
    fill();
    if (bufferFill_ == 0) {
      ended_ = true;
      return -1;
    }
  }
  const int byte = std::to_integer<int>(buffer_[position_ - bufferStart_]);
  if (byte == kEndOfFileMark) {
    // Whatever follows the mark is not data, so it is never delivered.
    ended_ = true;
    return -1;
  }
  return byte;
}

bool TextLineReader::atEnd() { return peek() < 0; }

TextLine TextLineReader::readLine(std::size_t keep) {
  if (atEnd())
    throw RunError(RunErrorKind::inputPastEndOfFile, file_.path() + ": no line left", place_);
  TextLine line;
  bool afterStoredLineFeed = false;
  // Straight through the buffer, a block at a time, so that a long line
  // costs little more than its bytes.
  while (peek() >= 0) {
    const std::size_t from = static_cast<std::size_t>(position_ - bufferStart_);
    std::size_t at = from;
    bool lineEnded = false;
    for (; at < bufferFill_; ++at) {
      if (line.text.size() < keep && !looksAt(buffer_[at])) {
        // A run of ordinary bytes is kept as far as there is room, at once.
        std::size_t end = at + 1;
        while (end < bufferFill_ && !looksAt(buffer_[end])) ++end;
        const std::size_t kept = std::min(end - at, keep - line.text.size());
        line.text.append(reinterpret_cast<const char*>(buffer_.data() + at), kept);
        line.cut = line.cut || kept < end - at;
        afterStoredLineFeed = false;
        at = end - 1;
        continue;
      }
      if (line.text.size() >= keep) {
        // Nothing more is kept: only the bytes the line rules look at
        // matter, and the run of others before them is passed over whole.
        const std::size_t ordinary = at;
        while (at < bufferFill_ && !looksAt(buffer_[at])) ++at;
        if (at > ordinary) {
          line.cut = true;
          afterStoredLineFeed = false;
        }
        if (at == bufferFill_) break;
      }
      const int byte = std::to_integer<int>(buffer_[at]);
      if (byte == kEndOfFileMark) break;  // peek() sees it and ends the data
      if (byte == kNul) {
        afterStoredLineFeed = false;
        continue;
      }
      if (byte == kCarriageReturn && !afterStoredLineFeed) {
        lineEnded = true;
        ++at;
        break;
      }
      // Past what is kept, a byte still counts for the line rules.
      if (line.text.size() < keep)
        line.text.push_back(static_cast<char>(byte));
      else
        line.cut = true;
      afterStoredLineFeed = byte == kLineFeed;
      line.heldLineFeed = line.heldLineFeed || afterStoredLineFeed;
    }
    position_ += at - from;
    if (lineEnded) {
      if (peek() == kLineFeed) advance();
      break;
    }
  }
  return line;
}

}  // namespace kestam
