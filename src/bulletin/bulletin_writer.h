#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "protocols/protocol_table.h"
#include "run/run_settings.h"

namespace kestam {

/// The 45 bytes in the middle of the footer bar.
extern const std::string_view signOffText;

/// Writes bulletinBase + ".BBS": the whole bar chart of the table, created
/// or cut to length 0 first. Raises RunError.
void writeBulletin(FileSystem& files, const RunSettings& settings,
                   const ProtocolTable& table);

}  // namespace kestam
