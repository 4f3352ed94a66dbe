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

/// Names of the run's user tried first in a directory the run may not
/// list, so that a later run can find without a listing what a killed one
/// left there.
inline constexpr unsigned kKnownNames = 8;

/// The name a run tries for its new file beside `target` at `attempt`
/// (from 0): in a directory it may not list (`listable` false), the
/// kKnownNames known names first; then kNameTries random ones; then it
/// throws the failure of a run that found every name it tried taken. The
/// known names are the effective user `user`'s.
std::string nameToTry(const std::string& target, bool listable, unsigned attempt, uid_t user);

/// Marks `file` (open for writing) as a live run's: a write lock of its
/// open file description over the whole file, which only a descriptor
/// open for writing can take, so that no reader of a file a dead run left
/// can make it look live. Does not wait; false with errno set where it
/// cannot be taken.
bool holdAsLive(int file);

/// Removes from `directory` each file a killed run left beside `target`:
/// named as a run's new file is, a regular file of one link and of the
/// run's effective user `user` (or, for root, of the bulletin's owner `bulletinOwner`,
/// which root's runs give it), and held as live by no one (holdAsLive; a
/// read lock, or a shared flock on NFS, keeps nothing). Where `listable`,
/// `directory` is open for reading and not read yet, and is listed;
/// otherwise only the known names are looked at. Links are not followed,
/// and only such a file is ever opened. `ours`, the run's own new file's
/// name (or empty), is passed over: where the file system took no lock,
/// nothing else tells it from a dead run's. Best effort: what cannot be
/// done is left. Gives the number of files removed.
unsigned removeLeftovers(int directory, bool listable, const std::string& target,
                         uid_t bulletinOwner, uid_t user, const std::string& ours);

}  // namespace kestam
