// SPDX-License-Identifier: MIT
// The menu line parser on any line, and the whole menu phase on any menu
// file, against the line layout read plainly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_error.h"
#include "fuzz_check.h"
#include "memory_file_system.h"
#include "protocols/protocol_menu.h"
#include "protocols/protocol_table.h"

using kestam::fuzz::check;

namespace {

/// Key character at position 1, position 2 skipped, the name from position
/// 3 to the first comma there or later, at most 11 characters.
std::optional<kestam::MenuRow> referenceRow(std::string_view line) {
  if (line.size() < 2) return std::nullopt;
  // A two-byte line gives an empty rest, which holds no comma and is refused below.
  const std::string_view rest = line.substr(2);
  const std::size_t comma = rest.find(',');
  // The comma's index in rest is also the name's length, so 0 to 11 pass, and a first comma at 12
  // or later refuses the line. The bound also keeps 11 - comma below from wrapping.
  if (comma == std::string_view::npos || comma > 11) return std::nullopt;
  kestam::MenuRow row;
  row.keyCode = static_cast<unsigned char>(line[0]);
  // The result is 12 bytes for any name: for "K,Zmodem,x" the comma is at 6, giving a space,
  // "Zmodem" and 5 spaces.
  row.displayName = " " + std::string(rest.substr(0, comma)) + std::string(11 - comma, ' ');
  return row;
}

// Compares both outcomes of menuLineToRow with referenceRow: a returned row must match it, and a
// RunError must meet an empty one. A failed check aborts instead of throwing, so the catch below
// cannot swallow it.
void checkLine(std::string_view line) {
  const std::optional<kestam::MenuRow> expected = referenceRow(line);
  try {
    const kestam::MenuRow row = kestam::menuLineToRow(line, "menu", 1, false);
    // Has to come before the two checks that dereference expected.
    check(expected.has_value(), "a malformed line is refused");
    check(row.keyCode == expected->keyCode, "key code of the first byte");
    check(row.displayName == expected->displayName, "display name");
  } catch (const kestam::RunError& error) {
    check(!expected, "a well-formed line is accepted");
    check(error.kind() == kestam::RunErrorKind::illegalFunctionCall,
          "a malformed line gives Illegal function call");
  }
}

void checkMenuFile(const std::string& bytes) {
  const std::string path = std::string("HOST/") + kestam::kMenuFileName;
  kestam::testing::MemoryFileSystem files;
  files.addFile(path, bytes);
  kestam::ProtocolTable table;
  kestam::addBuiltInProtocols(table);
  kestam::RunSettings settings;
  settings.menuDir = "HOST/";

  std::optional<kestam::RunErrorKind> error;
  kestam::RunWarnings warnings;
  try {
    kestam::addMenuProtocols(kestam::locateMenu(files, settings), table, warnings);
  } catch (const kestam::RunError& failure) {
    error = failure.kind();
  }

  // Up to three rows from the lines in order; the first bad line stops.
  kestam::fuzz::ReferenceLines reference(bytes);
  // Counting starts at the rows the table holds before the menu adds to it, so 10 is reached after
  // three accepted lines.
  std::size_t expectedRows = 7;
  bool refused = false;
  bool firstLineFeed = false;
  while (!bytes.empty() && expectedRows < 10 && !reference.atEnd()) {
    const std::string line = *reference.readLine();
    // True only for the first line, since an accepted line raises the count and a bad one leaves
    // the loop. It is set before the row is judged, so a refused first line with a line feed still
    // expects its warning.
    if (expectedRows == 7) firstLineFeed = line.find('\n') != std::string::npos;
    const std::optional<kestam::MenuRow> row = referenceRow(line);
    if (!row) {
      refused = true;
      break;
    }
    ++expectedRows;
    // The table is already complete here and may hold later rows, hence >=; the exact size is
    // checked after the loop. This also keeps the index below in range.
    check(table.size() >= expectedRows, "an accepted line gives a row");
    const kestam::ProtocolEntry& entry = table.rows()[expectedRows - 1];
    check(entry.keyCode == row->keyCode, "menu row key code");
    check(entry.displayName == row->displayName, "menu row display name");
  }
  check(table.size() == expectedRows, "no row beyond the accepted lines");
  check(refused == error.has_value(), "the run stops exactly at a bad line");
  check(warnings.details().size() == (firstLineFeed ? 1u : 0u),
        "one warning exactly when the first line holds a line feed");
  if (error) check(*error == kestam::RunErrorKind::illegalFunctionCall, "Illegal function call");
  if (bytes.empty()) {
    check(!files.exists(path), "an empty menu is deleted");
  } else {
    check(files.exists(path) && files.contents(path) == bytes, "the menu is never written");
  }
  check(files.openCount() == 0, "the menu is closed");
  check(files.mostOpenAtOnce() <= 1, "one file at a time");
}

}  // namespace

// The same bytes are tried first as one line, with any CR, NUL or byte 26 left in, then as a file
// to be split into lines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  checkLine(bytes);
  checkMenuFile(bytes);
  return 0;
}
