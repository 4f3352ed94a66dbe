// SPDX-License-Identifier: MIT
// Number fields through "#" masks, from the exact value each float holds.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "bulletin/number_mask.h"
#include "case_name.h"
#include "core/run_error.h"

namespace kestam {
namespace {

// Checks masked number formatting and mask parsing against tables of known results. Each row
// carries one float in two spellings, bits and exact decimal text, with the field expected for it,
// and a single parameterized test runs over three tables of such rows. That test first makes sure
// the two spellings agree, then formats the value both from the mask text and from a mask parsed
// beforehand. Separate tests cover infinities and NaNs, the numbers a parsed mask holds, and the
// mask texts that must be refused.
struct FieldCase {
  const char* mask;
  // Kept as bits so that a row names one float exactly: -0 is 0x80000000 and the smallest
  // subnormal is 0x00000001.
  std::uint32_t bits;  // the float formatted
  const char* exact;   // its exact decimal value, which parses back to it
  // Blanks on the left fill the field to the mask's width. A value too wide keeps all its integer
  // digits behind a "%": 1000000 through six positions gives "%1000000", eight characters.
  const char* field;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FieldCase; without it a failing row would be printed as raw bytes.
void PrintTo(const FieldCase& c, std::ostream* out) {
  *out << '"' << c.mask << "\" " << c.exact << " -> \"" << c.field << '"';
}

class MaskedField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(MaskedField, IsTheExactValueRoundedHalfAwayFromZero) {
  const FieldCase& c = GetParam();
  const float value = std::bit_cast<float>(c.bits);
  // Bits are compared because -0 and 0 are equal as floats. The assertion ends the row here, so a
  // mistyped table entry is not taken for a formatting error.
  ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(c.exact, nullptr)), c.bits)
      << "the table's two spellings of the value disagree";
  EXPECT_EQ(formatMasked(c.mask, value), c.field);
  // The overload taking a parsed mask must give the same field as the one taking text; both are
  // expectations, so one run reports either or both.
  EXPECT_EQ(formatMasked(parseMask(c.mask), value), c.field);
}

// The exact value decides the rounding, not the short decimal one might read it as.
// 9.99499988555908203125 lies below 9.995 and stays 9.99, while 99.99500274658203125 lies above
// 99.995 and carries through to 100.00. A true tie such as 0.125 goes up to 0.13.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, MaskedField,
    ::testing::Values(
        FieldCase{"######", 0x00000000u, "0", "     0"},
        FieldCase{"######", 0x40e00000u, "7", "     7"},
        FieldCase{"######", 0x449a4000u, "1234", "  1234"},
        FieldCase{"######", 0x497423f0u, "999999", "999999"},
        FieldCase{"######", 0x49742400u, "1000000", "%1000000"},
        FieldCase{"######", 0x3ecccccdu, "0.4000000059604644775390625", "     0"},
        FieldCase{"######", 0x3f000000u, "0.5", "     1"},
        FieldCase{"######", 0x40200000u, "2.5", "     3"},
        FieldCase{"####.##", 0x00000000u, "0", "   0.00"},
        FieldCase{"####.##", 0x3f000000u, "0.5", "   0.50"},
        FieldCase{"####.##", 0x40a00000u, "5", "   5.00"},
        FieldCase{"####.##", 0x42340000u, "45", "  45.00"},
        FieldCase{"####.##", 0x42c80000u, "100", " 100.00"},
        FieldCase{"####.##", 0x42055555u, "33.333332061767578125", "  33.33"},
        FieldCase{"####.##", 0x42855555u, "66.66666412353515625", "  66.67"},
        FieldCase{"####.##", 0x41855555u, "16.6666660308837890625", "  16.67"},
        FieldCase{"####.##", 0x41649249u, "14.28571414947509765625", "  14.29"},
        FieldCase{"####.##", 0x3e000000u, "0.125", "   0.13"},
        FieldCase{"####.##", 0x41420000u, "12.125", "  12.13"},
        FieldCase{"####.##", 0x3ec00000u, "0.375", "   0.38"},
        FieldCase{"####.##", 0x3ba3d70au, "0.004999999888241291046142578125", "   0.00"},
        FieldCase{"####.##", 0x3c75c28fu, "0.014999999664723873138427734375", "   0.01"},
        FieldCase{"####.##", 0x3ccccccdu, "0.02500000037252902984619140625", "   0.03"},
        FieldCase{"####.##", 0x411feb85u, "9.99499988555908203125", "   9.99"},
        FieldCase{"####.##", 0x42c7fd71u, "99.99500274658203125", " 100.00"},
        FieldCase{"####.##", 0x39d1b717u, "0.00039999998989515006542205810546875", "   0.00"},
        FieldCase{"####.##", 0x461c3ffcu, "9999.99609375", "%10000.00"},
        // The largest count a user file can give.
        FieldCase{"######", 0x49fffff8u, "2097151", "%2097151"}));

