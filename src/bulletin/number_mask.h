// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace kestam {

/// A numeric mask of "#" digit positions with an optional point.
struct NumberMask {
  int integerPositions = 1;  ///< "#" before the point; at least 1
  bool hasPoint = false;
  int decimalPlaces = 0;  ///< "#" after the point
  int fieldWidth = 1;     ///< integerPositions, plus 1 + decimalPlaces with a point
};

/// Parses a mask of "#" with at most one ".". A mask with no "#" before
/// the point still gets one integer position, for the "0" shown there.
/// More than 24 positions (fieldWidth), no "#" at all, or any other
/// character raise "Illegal function call".
NumberMask parseMask(std::string_view text);

/// The field text of a finite `value` through `mask`: the exact value of
/// the float, cut to sixteen significant digits, rounded half away from
/// zero at the last shown place, right-aligned with blanks, "0" before the
/// point. An integer part too wide for the mask is shown whole behind "%".
/// A negative value that does not round to zero gets "-" before its first
/// digit, and the sign takes an integer position. No blank or line end is
/// added around the field. Infinity and NaN raise "Overflow".
std::string formatMasked(const NumberMask& mask, float value);
/// The same through the mask text; raises as parseMask does.
std::string formatMasked(std::string_view mask, float value);

}  // namespace kestam
