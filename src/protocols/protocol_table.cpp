#include "protocols/protocol_table.h"

#include "run/run_error.h"

namespace kestam {

void ProtocolTable::append(int keyCode, std::string_view displayName) {
  // A caller that breaks the contract must not write past the rows or
  // hand the bulletin a misaligned name.
  if (size_ >= capacity || displayName.size() != 12 || keyCode < 0 || keyCode > 255) {
    throw RunError(RunErrorKind::illegalFunctionCall,
                   "protocol table: row " + std::to_string(size_ + 1) + " refused",
                   Place::protocolTable);
  }
  ProtocolEntry& entry = rows_[size_++];
  entry = ProtocolEntry{};
  entry.keyCode = keyCode;
  entry.displayName = std::string(displayName);
}

namespace {
// The built-in rows as two lists, names first, in row order.
constexpr std::array<std::string_view, 7> kBuiltInNames = {
    " No Default ", " Ascii      ", " Xmodem     ", " Xmodem-1K  ",
    " Ymodem     ", " Ymodem-G   ", " Zmodem     ",
};
// 0 is for the users who chose no default; the rest are key characters.
constexpr std::array<int, 7> kBuiltInKeyCodes = {0, 'A', 'X', 'K', 'Y', 'G', 'Z'};
}  // namespace

void addBuiltInProtocols(ProtocolTable& table) {
  for (std::size_t k = 0; k < kBuiltInNames.size(); ++k) {
    table.append(kBuiltInKeyCodes[k], kBuiltInNames[k]);
  }
}

}  // namespace kestam
