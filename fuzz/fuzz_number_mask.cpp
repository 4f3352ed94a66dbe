// SPDX-License-Identifier: MIT
// formatMasked on every float from 0 to 10,000 with the bulletin's two
// masks, against an exact reference in integer arithmetic.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bulletin/number_mask.h"
#include "fuzz_check.h"

using kestam::fuzz::check;

namespace {

constexpr std::uint32_t kBitsOf10000 = 0x461C4000;  // 10000.0f

/// The field of `value` with `integerPositions` digits before the point and
/// `places` after it. A float is m * 2^e exactly; value * 10^places is then
/// the fraction m * 10^places / 2^-e, whose remainder against half the
/// divisor decides the rounding half away from zero on the exact value.
std::string reference(float value, int integerPositions, int places) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const int biased = static_cast<int>(bits >> 23);
  std::uint64_t mantissa = bits & 0x7FFFFF;
  int exponent = -149;  // of the last mantissa bit, for subnormals
  if (biased != 0) {
    mantissa |= 0x800000;
    exponent = biased - 150;
  }
  unsigned __int128 scaled = mantissa;
  for (int i = 0; i < places; ++i) scaled *= 10;
  unsigned __int128 shown;  // value * 10^places, rounded
  if (exponent >= 0) {
    shown = scaled << exponent;
  } else if (-exponent >= 127) {
    shown = 0;  // scaled < 2^34 cannot reach half of 2^127
  } else {
    const unsigned __int128 divisor = static_cast<unsigned __int128>(1) << -exponent;
    shown = scaled / divisor;
    if (2 * (scaled % divisor) >= divisor) ++shown;
  }
  unsigned __int128 unit = 1;
  for (int i = 0; i < places; ++i) unit *= 10;
  auto whole = static_cast<std::uint64_t>(shown / unit);
  auto fraction = static_cast<std::uint64_t>(shown % unit);

  std::string digits = std::to_string(whole);
  std::string field;
  if (static_cast<int>(digits.size()) > integerPositions) {
    field = "%" + digits;
  } else {
    field = std::string(integerPositions - digits.size(), ' ') + digits;
  }
  if (places > 0) {
    std::string decimals = std::to_string(fraction);
    field += "." + std::string(places - decimals.size(), '0') + decimals;
  }
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, data, size < 4 ? size : 4);
  // Every bit pattern from +0 to 10,000 inclusive, nothing else.
  const float value = std::bit_cast<float>(raw % (kBitsOf10000 + 1));

  const std::string count = kestam::formatMasked("######", value);
  check(count == reference(value, 6, 0), "\"######\" field");
  const std::string share = kestam::formatMasked("####.##", value);
  check(share == reference(value, 4, 2), "\"####.##\" field");
  check(kestam::formatMasked(kestam::parseMask("####.##"), value) == share,
        "a parsed mask formats as its text");
  return 0;
}
