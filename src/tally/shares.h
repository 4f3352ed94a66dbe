#pragma once

#include "protocols/protocol_table.h"

namespace kestam {

/// Fills in each row's share of recordCount in percent and its bar length
/// on a 37-column scale. Raises "Overflow" where the arithmetic would
/// divide zero by zero.
void computeShares(ProtocolTable& table, float recordCount);

}  // namespace kestam
