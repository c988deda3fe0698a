// gamdis_known: GAMDIS with ln x and ln Gamma(a + 1) supplied gives GAMDIS's bits and messages,
// on every branch (series, continued fraction, Taylor with a below and above 0.5) and where a sum
// fails.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "special/special.h"
#include "special/test_support.h"

namespace {

using special::testing::captured_stdout;

TEST(GamdisKnown, GivesGamdisBitsAndMessagesOnEveryBranch) {
  std::mt19937_64 gen(31);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int cases = 0;
  // The level lookups' arguments (mu 1 .. 60, a = m + 1 up to 51), then anything in range.
  for (int k = 0; k < 20000; ++k) {
    double x, a;
    if (k < 10000) {
      x = 1.0 + 59.0 * u(gen);
      a = static_cast<double>(1 + static_cast<int>(u(gen) * 51));
    } else {
      x = std::exp(-8.0 + 14.0 * u(gen));  // 3e-4 .. 1e3: x < 0.25, x <= 1.5 and above
      a = std::exp(-5.0 + 10.0 * u(gen));  // a below and above 0.5, below and above x
    }
    const double want = GAMDIS(x, a);
    const double got = special::detail::gamdis_known(x, a, std::log(x), ALOGAM(a + 1.0));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
        << "x " << x << " a " << a;
    ++cases;
  }
  EXPECT_EQ(cases, 20000);
  // Failed sums: the same message and 0.
  for (const auto& [x, a] : {std::pair{1e5, 1e5 + 1.0}, std::pair{4e5, 4e5}}) {
    double want = -1.0, got = -1.0;
    const std::string w = captured_stdout([&] { want = GAMDIS(x, a); });
    const std::string g = captured_stdout(
        [&] { got = special::detail::gamdis_known(x, a, std::log(x), ALOGAM(a + 1.0)); });
    EXPECT_EQ(g, w);
    EXPECT_FALSE(w.empty());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
