// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <span>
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

/// The most positions a mask may have.
inline constexpr int kMostMaskPositions = 24;

/// Raises "Illegal function call" for the mask `text`, naming its `problem`.
[[noreturn]] void refuseMask(std::string_view text, std::string_view problem);

/// Parses a mask of "#" with at most one ".". A mask with no "#" before
/// the point still gets one integer position, for the "0" shown there.
/// More than 24 positions (fieldWidth), no "#" at all, or any other
/// character raise "Illegal function call". A mask known when the program
/// is built is parsed then.
constexpr NumberMask parseMask(std::string_view text) {
  NumberMask mask;
  mask.integerPositions = 0;
  bool anyPosition = false;
  for (const char c : text) {
    if (c == '.' && !mask.hasPoint) {
      mask.hasPoint = true;
    } else if (c != '#') {
      refuseMask(text, "a character other than # or .");
    } else {
      anyPosition = true;
      ++(mask.hasPoint ? mask.decimalPlaces : mask.integerPositions);
    }
  }
  if (!anyPosition) refuseMask(text, "no #");
  // The "0" before the point needs a column even when the mask has none.
  if (mask.integerPositions == 0) mask.integerPositions = 1;
  mask.fieldWidth = mask.integerPositions + (mask.hasPoint ? 1 + mask.decimalPlaces : 0);
  if (mask.fieldWidth > kMostMaskPositions) refuseMask(text, "more than 24 positions");
  return mask;
}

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

/// The most bytes of a field: "%", "-", the 39 integer digits of the
/// largest float, the point and the 22 places of the widest mask with one.
inline constexpr std::size_t kMostFieldBytes = 64;
/// The same field, written to the front of `out` with no string made;
/// returns its length.
std::size_t formatMaskedTo(const NumberMask& mask, float value,
                           std::span<char, kMostFieldBytes> out);

}  // namespace kestam
