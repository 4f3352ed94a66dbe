// SPDX-License-Identifier: MIT
// What a run writes to standard output: the banner, and the report line of
// a run that stops.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "run/run_program.h"

namespace kestam::testing {

/// The banner's first line.
inline constexpr std::string_view kTitle = "Wendlemoorquistaven v1.0";

/// The banner as a redirected standard output holds it: both lines, each
/// ended by CR LF. (Needs kestam_run, for the notice line.)
inline std::string banner() { return std::string(kTitle) + "\r\n" + kNoticeLine + "\r\n"; }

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

/// A report line found in some output.
struct ReportLine {
  std::size_t at = 0;      ///< where the line end before the message begins
  std::size_t length = 0;  ///< up to and with the line end after the location
  std::string message;
};

/// The first report line in `text`: a line end, the message, " in module
/// KESTAM10 at address ", a location, a line end. `lineEnd` is what a line
/// end is where `text` was read: "\r\n" as the run writes it, "\r\r\n"
/// from a terminal that puts a CR before every LF.
inline std::optional<ReportLine> findReport(std::string_view text,
                                            std::string_view lineEnd = "\r\n") {
  constexpr std::string_view kModule = " in module KESTAM10 at address ";
  const std::size_t module = text.find(kModule);
  if (module == std::string_view::npos) return std::nullopt;
  const std::size_t location = module + kModule.size();
  const std::size_t end = location + 9 + lineEnd.size();
  const std::size_t start = text.rfind(lineEnd, module);
  if (start == std::string_view::npos || end > text.size() ||
      !isLocation(text.substr(location, 9)) || text.substr(location + 9, lineEnd.size()) != lineEnd)
    return std::nullopt;
  const std::size_t messageAt = start + lineEnd.size();
  return ReportLine{start, end - start, std::string(text.substr(messageAt, module - messageAt))};
}

/// True when `text` is `prefix` and the report line for `message`, and
/// nothing more.
inline bool isReport(std::string_view text, std::string_view message,
                     std::string_view prefix = "") {
  const auto report = findReport(text);
  return report && text.substr(0, prefix.size()) == prefix && report->at == prefix.size() &&
         report->at + report->length == text.size() && report->message == message;
}

/// True when `output` is the banner and then the report of `message`, as
/// a redirected standard output holds a failed run. (Needs kestam_run.)
inline bool isBannerAndReport(std::string_view output, std::string_view message) {
  return isReport(output, message, banner());
}

}  // namespace kestam::testing
