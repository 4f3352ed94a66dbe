// SPDX-License-Identifier: MIT
// The leading digits of floats against the standard library's exact
// scientific form, over a spread of every exponent and the edges between.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "bulletin/float_digits.h"

namespace kestam {
namespace {

// What the standard library gives: 112 significant digits hold every
// float's exact value, so nothing in them is rounded.
LeadingDigits fromTheLibrary(float value) {
  char text[128];
  const auto end =
      std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific, 111)
          .ptr;
  const std::string_view scientific(text, static_cast<std::size_t>(end - text));
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  digits += scientific.substr(2, e - 2);
  LeadingDigits out;
  if (digits.find_first_not_of('0') == std::string::npos) return out;
  int power = 0;
  std::string_view exponent = scientific.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), power);
  out.exponent = power + 1;
  // Cut to the field's digits; zeros at the end of a value shorter than
  // that are not digits of it.
  digits.resize(kSignificantDigits);
  std::size_t count = digits.find_last_not_of('0') + 1;
  for (std::size_t i = 0; i < count; ++i) out.digits[i] = digits[i];
  out.count = count;
  return out;
}

std::string shown(const LeadingDigits& d) {
  return "0." + std::string(d.digits.data(), d.count) + "e" + std::to_string(d.exponent);
}

// Zeros the generator may leave at the end are not part of the value.
LeadingDigits trimmed(LeadingDigits d) {
  while (d.count > 0 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

TEST(LeadingDigits, AreTheExactValueCut) {
  std::uint64_t checked = 0;
  const auto check = [&](std::uint32_t bits) {
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) return;
    ++checked;
    const std::string got = shown(trimmed(leadingDigits(value)));
    const std::string want = shown(fromTheLibrary(value));
    if (got != want) ADD_FAILURE() << std::hex << bits << ": " << got << " against " << want;
  };
  // A prime stride meets every exponent, with both signs, many times.
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 65521)
    check(static_cast<std::uint32_t>(bits));
  // Each exponent's first, second and last mantissa, subnormals and the
  // largest float among them; and the counts and shares a bulletin shows.
  for (std::uint32_t exponent = 0; exponent < 255; ++exponent)
    for (const std::uint32_t mantissa : {0u, 1u, 0x400000u, 0x7fffffu})
      check(exponent << 23 | mantissa);
  for (int count = 0; count <= 5000; ++count) {
    check(std::bit_cast<std::uint32_t>(static_cast<float>(count)));
    check(std::bit_cast<std::uint32_t>(static_cast<float>(count) / 300.0f * 100.0f));
  }
  EXPECT_GT(checked, 70000u);
}

}  // namespace
}  // namespace kestam
