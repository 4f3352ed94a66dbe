#include "bulletin/number_mask.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "core/run_error.h"

namespace kestam {

namespace {

constexpr int kMostPositions = 24;
// A field shows at most this many significant digits; later places read 0.
constexpr std::size_t kSignificantDigits = 16;

// A value as 0.d1 d2 d3 ... x 10^exponent, d1 != '0'; no digits for zero.
struct DecimalDigits {
  std::string digits;
  int exponent = 0;
};

void dropTrailingZeros(std::string& digits) {
  std::size_t end = digits.size();
  while (end > 0 && digits[end - 1] == '0') --end;
  digits.resize(end);
}

// Enough significant digits for the exact value of every float: the
// longest, just below the least normal float, has 112.
constexpr int kExactDigits = 112;

// The exact value of the magnitude of a finite float. Scientific notation
// with this many digits has nothing left to round, so the digits shown
// later are rounded by formatMasked alone, half away from zero.
DecimalDigits exactDecimal(float value) {
  // "d." and the other digits, "e", a sign and at most two exponent digits.
  char text[kExactDigits + 8];
  const auto written = std::to_chars(std::begin(text), std::end(text), std::fabs(value),
                                     std::chars_format::scientific, kExactDigits - 1);
  const std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));
  const std::size_t e = scientific.find('e');

  DecimalDigits result;
  result.digits.assign(1, scientific[0]);
  result.digits.append(scientific.substr(2, e - 2));
  dropTrailingZeros(result.digits);
  if (result.digits.empty()) return DecimalDigits{};  // zero

  std::string_view power = scientific.substr(e + 1);
  if (power.front() == '+') power.remove_prefix(1);
  int tenToThe = 0;
  std::from_chars(power.data(), power.data() + power.size(), tenToThe);
  result.exponent = tenToThe + 1;  // d.ddd x 10^n is 0.dddd x 10^(n+1)
  return result;
}

// Rounds half away from zero so that `keep` leading digits remain.
void roundToKeep(DecimalDigits& number, int keep) {
  std::string& d = number.digits;
  if (keep < 0) {
    number = DecimalDigits{};
    return;
  }
  if (keep >= static_cast<int>(d.size())) return;
  const bool up = d[static_cast<std::size_t>(keep)] >= '5';
  d.resize(static_cast<std::size_t>(keep));
  if (!up) {
    if (keep == 0) number = DecimalDigits{};
    return;
  }
  // A 9 that becomes 10 is dropped and the carry moves one place left.
  while (!d.empty() && d.back() == '9') d.pop_back();
  if (d.empty()) {
    d.assign(1, '1');
    ++number.exponent;
  } else {
    ++d.back();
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
  DecimalDigits number = exactDecimal(value);
  if (number.digits.size() > kSignificantDigits) number.digits.resize(kSignificantDigits);
  dropTrailingZeros(number.digits);
  roundToKeep(number, number.exponent + mask.decimalPlaces);

  const bool zero = number.digits.empty();
  const int integerDigits = !zero && number.exponent > 0 ? number.exponent : 0;
  const auto digitAt = [&](int index) {
    return index < static_cast<int>(number.digits.size())
               ? number.digits[static_cast<std::size_t>(index)]
               : '0';
  };

  std::string integerPart;
  if (std::signbit(value) && !zero) integerPart += '-';
  if (integerDigits == 0) integerPart += '0';
  for (int i = 0; i < integerDigits; ++i) integerPart += digitAt(i);

  std::string field;
  const auto integerWidth = static_cast<std::size_t>(mask.integerPositions);
  if (integerPart.size() > integerWidth) {
    field += '%';
  } else {
    field.assign(integerWidth - integerPart.size(), ' ');
  }
  field += integerPart;
  if (mask.hasPoint) {
    field += '.';
    int written = 0;
    // Below 0.1 the first digits after the point are zeros.
    for (; !zero && written < -number.exponent && written < mask.decimalPlaces; ++written)
      field += '0';
    for (int i = integerDigits; written < mask.decimalPlaces; ++i, ++written) field += digitAt(i);
  }
  return field;
}

std::string formatMasked(std::string_view mask, float value) {
  return formatMasked(parseMask(mask), value);
}

}  // namespace kestam
