// SPDX-License-Identifier: MIT
// whyInPlace, the one decision between a new file renamed over the old
// bulletin and the old file written over: a row for each reason, and one
// for the replace.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "case_name.h"
#include "platform/replace_file.h"

namespace kestam {
namespace {

struct DecisionCase {
  const char* what;
  ReplaceFacts facts;
  std::optional<InPlace> expected;
};

void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.what; }

// Each row that writes in place has its own fact against the replace and
// every fact below it against the replace too, so that a reason weighed
// out of order, or not at all, gives another answer.
const DecisionCase kCases[] = {
    {"a file that nothing keeps in place", ReplaceFacts{}, std::nullopt},
    {"a character device", {true, 2, false, true, false, false}, InPlace::characterDevice},
    {"several links", {false, 2, false, true, false, false}, InPlace::severalLinks},
    {"a closed directory", {false, 1, false, true, false, false}, InPlace::closedDirectory},
    {"an append-only directory",
     {false, 1, true, true, false, false},
     InPlace::appendOnlyDirectory},
    {"another owner", {false, 1, true, false, false, false}, InPlace::foreignOwner},
    {"an attribute not ours to give",
     {false, 1, true, false, true, false},
     InPlace::foreignAttribute},
};

class ReplaceDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(ReplaceDecision, GivesTheFirstReasonThatHolds) {
  EXPECT_EQ(whyInPlace(GetParam().facts), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Facts, ReplaceDecision, ::testing::ValuesIn(kCases),
                         testing::caseName<DecisionCase>);

}  // namespace
}  // namespace kestam
