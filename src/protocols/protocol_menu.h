// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/run_file.h"
#include "core/run_settings.h"
#include "core/run_warnings.h"
#include "protocols/protocol_table.h"

namespace kestam {

/// Name of the host's protocol menu, looked up behind menuDir.
inline constexpr const char* kMenuFileName = "EXTPROT.MNU";

/// What one menu line gives: the row's key code and display name.
struct MenuRow {
  int keyCode = 0;          ///< code of the line's first byte, 0 to 255
  std::string displayName;  ///< a blank, the name, blanks to 12 characters
};

/// As much of a menu line as its parse needs: the key, position 2, and
/// one character more than the longest name with a comma after it, so
/// that a name one too long is told apart from a missing comma.
inline constexpr std::size_t kMenuLineKept = 15;

/// Takes a menu line apart: key character at position 1, position 2
/// ignored, the name from position 3 up to the first comma there or later.
/// A line shorter than two characters, without such a comma, or with a
/// name longer than 11 characters raises "Illegal function call", its
/// detail naming the line as "<menuPath> line <number>" and saying what is
/// wrong. `cut` says that the line went on past the kMenuLineKept bytes
/// given.
MenuRow menuLineToRow(std::string_view line, std::string_view menuPath, int number, bool cut);

/// Walks menuDir + "EXTPROT.MNU" (see RunPath::locate).
RunPath locateMenu(FileSystem& files, const RunSettings& settings);

/// Appends a row for each line of the menu while the table has room
/// (three lines after the built-in rows; later lines are not read). A
/// missing menu adds no row and is not created; an empty menu is deleted,
/// but a read-only one is kept and refused with "Path/File access error".
/// A first line that holds a line feed (lines that end in bare line feeds
/// read as one) adds a warning and the run goes on. Raises RunError.
void addMenuProtocols(RunPath menu, ProtocolTable& table, RunWarnings& warnings);

}  // namespace kestam
