// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "protocols/protocol_table.h"

namespace kestam {

/// Fills in each row's share of recordCount in percent and its bar length
/// on a 37-column scale. Raises "Overflow" where the arithmetic would
/// divide zero by zero: with no record, or no record counted in any row;
/// the detail names `userFile`, where the counts came from, and says when
/// it was missing.
void computeShares(ProtocolTable& table, float recordCount, std::string_view userFile,
                   bool userFileMissing);

}  // namespace kestam
