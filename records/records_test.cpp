/*
 * Formats five mixed values and checks the resulting single record.
 */
#include <gtest/gtest.h>
#include "records.h"
TEST(Records, Smoke) {
  records::Format f("(D12.3,F7.3,2I4,F8.3)");
  auto r = records::format_records(f, {123.456, 10.0, 0, 3, 4.5});
  ASSERT_EQ(r.size(), 1u);
  // Widths 12+7+4+4+8 give 35 characters, each field right-justified.
  EXPECT_EQ(r[0], "   0.123D+03 10.000   0   3   4.500");
}
