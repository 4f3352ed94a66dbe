#include "bulletin/number_mask.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "run/run_error.h"

namespace kestam {

NumberMask parseMask(std::string_view text) {
  NumberMask mask;
  mask.integerPositions = 0;
  for (char c : text) {
    if (c == '.' && !mask.hasPoint) {
      mask.hasPoint = true;
    } else if (mask.hasPoint) {
      ++mask.decimalPlaces;
    } else {
      ++mask.integerPositions;
    }
  }
  if (mask.integerPositions < 1) mask.integerPositions = 1;
  mask.fieldWidth =
      mask.integerPositions + (mask.hasPoint ? 1 + mask.decimalPlaces : 0);
  if (mask.fieldWidth > 24) throw RunError(RunErrorKind::illegalFunctionCall);
  return mask;
}

namespace {

// The exact value of a float as 0.d1 d2 d3 ... x 10^exponent. Every finite
// float is m x 2^e, an exact finite decimal, so it is found with decimal
// digit arithmetic alone and no library rounding can touch a digit.
struct DecimalDigits {
  std::string digits;  // d1 d2 ..., d1 != '0'; empty for zero
  int exponent = 0;
};

// Little-endian decimal digits times factor, in place.
void multiply(std::vector<int>& digits, int factor) {
  int carry = 0;
  for (int& digit : digits) {
    const int product = digit * factor + carry;
    digit = product % 10;
    carry = product / 10;
  }
  for (; carry > 0; carry /= 10) digits.push_back(carry % 10);
}

DecimalDigits exactDecimal(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const int biased = static_cast<int>((bits >> 23) & 0xFFu);
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  int power = biased == 0 ? -149 : biased - 150;
  if (biased != 0) mantissa |= 0x800000u;
  DecimalDigits result;
  if (mantissa == 0) return result;

  std::vector<int> little;
  for (std::uint32_t m = mantissa; m > 0; m /= 10) little.push_back(static_cast<int>(m % 10));
  int pointFromRight = 0;  // value = digits x 10^-pointFromRight
  if (power >= 0) {
    for (int i = 0; i < power; ++i) multiply(little, 2);
  } else {
    // m / 2^k = m x 5^k / 10^k
    for (int i = 0; i < -power; ++i) multiply(little, 5);
    pointFromRight = -power;
  }
  std::string digits;
  for (auto it = little.rbegin(); it != little.rend(); ++it) digits += static_cast<char>('0' + *it);
  result.exponent = static_cast<int>(digits.size()) - pointFromRight;
  digits.erase(digits.find_last_not_of('0') + 1);
  result.digits = std::move(digits);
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
  int i = keep - 1;
  while (i >= 0 && d[static_cast<std::size_t>(i)] == '9') {
    d.pop_back();  // a 9 that becomes 10 is dropped; the carry moves left
    --i;
  }
  if (i < 0) {
    d.assign(1, '1');
    ++number.exponent;
  } else {
    ++d[static_cast<std::size_t>(i)];
  }
}

}  // namespace

std::string formatMasked(const NumberMask& mask, float value) {
  // Negative values do not occur; they are shown as their magnitude.
  DecimalDigits number = exactDecimal(value < 0 ? -value : value);
  if (number.digits.size() > 16) {
    number.digits.resize(16);
    number.digits.erase(number.digits.find_last_not_of('0') + 1);
  }
  roundToKeep(number, number.exponent + mask.decimalPlaces);
  const bool zero = number.digits.empty();
  const int integerDigits = !zero && number.exponent > 0 ? number.exponent : 0;

  const auto digitAt = [&](int index) {  // 0-based; '0' past the end
    return index < static_cast<int>(number.digits.size())
               ? number.digits[static_cast<std::size_t>(index)]
               : '0';
  };

  std::string field;
  if (integerDigits > mask.integerPositions) {
    field += '%';
  } else {
    const int shown = integerDigits == 0 ? 1 : integerDigits;
    field.append(static_cast<std::size_t>(mask.integerPositions - shown), ' ');
  }
  if (integerDigits == 0) {
    field += '0';
  } else {
    for (int i = 0; i < integerDigits; ++i) field += digitAt(i);
  }
  if (mask.hasPoint) {
    field += '.';
    int written = 0;
    if (!zero && number.exponent < 0) {
      for (; written < -number.exponent && written < mask.decimalPlaces; ++written)
        field += '0';
    }
    for (int i = integerDigits; written < mask.decimalPlaces; ++i, ++written) {
      field += zero ? '0' : digitAt(i);
    }
  }
  return field;
}

std::string formatMasked(std::string_view mask, float value) {
  return formatMasked(parseMask(mask), value);
}

}  // namespace kestam
