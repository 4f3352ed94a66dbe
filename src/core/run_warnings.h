// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestam {

/// What a run tells the sysop without stopping. A phase adds the line's
/// "what: why", as a RunError's detail; runProgram alone writes them to
/// standard error, after the run or before its failure report.
class RunWarnings {
 public:
  void add(std::string detail) { details_.push_back(std::move(detail)); }
  const std::vector<std::string>& details() const { return details_; }

 private:
  std::vector<std::string> details_;
};

}  // namespace kestam
