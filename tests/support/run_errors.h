// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_error.h"

namespace kestam::testing {

/// The RunError `action` raised, if any.
inline std::optional<RunError> raisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const RunError& error) {
    return error;
  }
  return std::nullopt;
}

/// The kind of the RunError `action` raised, if any.
inline std::optional<RunErrorKind> kindRaisedBy(const std::function<void()>& action) {
  const auto error = raisedBy(action);
  return error ? std::optional(error->kind()) : std::nullopt;
}

}  // namespace kestam::testing
