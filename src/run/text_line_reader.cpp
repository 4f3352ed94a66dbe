#include "run/text_line_reader.h"

namespace kestam {

namespace {
constexpr int kNul = 0, kLineFeed = 10, kCarriageReturn = 13, kEndOfFileMark = 26;
}  // namespace

int TextLineReader::peek(SourceLocation where) {
  if (ended_) return -1;
  if (position_ - bufferStart_ >= bufferFill_) {
    bufferStart_ = position_;
    bufferFill_ = file_.readAt(position_, buffer_, where);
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

bool TextLineReader::atEnd(SourceLocation where) { return peek(where) < 0; }

TextLine TextLineReader::readLine(std::size_t keep, SourceLocation where) {
  if (atEnd(where))
    throw RunError(RunErrorKind::inputPastEndOfFile, file_.path() + ": no line left", where);
  TextLine line;
  bool afterStoredLineFeed = false;
  for (int byte = peek(where); byte >= 0; byte = peek(where)) {
    advance();
    if (byte == kNul) {
      afterStoredLineFeed = false;
      continue;
    }
    if (byte == kCarriageReturn && !afterStoredLineFeed) {
      if (peek(where) == kLineFeed) advance();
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
