// SPDX-License-Identifier: MIT
#include "protocols/protocol_menu.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/run_error.h"
#include "core/run_file.h"
#include "core/text_line_reader.h"

namespace kestam {

namespace {

constexpr std::size_t kLongestName = 11;
constexpr std::size_t kDisplayWidth = 12;

}  // namespace

MenuRow menuLineToRow(std::string_view line, std::string_view menuPath, int number, bool cut) {
  // The line's name is made only for a line refused.
  const auto refuse = [menuPath, number](std::string_view problem) {
    std::string detail(menuPath);
    detail += " line ";
    detail += std::to_string(number);
    detail += ": ";
    detail += problem;
    throw RunError(RunErrorKind::illegalFunctionCall, std::move(detail), Place::menuLine);
  };
  if (line.size() < 2) refuse("shorter than a key and a name");
  // Position 2 is skipped whatever it holds, so a comma there ends nothing.
  const std::string_view rest = line.substr(2);
  const std::size_t comma = rest.find(',');
  // What was dropped of a cut line could hold a comma or not.
  if (comma == std::string_view::npos && cut)
    refuse("a name longer than 11 characters, or no comma after it");
  if (comma == std::string_view::npos) refuse("no comma after the name");
  if (comma > kLongestName) refuse("a name longer than 11 characters");
  MenuRow row;
  row.keyCode = static_cast<unsigned char>(line[0]);
  // A blank, the name, then blanks out to the fixed width.
  row.displayName.assign(kDisplayWidth, ' ');
  rest.copy(row.displayName.data() + 1, comma);
  return row;
}

RunPath locateMenu(FileSystem& files, const RunSettings& settings) {
  return RunPath::locate(files, settings.menuDir + kMenuFileName, Place::menuWalk);
}

void addMenuProtocols(RunPath menuPath, ProtocolTable& table, RunWarnings& warnings) {
  const std::string& path = menuPath.path();
  // Nothing is ever written through it, and a missing menu is not made:
  // the failure table says where absent means no rows.
  std::optional<RunFile> menu = menuPath.openIfPresent(OpenMode::readOnly, Place::menuProbe);
  if (!menu) return;
  // Empty only if nothing can be read either: the kernel's own files (a
  // link to /proc/cpuinfo, say) say 0 bytes and still have text to read.
  std::byte first[1];
  const bool empty =
      menu->size(Place::menuProbe) == 0 && menu->readAt(0, first, Place::menuProbe) == 0;

  if (empty) {
    // The host never deletes a read-only file. POSIX would let the
    // directory's permissions decide instead, so the refusal is made here,
    // on the evidence of the probe, rather than left to unlink.
    if (const Writability kept = menu->writability(Place::menuProbe);
        kept != Writability::writable) {
      const char* const what =
          kept == Writability::readOnlyFileSystem
              ? ": empty, and its file system is read-only, so it is not deleted"
              : ": empty, and read-only, so it is not deleted";
      throw RunError(RunErrorKind::pathFileAccessError, path + what, Place::menuKept);
    }
    // While the probe still holds it, so that the name is checked against
    // the very file found empty. Another run may have deleted it first.
    menuPath.removeProbed(*menu, Place::menuDelete);
    menu->close(Place::menuDelete);
    return;
  }

  // Read through the probe itself: opening the name again could meet
  // another file.
  TextLineReader reader(*menu, Place::menuRead);
  // Rows past the table's capacity have nowhere to go, so the lines that
  // would give them are left unread rather than parsed and refused.
  for (int number = 1; table.size() < ProtocolTable::capacity && !reader.atEnd(); ++number) {
    const TextLine line = reader.readLine(kMenuLineKept);
    // An editor's bare line feeds make the whole menu one line, which may
    // still pass as a row: the sysop is told, and the run goes on.
    if (number == 1 && line.heldLineFeed) {
      warnings.add(path +
                   ": its lines end in bare line feeds, so it reads as one line; "
                   "the host's files end them with CR LF");
    }
    const MenuRow row = menuLineToRow(line.text, path, number, line.cut);
    table.append(row.keyCode, row.displayName);
  }
  menu->close(Place::menuRead);
}

}  // namespace kestam
