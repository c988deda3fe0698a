// Properties of the field conversions over random fields: the fast conversion of plain numbers
// agrees bit for bit with the general one, and no field, however malformed, makes a conversion
// read outside its characters (run under AddressSanitizer to see that) or misbehave.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "records/detail.h"

namespace {

using records::detail::FieldStatus;

// A field of exactly len characters in its own heap block, so that reading past it is caught.
std::unique_ptr<char[]> exact_copy(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + (s.empty() ? 1 : 0));
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

TEST(FieldConversion, FastAndGeneralAgreeOnPlainNumbers) {
  std::mt19937_64 rng(2718);
  const char alphabet[] = "0123456789        .-+";
  int fast_taken = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::size_t len = 1 + rng() % 24;
    std::string f;
    for (std::size_t k = 0; k < len; ++k) f += alphabet[rng() % (sizeof alphabet - 1)];
    const int d = static_cast<int>(rng() % 8);
    auto p = exact_copy(f);
    double fast = -1, general = -2;
    float fast32 = -1, general32 = -2;
    if (records::detail::fast_real_field(p.get(), len, d, fast)) {
      ++fast_taken;
      ASSERT_EQ(records::detail::read_real_field(p.get(), len, d, general), FieldStatus::ok) << "[" << f << "]";
      ASSERT_EQ(std::memcmp(&fast, &general, sizeof fast), 0) << "[" << f << "] d=" << d;
    }
    if (records::detail::fast_real_field(p.get(), len, d, fast32)) {
      ASSERT_EQ(records::detail::read_real_field(p.get(), len, d, general32), FieldStatus::ok) << "[" << f << "]";
      ASSERT_EQ(std::memcmp(&fast32, &general32, sizeof fast32), 0) << "[" << f << "] d=" << d;
    }
  }
  EXPECT_GT(fast_taken, 10000);  // the plain-number path was really exercised
}

TEST(FieldConversion, AnyFieldGivesAStatusWithoutStrayReads) {
  std::mt19937_64 rng(161803);
  const char alphabet[] = "0123456789 .,-+eEdDx*/\t\r";
  int counts[3] = {};
  for (int i = 0; i < 200000; ++i) {
    const std::size_t len = rng() % 30;
    std::string f;
    for (std::size_t k = 0; k < len; ++k) f += alphabet[rng() % (sizeof alphabet - 1)];
    auto p = exact_copy(f);
    const int w = static_cast<int>(len + rng() % 3);
    double x = 0;
    float y = 0;
    std::int64_t k = 0;
    const FieldStatus s1 = records::detail::read_real_field(p.get(), len, static_cast<int>(rng() % 6), x);
    records::detail::read_real_field(p.get(), len, 3, y);
    records::detail::read_int_field(p.get(), len, w, (i & 1) != 0, k);
    records::detail::read_list_value(p.get(), len, x);
    ++counts[static_cast<int>(s1)];
  }
  // Every outcome occurs among random fields.
  EXPECT_GT(counts[static_cast<int>(FieldStatus::ok)], 0);
  EXPECT_GT(counts[static_cast<int>(FieldStatus::bad)], 0);
}

}  // namespace
