// SPDX-License-Identifier: MIT
#include "platform/dos_path.h"

#include <algorithm>

namespace kestam::dos_path {

std::optional<FileFault> characterFault(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '*' || c == '?' || byte < 32 || byte == 127) return FileFault::badName;
  }
  const bool driveLetter =
      path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (driveLetter) return FileFault::pathNotFound;
  return std::nullopt;
}

Split split(std::string_view path) {
  Split result;
  result.absolute = !path.empty() && isSeparator(path.front());
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i])) continue;
    const std::string_view name = path.substr(start, i - start);
    if (!name.empty() || i == path.size()) result.components.push_back(name);
    start = i + 1;
  }
  return result;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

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

std::optional<std::string> chooseSpelling(std::string_view wanted,
                                          const std::vector<std::string>& entries) {
  SpellingChoice choice(wanted);
  for (const std::string& entry : entries)
    if (choice.offer(entry)) break;
  return choice.chosen();
}

}  // namespace kestam::dos_path
