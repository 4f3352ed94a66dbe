// SPDX-License-Identifier: MIT
#include "platform/dos_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/directory_listing.h"
#include "platform/errno_faults.h"

namespace kestam::dos_path {

// Applies the host's path rules to text alone, and reads a directory only to settle letter case.
// refuseBadPath turns a fault from characterFault, or a bad length, into a FileFailure, while
// split cuts a path into names. spellingIn streams a directory's entries through a SpellingChoice,
// which compares them by equalIgnoringCase. The names in a Split and the wanted name in a
// SpellingChoice are views, so the text behind them must outlive them.
std::optional<FileFault> characterFault(std::string_view path) {
  for (const char c : path) {
    // Where char is signed, bytes from 128 up would be negative and pass for control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '*' || c == '?' || byte < 32 || byte == 127) return FileFault::badName;
  }
  const bool driveLetter =
      path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (driveLetter) return FileFault::pathNotFound;
  return std::nullopt;
}

void refuseBadPath(std::string_view path) {
  if (const auto fault = characterFault(path)) {
    throw FileFailure{*fault, *fault == FileFault::badName
                                  ? "a wildcard or control character in the name"
                                  : "there are no drive letters on this system"};
  }
  // Counted as the host's programs see the path, not from the root: where
  // the run was started does not count.
  if (path.size() > kLongestPath) throw FileFailure{FileFault::badName, "longer than 129 bytes"};
  if (path.empty()) throw FileFailure{FileFault::notFound, std::strerror(ENOENT)};
}

Split split(std::string_view path) {
  Split result;
  result.absolute = !path.empty() && isSeparator(path.front());
  std::size_t start = 0;
  // The extra step at path.size() closes the last name. For "a//b\" the names are "a", "b" and an
  // empty one, the gap between the two slashes being dropped.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i])) continue;
    const std::string_view name = path.substr(start, i - start);
    if (!name.empty() || i == path.size()) result.components.push_back(name);
    start = i + 1;
  }
  return result;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Only A to Z are folded, whatever the locale; other bytes must match exactly.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// For "users.dat", the entries "Users.dat" and "USERS.DAT" yield "USERS.DAT" in either order,
// since 'S' sorts before 's'.
bool SpellingChoice::offer(std::string_view entry) {
  if (exact_) return true;
  if (entry == wanted_) {
    best_ = std::string(entry);
    return exact_ = true;
  }
  // string_view compares as unsigned bytes, which is byte order.
  if (equalIgnoringCase(entry, wanted_) && (!best_ || entry < std::string_view(*best_)))
    best_ = std::string(entry);
  return false;
}

std::string spellingIn(int directory, const std::string& name) {
  SpellingChoice choice(name);
  // The listing streams past: only the best match so far is kept.
  const Listing listing =
      listDirectory(directory, [&](std::string_view entry) { return choice.offer(entry); });
  if (listing.error != 0) fail(listing.error, FileOperation::openOrCreate);
  return choice.chosen().value_or(name);
}

}  // namespace kestam::dos_path
