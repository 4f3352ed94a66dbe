// SPDX-License-Identifier: MIT
#include "protocols/protocol_table.h"

#include "core/run_error.h"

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

void addBuiltInProtocols(ProtocolTable& table) {
  for (const BuiltInProtocol& protocol : kBuiltInProtocols)
    table.append(protocol.keyCode, protocol.displayName);
}

}  // namespace kestam
