// SPDX-License-Identifier: MIT
#include "bulletin/number_mask.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "bulletin/float_digits.h"
#include "core/run_error.h"

namespace kestam {

namespace {

constexpr int kMostPositions = 24;

// Rounds half away from zero so that `keep` leading digits remain.
void roundToKeep(LeadingDigits& number, int keep) {
  if (keep < 0) {
    number = LeadingDigits{};
    return;
  }
  const auto kept = static_cast<std::size_t>(keep);
  if (kept >= number.count) return;
  const bool up = number.digits[kept] >= '5';
  number.count = kept;
  if (!up) {
    if (kept == 0) number = LeadingDigits{};
    return;
  }
  // A 9 that becomes 10 is dropped and the carry moves one place left.
  while (number.count > 0 && number.digits[number.count - 1] == '9') --number.count;
  if (number.count == 0) {
    number.digits[0] = '1';
    number.count = 1;
    ++number.exponent;
  } else {
    ++number.digits[number.count - 1];
  }
}

std::string refusal(std::string_view mask, std::string_view problem) {
  std::string detail = "number mask \"";
  detail += mask;
  detail += "\": ";
  detail += problem;
  return detail;
}

}  // namespace

NumberMask parseMask(std::string_view text) {
  NumberMask mask;
  mask.integerPositions = 0;
  bool anyPosition = false;
  for (const char c : text) {
    if (c == '.' && !mask.hasPoint) {
      mask.hasPoint = true;
    } else if (c != '#') {
      throw RunError(RunErrorKind::illegalFunctionCall,
                     refusal(text, "a character other than # or ."), Place::numberMask);
    } else {
      anyPosition = true;
      ++(mask.hasPoint ? mask.decimalPlaces : mask.integerPositions);
    }
  }
  if (!anyPosition)
    throw RunError(RunErrorKind::illegalFunctionCall, refusal(text, "no #"), Place::numberMask);
  // The "0" before the point needs a column even when the mask has none.
  if (mask.integerPositions == 0) mask.integerPositions = 1;
  mask.fieldWidth = mask.integerPositions + (mask.hasPoint ? 1 + mask.decimalPlaces : 0);
  if (mask.fieldWidth > kMostPositions)
    throw RunError(RunErrorKind::illegalFunctionCall, refusal(text, "more than 24 positions"),
                   Place::numberMask);
  return mask;
}

std::string formatMasked(const NumberMask& mask, float value) {
  // Infinity and NaN have no digits; to the host's arithmetic they are an overflow.
  if (!std::isfinite(value))
    throw RunError(RunErrorKind::overflow, "a number field given no finite number",
                   Place::numberMask);
  // The places shown and one more, to round by.
  LeadingDigits number = leadingDigits(value, mask.decimalPlaces + 1);
  while (number.count > 0 && number.digits[number.count - 1] == '0') --number.count;
  roundToKeep(number, number.exponent + mask.decimalPlaces);

  const bool zero = number.count == 0;
  const int integerDigits = !zero && number.exponent > 0 ? number.exponent : 0;
  const auto digitAt = [&](int index) {
    return static_cast<std::size_t>(index) < number.count
               ? number.digits[static_cast<std::size_t>(index)]
               : '0';
  };

  // At most "%", "-", the 39 digits of the largest float, the point and
  // 23 places.
  char field[72];
  std::size_t length = 0;
  const bool negative = std::signbit(value) && !zero;
  const int integerWidth = (negative ? 1 : 0) + std::max(integerDigits, 1);
  if (integerWidth > mask.integerPositions) {
    field[length++] = '%';
  } else {
    for (int pad = integerWidth; pad < mask.integerPositions; ++pad) field[length++] = ' ';
  }
  if (negative) field[length++] = '-';
  if (integerDigits == 0) field[length++] = '0';
  for (int i = 0; i < integerDigits; ++i) field[length++] = digitAt(i);
  if (mask.hasPoint) {
    field[length++] = '.';
    int written = 0;
    // Below 0.1 the first digits after the point are zeros.
    for (; !zero && written < -number.exponent && written < mask.decimalPlaces; ++written)
      field[length++] = '0';
    for (int i = integerDigits; written < mask.decimalPlaces; ++i, ++written)
      field[length++] = digitAt(i);
  }
  return std::string(field, length);
}

std::string formatMasked(std::string_view mask, float value) {
  return formatMasked(parseMask(mask), value);
}

}  // namespace kestam
