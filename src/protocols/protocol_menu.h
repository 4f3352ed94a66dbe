#pragma once

#include "platform/file_system.h"
#include "protocols/protocol_table.h"
#include "run/run_settings.h"

namespace kestam {

/// Appends a row for each line of menuDir + "EXTPROT.MNU" (at most three),
/// deleting an empty menu file. Raises RunError.
void addMenuProtocols(FileSystem& files, const RunSettings& settings,
                      ProtocolTable& table);

}  // namespace kestam
