#include "run/text_line_reader.h"

namespace kestam {

namespace {
constexpr int kNul = 0, kLineFeed = 10, kCarriageReturn = 13, kEndOfFileMark = 26;
}  // namespace

int TextLineReader::peek() {
  if (ended_) return -1;
  if (position_ - bufferStart_ >= bufferFill_) {
    bufferStart_ = position_;
    bufferFill_ = file_.readAt(position_, buffer_, place_);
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
  if (atEnd()) throw RunError(RunErrorKind::inputPastEndOfFile, file_.path() + ": no line left", place_);
  TextLine line;
  bool afterStoredLineFeed = false;
  for (int byte = peek(); byte >= 0; byte = peek()) {
    advance();
    if (byte == kNul) {
      afterStoredLineFeed = false;
      continue;
    }
    if (byte == kCarriageReturn && !afterStoredLineFeed) {
      if (peek() == kLineFeed) advance();
      break;
    }
    // Past what is kept, a byte still counts for the line rules.
    if (line.text.size() < keep) line.text.push_back(static_cast<char>(byte));
    else line.cut = true;
    afterStoredLineFeed = byte == kLineFeed;
    line.heldLineFeed = line.heldLineFeed || afterStoredLineFeed;
  }
  return line;
}

}  // namespace kestam
