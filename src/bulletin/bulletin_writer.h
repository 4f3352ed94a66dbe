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

/// Writes bulletinBase + ".BBS": the whole bar chart of the table, n + 5
/// lines ending CR LF, into a file created or cut to length 0 first. The
/// file is closed on every path. Raises RunError with the bulletin's own
/// messages; after a failed write what was written before it stays, possibly
/// ending in part of a line.
void writeBulletin(FileSystem& files, const RunSettings& settings,
                   const ProtocolTable& table);

}  // namespace kestam
