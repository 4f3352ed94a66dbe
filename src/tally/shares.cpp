// SPDX-License-Identifier: MIT
#include "tally/shares.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <string>

#include "core/run_error.h"

namespace kestam {

// Each float and double rounded to its own type as it is computed, never
// held wider: what is stored is then the same on every processor.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic wider than float (x87? build with SSE2)");

namespace {

constexpr double kChartColumns = 37.0;

/// The quotient in double precision; 0 / 0 raises "Overflow" and any other
/// number over 0 "Division by zero", raised at `where` and told to the
/// sysop as the text `why` gives, which is put together only then.
template <typename Why>
double divide(double dividend, double divisor, const Why& why, Place where) {
  if (divisor == 0.0) {
    throw RunError(dividend == 0.0 ? RunErrorKind::overflow : RunErrorKind::divisionByZero, why(),
                   where);
  }
  return dividend / divisor;
}

}  // namespace

void computeShares(ProtocolTable& table, float recordCount, std::string_view userFile,
                   bool userFileMissing) {
  const auto noUsers = [&] {
    return std::string(userFile) +
           (userFileMissing ? ": does not exist, so there is no user record" : ": no user record");
  };
  for (ProtocolEntry& row : table.rows()) {
    row.share =
        static_cast<float>(divide(static_cast<double>(row.userCount) * 100.0,
                                  static_cast<double>(recordCount), noUsers, Place::userShares));
  }

  // The first row's share is the start: a table has at least the
  // built-in rows.
  float maxShare = table.rows().front().share;
  for (const ProtocolEntry& row : table.rows()) {
    if (row.share > maxShare) maxShare = row.share;
  }
  const auto barScale = static_cast<float>(static_cast<double>(maxShare) / kChartColumns);
  // With no share above 0 the scale is 0, and every bar is 0 / 0.
  const auto noMatch = [&] { return std::string(userFile) + ": no record matches a protocol"; };

  for (ProtocolEntry& row : table.rows()) {
    // Floored from the double quotient: rounding it to float first would
    // lift 36.9999992 to 37.
    row.barLength = static_cast<float>(
        std::floor(divide(static_cast<double>(row.share), static_cast<double>(barScale), noMatch,
                          Place::barLengths)));
  }
}

}  // namespace kestam
