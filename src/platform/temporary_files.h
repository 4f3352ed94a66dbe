// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include <sys/types.h>

// The new bulletin's own name beside the old one while it is written, and
// what a killed run left under such a name.
namespace kestam {

/// Random names tried before the run gives up: with 64 random bits, one
/// is taken only if someone knows it.
inline constexpr unsigned kNameTries = 16;

/// Throws the failure of a run that found every name it tried taken.
[[noreturn]] void namesTaken();

/// `.<target>.kestam-<16 hex digits>`: a name for a new file beside
/// `target` that nobody can guess, 64 bits from the kernel's random
/// source, no process id or count.
std::string temporaryName(const std::string& target);

/// Removes from `directory` (opened for reading, and not read yet) each
/// file a killed run left beside `target`:
/// named as a run's new file is, a regular file of one link and of the
/// run's user (or, for root, of the bulletin's owner `bulletinOwner`,
/// which root's runs give it), and locked by no one, so that no live run's
/// file is touched (a run holds its new file locked from before it has a
/// name). Links are not followed, and only such a file is ever opened.
/// Best effort: what cannot be done is left.
void removeLeftovers(int directory, const std::string& target, uid_t bulletinOwner);

}  // namespace kestam
