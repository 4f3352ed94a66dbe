// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"

// The host's path rules: separators, the characters a name may hold,
// drive letters, the length of a path, and letter case, which alone needs
// to look at a directory.
namespace kestam::dos_path {

/// True for "/" and "\".
constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }

/// What is wrong with the characters or the drive of `path`, if anything:
/// a wildcard ("*", "?") or a control character (bytes 0 to 31 and 127)
/// is `badName`; a leading drive letter and colon is `pathNotFound`, as
/// there are no drives here. The characters are checked first.
std::optional<FileFault> characterFault(std::string_view path);

/// Throws the FileFailure for a path the host's programs could not name:
/// a fault of its characters or drive (characterFault), more than
/// kLongestPath bytes as given, or nothing at all.
void refuseBadPath(std::string_view path);

/// A path taken apart at its separators.
struct Split {
  bool absolute = false;  ///< it begins with a separator
  /// The names between separators; empty ones are dropped except the last,
  /// which is empty when the path is empty or ends with a separator (it
  /// then names a directory, not a file).
  std::vector<std::string_view> components;
};
Split split(std::string_view path);

/// True when `a` and `b` are the same ignoring ASCII letter case.
bool equalIgnoringCase(std::string_view a, std::string_view b);

/// Which entry of a directory the name `wanted` means, chosen while the
/// entries stream past, keeping only the best so far: `wanted` itself when
/// present, otherwise the least in byte order of those equal to it
/// ignoring ASCII case, otherwise none. Its memory does not grow with the
/// directory.
class SpellingChoice {
 public:
  explicit SpellingChoice(std::string_view wanted) : wanted_(wanted) {}
  /// Weighs one entry; true once the exact spelling is found, when no
  /// later entry can change the choice.
  bool offer(std::string_view entry);
  const std::optional<std::string>& chosen() const { return best_; }

 private:
  std::string_view wanted_;
  std::optional<std::string> best_;
  bool exact_ = false;
};

/// The entry of `directory` (a descriptor, which may be an O_PATH one)
/// that `name`, not there as spelt, means by SpellingChoice; `name` itself
/// when none does. A listing cut short throws FileFailure, or another
/// spelling could win; a directory that may not be listed has no entry to
/// match.
std::string spellingIn(int directory, const std::string& name);

}  // namespace kestam::dos_path