// Values the bulletin never shows, as this formatter treats them.
INSTANTIATE_TEST_SUITE_P(
    OtherValues, MaskedField,
    ::testing::Values(
        // A sign takes an integer position; rounding is away from zero.
        FieldCase{"######", 0xc0a00000u, "-5", "    -5"},
        FieldCase{"####.##", 0xc1420000u, "-12.125", " -12.13"},
        FieldCase{"######", 0xc97423f0u, "-999999", "%-999999"},
        // What rounds to zero has no sign.
        FieldCase{"####.##", 0xbb83126fu, "-0.0040000001899898052215576171875", "   0.00"},
        FieldCase{"####.##", 0x80000000u, "-0", "   0.00"},
        FieldCase{"####.##", 0x00000001u,
                  "1.40129846432481707092372958328991613128026194187651577175706828388979108268586"
                  "060148663818836212158203125e-45",
                  "   0.00"},
        // Sixteen significant digits at most; the places past them read 0.
        FieldCase{"#.######################", 0x3f800001u, "1.00000011920928955078125",
                  "1.0000001192092890000000"},
        // No "#" before the point still shows the "0" there.
        FieldCase{".##", 0x3f000000u, "0.5", "0.50"},
        // The longest field there is, 64 bytes: the largest float, negative,
        // with the most places a mask can have.
        FieldCase{"#.######################", 0xff7fffffu,
                  "-340282346638528859811704183484516925440",
                  "%-340282346638528800000000000000000000000.0000000000000000000000"}));

// A 0 just before the last significant digit is no trailing zero: the
// strip that drops those must stop at the last digit.
std::string zeroBeforeTheLastDigitName(const ::testing::TestParamInfo<FieldCase>& info) {
  // A string_view makes the comparisons below look at the characters; on the plain pointers they
  // would compare addresses.
  const std::string_view mask = info.param.mask;
  // The same value appears under both masks, 105 for one, and GoogleTest needs distinct names
  // within a suite, so the mask gives the prefix.
  const char* kind = mask == "######" ? "Count_" : mask == "####.##" ? "Share_" : "Mask_";
  return kind + testing::testNameOf(info.param.exact);
}

// In 100.0500030517578125 the zeros between the 1 and the 5 must survive to give 100.05 with two
// places, yet the same float gives 100 with none.
INSTANTIATE_TEST_SUITE_P(
    ZeroBeforeTheLastDigit, MaskedField,
    ::testing::Values(FieldCase{"######", 0x42d20000u, "105", "   105"},
                      FieldCase{"######", 0x447b4000u, "1005", "  1005"},
                      FieldCase{"######", 0x41280000u, "10.5", "    11"},
                      FieldCase{"######", 0x42c90000u, "100.5", "   101"},
                      FieldCase{"######", 0x42c8199au, "100.0500030517578125", "   100"},
                      FieldCase{"######", 0x3dd70a3du, "0.104999996721744537353515625", "     0"},
                      FieldCase{"####.##", 0x42d20000u, "105", " 105.00"},
                      FieldCase{"####.##", 0x447b4000u, "1005", "1005.00"},
                      FieldCase{"####.##", 0x41280000u, "10.5", "  10.50"},
                      FieldCase{"####.##", 0x42c90000u, "100.5", " 100.50"},
                      FieldCase{"####.##", 0x42c8199au, "100.0500030517578125", " 100.05"},
                      FieldCase{"####.##", 0x3dd70a3du, "0.104999996721744537353515625",
                                "   0.10"}),
    zeroBeforeTheLastDigitName);

TEST(MaskedNonFinite, IsAnOverflow) {
  // Positive and negative infinity, then two NaNs, the second with its sign and all its mantissa
  // bits set.
  for (const std::uint32_t bits : {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffffffffu}) {
    SCOPED_TRACE(bits);
    try {
      formatMasked("####.##", std::bit_cast<float>(bits));
      // Reached only when nothing was thrown; it records the failure and lets the loop go on to
      // the next value.
      ADD_FAILURE() << "formatted";
    } catch (const RunError& error) {
      EXPECT_EQ(error.kind(), RunErrorKind::overflow);
    }
  }
}

TEST(MaskText, GivesItsPositionsPointAndWidth) {
  // The point takes a column of its own: "####.##" is 4 + 1 + 2 = 7 wide. With no "#" before the
  // point one integer position is still counted, so ".##" is 1 + 1 + 2 = 4 wide, one more than its
  // text.
  const struct {
    const char* text;
    int integerPositions;
    bool hasPoint;
    int decimalPlaces;
    int fieldWidth;
  } cases[] = {
      {"######", 6, false, 0, 6},
      {"####.##", 4, true, 2, 7},
      {"########################", 24, false, 0, 24},
      {"####################.###", 20, true, 3, 24},
      {".##", 1, true, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const NumberMask mask = parseMask(c.text);
    EXPECT_EQ(mask.integerPositions, c.integerPositions);
    EXPECT_EQ(mask.hasPoint, c.hasPoint);
    EXPECT_EQ(mask.decimalPlaces, c.decimalPlaces);
    EXPECT_EQ(mask.fieldWidth, c.fieldWidth);
  }
}

TEST(MaskText, OutsideTheMaskRulesIsAnIllegalFunctionCall) {
  // The first three texts are wider than 24 columns, the widest the test above accepts: 21
  // positions, the point and 3 places make 25. A lone point is refused although ".##" is accepted,
  // since at least one "#" is needed.
  for (const char* text :
       {"#########################", "#####################.###", "########################.#",
        // No position at all, a second point, another character.
        "", ".", "##.#.#", "##,###", "# #"}) {
    SCOPED_TRACE(text);
    try {
      parseMask(text);
      ADD_FAILURE() << "accepted";
    } catch (const RunError& error) {
      // The kind is checked as well as the type, so a mask refused with some other run error still
      // fails.
      EXPECT_EQ(error.kind(), RunErrorKind::illegalFunctionCall);
    }
  }
}

}  // namespace
}  // namespace kestam
