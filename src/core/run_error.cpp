// SPDX-License-Identifier: MIT
#include "core/run_error.h"

#include <cstdio>

namespace kestam {

// Gives a run-time error its two fixed report texts, the catalogue's message for its kind and the
// address built from its place and kind.
std::string_view runErrorMessage(RunErrorKind kind) {
  switch (kind) {
#define KESTAM_MESSAGE(name, number, message) \
  case RunErrorKind::name:                    \
    return message;
    KESTAM_RUN_ERRORS(KESTAM_MESSAGE)
#undef KESTAM_MESSAGE
  }
  return "Device I/O error";  // not reached: every kind has its row
}

std::string RunError::location() const {
  char text[16];
  // Place counts from 0, so diskFull (61) at settingsOpen (1) gives "0002:003D".
  std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(place_) + 1,
                static_cast<unsigned>(kind_));
  return text;
}

}  // namespace kestam
