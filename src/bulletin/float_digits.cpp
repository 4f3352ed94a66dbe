// SPDX-License-Identifier: MIT
// Exact decimal digits of a float by integer arithmetic. A float is m x 2^e
// with m below 2^24 and e from -149 to 104: its integer part has at most 39
// digits, and each digit of its fraction is the carry out of one
// multiplication of the fraction by 10.
#include "bulletin/float_digits.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace kestam {

namespace {

// Enough 32-bit limbs for m x 2^104 and for a fraction of 149 bits.
constexpr std::size_t kLimbs = 5;
using Limbs = std::array<std::uint32_t, kLimbs>;
// Where a fraction of up to 60 bits, most of those a bulletin shows, has
// its point in one 64-bit word: ten times it still fits.
constexpr int kWordPoint = 60;

// Appends `digit` if there is room; the rest of a value is cut.
void take(LeadingDigits& out, char digit) {
  if (out.count < kSignificantDigits) out.digits[out.count++] = digit;
}

// The next digit of the fraction: a zero before the first significant
// digit only moves the point.
void fractionDigit(LeadingDigits& out, std::uint64_t digit) {
  if (out.count == 0 && digit == 0) {
    --out.exponent;
  } else {
    take(out, static_cast<char>('0' + digit));
  }
}

// The digits of the integer m x 2^shift, most significant first.
void integerDigits(std::uint32_t m, int shift, LeadingDigits& out) {
  Limbs n{};
  const auto low = static_cast<std::size_t>(shift / 32);
  const auto wide = static_cast<std::uint64_t>(m) << (shift % 32);
  n[low] = static_cast<std::uint32_t>(wide);
  n[low + 1] = static_cast<std::uint32_t>(wide >> 32);
  // The limbs in use; m is not 0.
  std::size_t top = n[low + 1] != 0 ? low + 2 : low + 1;
  char reversed[40];
  int length = 0;
  // The digits come from the right, each the remainder of n /= 10: limb by
  // limb while n is wider than 64 bits, then in one word.
  while (top > 2) {
    std::uint64_t remainder = 0;
    for (std::size_t i = top; i-- > 0;) {
      const std::uint64_t part = (remainder << 32) | n[i];
      n[i] = static_cast<std::uint32_t>(part / 10);
      remainder = part % 10;
    }
    reversed[length++] = static_cast<char>('0' + remainder);
    if (n[top - 1] == 0) --top;
  }
  std::uint64_t word = std::uint64_t{n[1]} << 32 | n[0];
  do {
    reversed[length++] = static_cast<char>('0' + word % 10);
    word /= 10;
  } while (word != 0);
  out.exponent = length;
  while (length > 0) take(out, reversed[--length]);
}

// Whether more digits of the fraction are wanted: fewer than `places`
// places after the point so far, and room for another significant digit.
bool wantsMore(const LeadingDigits& out, int places) {
  return out.count < kSignificantDigits && static_cast<int>(out.count) - out.exponent < places;
}

}  // namespace

LeadingDigits leadingDigits(float value, int places) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto biased = static_cast<int>((bits >> 23) & 0xff);
  const std::uint32_t fraction = bits & 0x7fffff;
  // Subnormals have no hidden bit and the least exponent.
  const std::uint32_t m = biased == 0 ? fraction : fraction | 0x800000;
  const int e = biased == 0 ? -149 : biased - 150;

  LeadingDigits out;
  if (m == 0) return out;
  if (e >= 0) {
    integerDigits(m, e, out);
    return out;
  }
  const int k = -e;  // bits after the binary point
  const std::uint32_t whole = k < 24 ? m >> k : 0;
  if (whole != 0) integerDigits(whole, 0, out);
  const std::uint32_t part = k < 24 ? m & ((std::uint32_t{1} << k) - 1) : m;

  if (k <= kWordPoint) {
    // One word holds the fraction, with room above it for a digit.
    std::uint64_t f = std::uint64_t{part} << (kWordPoint - k);
    while (f != 0 && wantsMore(out, places)) {
      f *= 10;
      fractionDigit(out, f >> kWordPoint);
      f &= (std::uint64_t{1} << kWordPoint) - 1;
    }
    return out;
  }
  // Smaller: the fraction part / 2^k, as a fixed-point number of `used` limbs.
  const auto used = static_cast<std::size_t>((k + 31) / 32);
  const auto wide = static_cast<std::uint64_t>(part) << (32 * used - static_cast<std::size_t>(k));
  Limbs f{};
  f[0] = static_cast<std::uint32_t>(wide);
  if (used > 1) f[1] = static_cast<std::uint32_t>(wide >> 32);
  const auto nonzero = [&] {
    return std::any_of(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(used),
                       [](std::uint32_t limb) { return limb != 0; });
  };
  while (wantsMore(out, places) && nonzero()) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < used; ++i) {
      const std::uint64_t product = std::uint64_t{f[i]} * 10 + carry;
      f[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    fractionDigit(out, carry);
  }
  return out;
}

}  // namespace kestam
