// SPDX-License-Identifier: MIT
#pragma once

// The console's testable parts, for its own source and its tests.

#include <string>

namespace kestam {

/// The SGR sequence that selects IBM palette colours on an ANSI terminal:
/// plain attributes, foreground 0-7 as 30-37 and 8-15 (the bright forms)
/// as 90-97, background 0-7 as 40-47. IBM orders the palette blue, green,
/// cyan, red where SGR has red, green, yellow, blue; brown (6) is SGR
/// yellow. Out-of-range numbers keep only the bits an attribute byte holds
/// (foreground 0-15, background 0-7).
std::string ansiColours(int foreground, int background);

}  // namespace kestam
