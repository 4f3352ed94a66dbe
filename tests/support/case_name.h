// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestam::testing {

/// `text` as a test's name: every byte but an ASCII letter or digit
/// becomes "_".
inline std::string testNameOf(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) c = '_';
  }
  return name;
}

/// The name of a parameterised case: its `what`, as a test's name.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return testNameOf(info.param.what);
}

}  // namespace kestam::testing
