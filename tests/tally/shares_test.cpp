// SPDX-License-Identifier: MIT
// Shares and bar lengths, to the last bit of every stored float.
#include "tally/shares.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "core/run_error.h"
#include "run_errors.h"

namespace kestam {
namespace {

ProtocolTable tableWithCounts(const std::vector<float>& counts) {
  ProtocolTable table;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    table.append(static_cast<int>('A' + i),
                 " Row " + std::string(1, static_cast<char>('A' + i)) + "      ");
    table.rows()[i].userCount = counts[i];
  }
  return table;
}

/// The bits of a float, so that 16.666666 and its neighbours, or 0 and -0,
/// read apart in a failure.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

struct ShareCase {
  const char* what;
  float recordCount;
  std::vector<float> counts;
  std::vector<float> shares;  // as exact decimals of the floats expected
  std::vector<float> bars;
};

void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.what; }

class Shares : public ::testing::TestWithParam<ShareCase> {};

TEST_P(Shares, AreExactAndScaleTheLargestTo36Or37) {
  const ShareCase& c = GetParam();
  ProtocolTable table = tableWithCounts(c.counts);
  computeShares(table, c.recordCount, "USERS.DAT", false);
  for (std::size_t i = 1; i <= table.size(); ++i) {
    const ProtocolEntry& row = table.rows()[i - 1];
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(bits(row.share), bits(c.shares[i - 1])) << row.share;
    EXPECT_EQ(bits(row.barLength), bits(c.bars[i - 1])) << row.barLength;
    // Nothing but the share and the bar changes.
    EXPECT_EQ(bits(row.userCount), bits(c.counts[i - 1]));
    EXPECT_EQ(row.keyCode, static_cast<int>('A' + i - 1));
    EXPECT_EQ(row.displayName.size(), 12u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Shares,
    ::testing::Values(
        // maxShare 40: barScale 1.08108103275299072265625 lies below 40/37.
        ShareCase{"200 records",
                  200,
                  {0, 10, 50, 80, 20, 0, 40},
                  {0, 5, 25, 40, 10, 0, 20},
                  {0, 4, 23, 37, 9, 0, 18}},
        ShareCase{"200 records, rows in another order",
                  200,
                  {40, 0, 20, 80, 50, 10, 0},
                  {20, 0, 10, 40, 25, 5, 0},
                  {18, 0, 9, 37, 23, 4, 0}},
        // maxShare 50: barScale 1.35135138034820556640625 lies above 50/37,
        // so 50 / barScale is 36.9999992 and floors to 36.
        ShareCase{"6 records",
                  6,
                  {3, 1, 0, 0, 0, 2, 0},
                  {50, 16.6666660308837890625f, 0, 0, 0, 33.333332061767578125f, 0},
                  {36, 12, 0, 0, 0, 24, 0}},
        ShareCase{"a single record",
                  1,
                  {1, 0, 0, 0, 0, 0, 0},
                  {100, 0, 0, 0, 0, 0, 0},
                  {36, 0, 0, 0, 0, 0, 0}},
        ShareCase{"three records",
                  3,
                  {0, 2, 1, 0, 0, 0, 0},
                  {0, 66.66666412353515625f, 33.333332061767578125f, 0, 0, 0, 0},
                  {0, 37, 18, 0, 0, 0, 0}},
        ShareCase{"equal largest shares at 37", 10, {4, 0, 4, 2}, {40, 0, 40, 20}, {37, 0, 37, 18}},
        ShareCase{"equal largest shares at 36", 2, {1, 1, 0}, {50, 50, 0}, {36, 36, 0}}),
    testing::caseName<ShareCase>);

struct RefusedCase {
  const char* what;
  float recordCount;
  std::vector<float> counts;
  RunErrorKind raised;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.what; }

class SharesRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SharesRefused, StopTheRun) {
  const RefusedCase& c = GetParam();
  ProtocolTable table = tableWithCounts(c.counts);
  const auto error =
      testing::raisedBy([&] { computeShares(table, c.recordCount, "USERS.DAT", false); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), c.raised);
  // No records stop the shares; records that match no row, the bars.
  EXPECT_EQ(error->place(), c.recordCount == 0 ? Place::userShares : Place::barLengths);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharesRefused,
    ::testing::Values(
        // 0 / 0 at the first share.
        RefusedCase{"no records", 0, {0, 0, 0, 0, 0, 0, 0}, RunErrorKind::overflow},
        // Every share, maxShare and barScale 0: 0 / 0 at the first bar.
        RefusedCase{"no record matches a row", 5, {0, 0, 0, 0, 0, 0, 0}, RunErrorKind::overflow},
        RefusedCase{"a single row and no match", 1, {0}, RunErrorKind::overflow},
        // Outside what the scan can hand over, but worded as the run words it.
        RefusedCase{"users but no records", 0, {1, 0}, RunErrorKind::divisionByZero}),
    testing::caseName<RefusedCase>);

}  // namespace
}  // namespace kestam
