#pragma once

#include <string>
#include <string_view>

namespace kestam {

/// A numeric mask of "#" digit positions with an optional point.
struct NumberMask {
  int integerPositions = 1;
  bool hasPoint = false;
  int decimalPlaces = 0;
  int fieldWidth = 1;
};

/// Parses a mask; more than 24 positions raise "Illegal function call".
NumberMask parseMask(std::string_view text);

/// The field text of `value` (0 or more) through `mask`: the exact value
/// of the float rounded half away from zero at the last shown place,
/// right-aligned with blanks; "%" and the whole number when too wide.
std::string formatMasked(const NumberMask& mask, float value);
std::string formatMasked(std::string_view mask, float value);

}  // namespace kestam
