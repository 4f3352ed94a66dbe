// SPDX-License-Identifier: MIT
#pragma once

#include "core/file_system.h"
#include "core/run_file.h"
#include "core/run_settings.h"

namespace kestam {

/// Name of the settings file, looked up in the current directory.
inline constexpr const char* kSettingsFileName = "KESTAM.CFG";

/// Opens the settings file for reading, as the file that says which files
/// the run touches (OpenMode::readTrusted). Nothing is locked. Raises
/// RunError.
RunFile openSettingsFile(FileSystem& files);

/// Reads lines 2 to 4 of the open settings file; line 1 is read and
/// dropped, nothing after line 4 is looked at. A value longer than
/// kLongestPath keeps only its first kLongestPath + 1 bytes, which still
/// make no valid path. A file that ends before its fourth line raises
/// "Input past end of file", telling how many lines it had. Raises
/// RunError.
RunSettings readRunSettings(RunFile& settingsFile);

}  // namespace kestam
