// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/run_file.h"
#include "core/run_settings.h"
#include "protocols/protocol_table.h"

namespace kestam {

/// Walks bulletinBase + ".BBS" (see RunPath::locate).
RunPath locateBulletin(FileSystem& files, const RunSettings& settings);

/// Writes the bulletin: the whole bar chart of the table, n + 5 lines
/// ending CR LF, composed in memory and written in one write to a file
/// that replaces the old bulletin whole (RunPath::beginReplace). Raises
/// RunError with the bulletin's own messages; after any failure the old
/// bulletin stays as it was, unless it had to be written in place.
void writeBulletin(RunPath bulletin, const ProtocolTable& table);

}  // namespace kestam
