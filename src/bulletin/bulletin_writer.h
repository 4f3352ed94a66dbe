#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "protocols/protocol_table.h"
#include "run/run_settings.h"

namespace kestam {

/// The 45 bytes in the middle of the footer bar: a blank, 43 printable
/// characters without "@", a blank.
extern const std::string_view signOffText;

/// Walks bulletinBase + ".BBS" (see RunPath::locate).
RunPath locateBulletin(FileSystem& files, const RunSettings& settings);

/// Writes the bulletin: the whole bar chart of the table, n + 5 lines
/// ending CR LF, written over the file from its start, which is then cut
/// to what was written. The file is closed on every path. Raises RunError
/// with the bulletin's own messages; after a failed write what was written
/// before it stays, possibly ending in part of a line.
void writeBulletin(RunPath bulletin, const ProtocolTable& table);

}  // namespace kestam
