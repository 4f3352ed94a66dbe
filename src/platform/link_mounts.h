// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the mount under a symbolic link tells the rule for following it:
// its flags, its file system, who made a FUSE mount, and whether a link
// on /proc names an open file rather than a path.
namespace kestam::mounts {

/// File system types, as statfs gives them in f_type.
inline constexpr long kFuseType = 0x65735546;  // fuse and fuseblk alike
inline constexpr long kProcType = 0x9fa0;

/// The mount a file lies on, by its fstatfs.
struct Mount {
  long type = 0;
  bool noSymFollow = false;
};

/// The mount of `file` (any descriptor, O_PATH too). Throws FileFailure.
Mount mountOf(int file);

/// Who made the FUSE mount of the file system `device`, by its `user_id=`
/// in /proc/self/mountinfo; nothing when that cannot be told. Reads the
/// table a piece at a time: it may hold thousands of mounts.
std::optional<unsigned> fuseMounter(dev_t device);

/// The `user_id=` of `line`, one line of mountinfo, when it is the line of
/// the file system `device`.
std::optional<unsigned> fuseMounterIn(std::string_view line, dev_t device);

/// What a symbolic link on /proc names.
enum class ProcLink : std::uint8_t {
  path,    ///< a path, as any link does (/proc/self)
  magic,   ///< the open file itself (/proc/self/fd/1, /proc/self/exe)
  untold,  ///< this system cannot say (no openat2)
};

/// What the link `name` in `directory` names, by what openat2's
/// RESOLVE_NO_MAGICLINKS refuses: the kernel resolves it beneath
/// `directory` and on its mount only, to a descriptor that opens nothing
/// (O_PATH) and is closed at once. Throws FileFailure.
ProcLink procLink(int directory, const std::string& name);

}  // namespace kestam::mounts
