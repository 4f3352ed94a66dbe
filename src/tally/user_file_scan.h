// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "core/file_system.h"
#include "core/run_file.h"
#include "core/run_settings.h"
#include "protocols/protocol_table.h"
#include "tally/user_record.h"

namespace kestam {

/// Name of the host's user file, looked up behind userDir.
inline constexpr const char* kUserFileName = "USERS.DAT";

/// userDir + "USERS.DAT", as the run names the user file.
std::string userFilePath(const RunSettings& settings);

/// What a scan of the user file found.
struct UserFileTally {
  float recordCount = 0;  ///< the whole records counted
  bool missing = false;   ///< there was no user file, so nothing was counted
};

/// Walks userDir + "USERS.DAT" (see RunPath::locate).
RunPath locateUserFile(FileSystem& files, const RunSettings& settings);

/// Counts every whole record of the user file into each row whose key
/// code equals its default protocol. Records that lie whole in a hole of a
/// sparse file are counted as value 0 without being read. The size taken
/// at the start bounds the scan; a file cut short meanwhile counts only
/// the whole records still there. A missing user file counts nothing and
/// is not created. Raises RunError.
UserFileTally scanUserFile(RunPath userFile, ProtocolTable& table);

}  // namespace kestam
