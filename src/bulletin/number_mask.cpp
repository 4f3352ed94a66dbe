#include "bulletin/number_mask.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run/run_error.h"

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

// Little-endian decimal digits times factor, in place.
void multiply(std::vector<std::uint8_t>& digits, unsigned factor) {
  unsigned carry = 0;
  for (std::uint8_t& digit : digits) {
    const unsigned product = digit * factor + carry;
    digit = static_cast<std::uint8_t>(product % 10);
    carry = product / 10;
  }
  for (; carry > 0; carry /= 10) digits.push_back(static_cast<std::uint8_t>(carry % 10));
}

// Every finite float is m x 2^e, a finite decimal: m x 2^e exactly, or
// m x 5^-e / 10^-e, found with integer digit arithmetic alone, so that no
// library rounding ever decides a digit. The sign is ignored.
DecimalDigits exactDecimal(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const int biased = static_cast<int>((bits >> 23) & 0xFFu);
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (biased != 0) mantissa |= 0x800000u;
  const int power = biased == 0 ? -149 : biased - 150;
  DecimalDigits result;
  if (mantissa == 0) return result;

  std::vector<std::uint8_t> little;
  for (std::uint32_t m = mantissa; m > 0; m /= 10) little.push_back(static_cast<std::uint8_t>(m % 10));
  for (int i = 0; i < power; ++i) multiply(little, 2);
  for (int i = 0; i < -power; ++i) multiply(little, 5);
  const int pointFromRight = power < 0 ? -power : 0;

  for (auto it = little.rbegin(); it != little.rend(); ++it)
    result.digits += static_cast<char>('0' + *it);
  result.exponent = static_cast<int>(result.digits.size()) - pointFromRight;
  return result;
}

void dropTrailingZeros(std::string& digits) {
  digits.erase(digits.find_last_not_of('0') + 1);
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
      throw RunError(RunErrorKind::illegalFunctionCall, refusal(text, "a character other than # or ."));
    } else {
      anyPosition = true;
      ++(mask.hasPoint ? mask.decimalPlaces : mask.integerPositions);
    }
  }
  if (!anyPosition) throw RunError(RunErrorKind::illegalFunctionCall, refusal(text, "no #"));
  // The "0" before the point needs a column even when the mask has none.
  if (mask.integerPositions == 0) mask.integerPositions = 1;
  mask.fieldWidth = mask.integerPositions + (mask.hasPoint ? 1 + mask.decimalPlaces : 0);
  if (mask.fieldWidth > kMostPositions)
    throw RunError(RunErrorKind::illegalFunctionCall, refusal(text, "more than 24 positions"));
  return mask;
}

std::string formatMasked(const NumberMask& mask, float value) {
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
