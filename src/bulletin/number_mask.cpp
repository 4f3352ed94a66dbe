// SPDX-License-Identifier: MIT
#include "bulletin/number_mask.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "bulletin/float_digits.h"
#include "core/run_error.h"

namespace kestam {

namespace {

// Rounds half away from zero so that `keep` leading digits remain.
void roundToKeep(LeadingDigits& number, int keep) {
  // The first significant digit lies past the one that rounds, as for 0.004 at one place (exponent
  // -2, keep -1), so the value rounds to zero.
  if (keep < 0) {
    number = LeadingDigits{};
    return;
  }
  const auto kept = static_cast<std::size_t>(keep);
  if (kept >= number.count) return;
  // The first dropped digit alone decides, since whatever follows it cannot bring the value back
  // under the half: 0.125 at two places keeps 12, sees 5 and becomes 0.13.
  const bool up = number.digits[kept] >= '5';
  number.count = kept;
  if (!up) {
    if (kept == 0) number = LeadingDigits{};
    return;
  }
  // A 9 that becomes 10 is dropped and the carry moves one place left.
  while (number.count > 0 && number.digits[number.count - 1] == '9') --number.count;
  // Every kept digit was a 9, or none was kept: 9.96 at one place drops both nines and becomes 1
  // with exponent 2, shown as 10.0.
  if (number.count == 0) {
    number.digits[0] = '1';
    number.count = 1;
    ++number.exponent;
  } else {
    ++number.digits[number.count - 1];
  }
}

}  // namespace

// Not constexpr, so a bad mask parsed in a constant expression fails to compile instead of
// throwing.
void refuseMask(std::string_view text, std::string_view problem) {
  std::string detail = "number mask \"";
  detail += text;
  detail += "\": ";
  detail += problem;
  throw RunError(RunErrorKind::illegalFunctionCall, std::move(detail), Place::numberMask);
}

// Relies on the 24-position limit of parseMask for the room in `out`, and adds no terminating
// null.
std::size_t formatMaskedTo(const NumberMask& mask, float value,
                           std::span<char, kMostFieldBytes> out) {
  // Infinity and NaN have no digits; to the host's arithmetic they are an overflow.
  if (!std::isfinite(value))
    throw RunError(RunErrorKind::overflow, "a number field given no finite number",
                   Place::numberMask);
  // The places shown and one more, to round by.
  LeadingDigits number = leadingDigits(value, mask.decimalPlaces + 1);
  while (number.count > 0 && number.digits[number.count - 1] == '0') --number.count;
  roundToKeep(number, number.exponent + mask.decimalPlaces);

  // Tested after rounding, so that -0.04 at one place shows 0.0 without a sign.
  const bool zero = number.count == 0;
  const int integerDigits = !zero && number.exponent > 0 ? number.exponent : 0;
  // Places past the stored digits read as 0, whether they were stripped trailing zeros or cut by
  // the sixteen-digit limit.
  const auto digitAt = [&](int index) {
    return static_cast<std::size_t>(index) < number.count
               ? number.digits[static_cast<std::size_t>(index)]
               : '0';
  };

  char* const field = out.data();
  std::size_t length = 0;
  const bool negative = std::signbit(value) && !zero;
  const int integerWidth = (negative ? 1 : 0) + std::max(integerDigits, 1);
  // The sign counts here: -12 through "##" needs three columns and gives "%-12".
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
    // `written` already counts the zeros above: 0.05 at three places has one zero, then the digits
    // 5 and 0.
    for (int i = integerDigits; written < mask.decimalPlaces; ++i, ++written)
      field[length++] = digitAt(i);
  }
  return length;
}

std::string formatMasked(const NumberMask& mask, float value) {
  char field[kMostFieldBytes];
  return std::string(field, formatMaskedTo(mask, value, field));
}

std::string formatMasked(std::string_view mask, float value) {
  return formatMasked(parseMask(mask), value);
}

}  // namespace kestam
