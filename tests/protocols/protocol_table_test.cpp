// SPDX-License-Identifier: MIT
#include "protocols/protocol_table.h"

#include <gtest/gtest.h>

#include <string>

#include "core/run_error.h"

namespace kestam {
namespace {

// Checks the protocol table by itself, without a menu file: first the seven built-in rows and
// their zeroed figures, then append up to the limit of ten rows, then the arguments append
// refuses. Refusals are raised as RunError and must leave the row count as it was.
TEST(ProtocolTable, BuiltInRowsInOrder) {
  const struct {
    int keyCode;
    const char* name;  // blanks counted: 1 before, the rest after
  } rows[] = {
      {0, " No Default "},  {65, " Ascii      "}, {88, " Xmodem     "}, {75, " Xmodem-1K  "},
      {89, " Ymodem     "}, {71, " Ymodem-G   "}, {90, " Zmodem     "},
  };
  ProtocolTable table;
  EXPECT_EQ(table.size(), 0u);
  addBuiltInProtocols(table);
  ASSERT_EQ(table.size(), 7u);
  for (std::size_t k = 1; k <= 7; ++k) {
    SCOPED_TRACE(k);
    const ProtocolEntry& row = table.rows()[k - 1];
    EXPECT_EQ(row.keyCode, rows[k - 1].keyCode);
    EXPECT_EQ(row.displayName, rows[k - 1].name);
    EXPECT_EQ(row.displayName.size(), 12u);
    EXPECT_EQ(row.userCount, 0.0f);
    EXPECT_EQ(row.share, 0.0f);
    EXPECT_EQ(row.barLength, 0.0f);
  }
}

TEST(ProtocolTable, AppendFillsToTenRowsAndRefusesMore) {
  ProtocolTable table;
  addBuiltInProtocols(table);
  // 'x' is 120 and the built-in Xmodem key 'X' is 88, so case keeps them apart.
  table.append('x', " Lower x    ");
  table.append(88, " Xmodem too ");  // a key code may repeat: a row of its own
  // 255 is the highest key code taken; with it the table holds 7 + 3 rows.
  table.append(255, " Last       ");
  ASSERT_EQ(table.size(), 10u);
  EXPECT_EQ(table.rows()[2].keyCode, 88);
  EXPECT_EQ(table.rows()[7].keyCode, 120);
  EXPECT_EQ(table.rows()[8].keyCode, 88);
  EXPECT_EQ(table.rows()[8].displayName, " Xmodem too ");
  EXPECT_EQ(table.rows()[9].displayName, " Last       ");
  EXPECT_EQ(table.rows()[9].userCount, 0.0f);

  try {
    table.append('Q', " Eleventh   ");
    FAIL() << "an eleventh row was taken";
  } catch (const RunError& error) {
    EXPECT_EQ(error.message(), "Illegal function call");
  }
  // The refused row must not have been stored before the error was raised.
  EXPECT_EQ(table.size(), 10u);
}

TEST(ProtocolTable, AppendRefusesRowsOutsideItsContract) {
  ProtocolTable table;
  EXPECT_THROW(table.append(256, " Too high   "), RunError);
  EXPECT_THROW(table.append(-1, " Negative   "), RunError);
  // Names must be 12 characters exactly: this one has 6, the next 13.
  EXPECT_THROW(table.append('A', " Short"), RunError);
  EXPECT_THROW(table.append('A', " Thirteen    "), RunError);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace kestam
