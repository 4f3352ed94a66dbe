#pragma once

#include <string>
#include <string_view>

namespace kestam::testing {

/// True for four uppercase hexadecimal digits, ":" and four more. (Not
/// std::regex: g++ 12 warns inside it under the sanitizers.)
inline bool isLocation(std::string_view text) {
  if (text.size() != 9 || text[4] != ':') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4) continue;
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

/// True when `text` is `prefix` + the report line for `message`: CR LF, the
/// message, " in module KESTAM10 at address ", a location, CR LF.
inline bool isReport(std::string_view text, std::string_view message,
                     std::string_view prefix = "") {
  const std::string head =
      std::string(prefix) + "\r\n" + std::string(message) + " in module KESTAM10 at address ";
  return text.size() == head.size() + 11 && text.substr(0, head.size()) == head &&
         isLocation(text.substr(head.size(), 9)) && text.substr(head.size() + 9) == "\r\n";
}

}  // namespace kestam::testing
