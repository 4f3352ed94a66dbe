// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <limits>

namespace kestam {

/// A field shows at most this many significant digits; later places read 0.
inline constexpr std::size_t kSignificantDigits = 16;

/// No stop before kSignificantDigits.
inline constexpr int kAllPlaces = std::numeric_limits<int>::max();

/// The magnitude of a float as 0.d1 d2 d3 ... x 10^exponent with d1 != '0':
/// its first kSignificantDigits digits, cut and not rounded, which is all a
/// field can show of it. Zero has no digits.
struct LeadingDigits {
  std::array<char, kSignificantDigits> digits{};  ///< '0' to '9'; count of them used
  std::size_t count = 0;
  int exponent = 0;
};

/// The leading digits of the exact value of a finite float, from its bits
/// alone: integer arithmetic, the same on every processor. The digits stop
/// at kSignificantDigits, or sooner once they reach `places` places after
/// the point: a field needs its own places and one more, to round by.
LeadingDigits leadingDigits(float value, int places = kAllPlaces);

}  // namespace kestam
