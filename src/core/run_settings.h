// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace kestam {

/// Where the host's files lie, as the settings file gives them (a value
/// too long for any path cut short, see readRunSettings). Each value is
/// joined to its file name by plain concatenation.
struct RunSettings {
  std::string userDir;       ///< prefix of USERS.DAT
  std::string menuDir;       ///< prefix of EXTPROT.MNU
  std::string bulletinBase;  ///< the bulletin's path without ".BBS"
};

}  // namespace kestam
