#pragma once

#include <string>

#include "platform/file_system.h"

namespace kestam {

/// Where the host's files lie, exactly as the settings file gives them.
/// Each value is joined to its file name by plain concatenation.
struct RunSettings {
  std::string userDir;       ///< prefix of USERS.DAT
  std::string menuDir;       ///< prefix of EXTPROT.MNU
  std::string bulletinBase;  ///< the bulletin's path without ".BBS"
};

/// Name of the settings file, looked up in the current directory.
inline constexpr const char* kSettingsFileName = "KESTAM.CFG";

/// Reads lines 2 to 4 of the settings file; line 1 is read and dropped,
/// nothing after line 4 is looked at. Raises RunError.
RunSettings readRunSettings(FileSystem& files);

}  // namespace kestam
