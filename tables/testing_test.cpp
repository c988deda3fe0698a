// The fixture writers of tables_testing: their closed forms, and that the lookups read the seven
// simple tables back as those closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tables/tables.h"
#include "tables/test_support.h"
#include "tables/testing.h"

namespace {

namespace tt = tables::testing;

// P(F_0 < g | n) for n uniform points on [0, 1] (largest of the n + 1 gaps below g):
// sum_{k=0..n+1} (-1)^k C(n+1, k) max(0, 1 - k g)^n.
double largest_gap_given_n(int n, double g) {
  double s = 0.0, binom = 1.0;
  for (int k = 0; k <= n + 1; ++k) {
    const double base = 1.0 - k * g;
    if (base > 0.0) s += (k % 2 == 0 ? 1.0 : -1.0) * binom * std::pow(base, n);
    binom = binom * (n + 1 - k) / (k + 1);
  }
  return s;
}

TEST(TablesTesting, LargestGapLevelAgreesWithThePoissonMixtureOfTheFixedCountLaw) {
  // C_0(x, mu) = sum_n Poisson(n; mu) P(F_0 < x/mu | n), with n = 0 contributing 0 (F_0 = 1).
  // The mixture is summed to n = 60, where the Poisson weights at mu <= 10 are below 1e-20; the
  // fixed-count sums alternate with terms up to about 2^(n+1), which leaves about 1e-16 * 2^15
  // of rounding at the n that matter for these x/mu (g >= 0.1 keeps at most 11 terms), so 1e-9.
  for (double mu : {1.0, 3.0, 10.0}) {
    for (double r : {0.1, 0.3, 0.5, 0.8, 1.0}) {
      const double x = r * mu;
      double mix = 0.0, w = std::exp(-mu);
      for (int n = 1; n <= 60; ++n) {
        w *= mu / n;
        mix += w * largest_gap_given_n(n, x / mu);
      }
      SCOPED_TRACE(::testing::Message() << "mu " << mu << " x " << x);
      EXPECT_NEAR(tt::largest_gap_level(x, mu), mix, 1e-9);
    }
  }
  EXPECT_NEAR(tt::largest_gap_level(2.0, 2.0), 1.0 - std::exp(-2.0), 1e-15);
}

TEST(TablesTesting, PoissonTailAndNormalQuantileInvertTheirDefinitions) {
  EXPECT_NEAR(tt::poisson_tail(0, 2.0), 1.0 - std::exp(-2.0), 1e-15);
  EXPECT_NEAR(tt::poisson_tail(2, 3.0), 1.0 - std::exp(-3.0) * (1.0 + 3.0 + 4.5), 1e-15);
  for (double p : {1e-6, 0.02, 0.5, 0.9, 0.999999}) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(tt::normal_cdf(tt::normal_quantile(p)), p, 4e-16 + 1e-14 * p);
  }
}

class SimpleTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::reset_all();
    tt::write_all_simple_tables(dir_.path(), 0.95);
  }
  void TearDown() override { tt::reset_all(); }
  tt::ScopedTableDir dir_;
};

TEST_F(SimpleTablesTest, LookupsReproduceTheClosedFormsTheTablesWereWrittenFrom) {
  // Interval levels: m = 0 against the exact largest-gap law. 3e-3 is the accuracy the project
  // asks of the real tables through the lookups for C in [0.05, 0.995].
  double worst = 0.0;
  for (double mu : {1.2, 2.5, 6.0, 11.9, 20.0, 40.0}) {
    for (double r : {0.2, 0.4, 0.6, 0.8, 0.95}) {
      const double x = r * mu;
      const double exact = tt::largest_gap_level(x, mu);
      if (exact < 0.05 || exact > 0.995) continue;
      std::int64_t icode = -1;
      const double c = ConfLevNew(0, x, mu, icode);
      EXPECT_EQ(icode, 0);
      worst = std::max(worst, std::fabs(c - exact));
    }
  }
  EXPECT_LE(worst, 3e-3) << "largest |ConfLevNew - C_0|";
  // m >= 1: proportional law P(N > m) x / mu. The parabolas are exact on it; what remains is the
  // straight line in ln(mean) through the lists x_j = level mean / P(N > m) of the two bracketing
  // means, whose relative error is about (step in ln mean)^2 / 8 (the second derivative of
  // e^u / P in u is close to the function itself): 3.1e-4 on the finer grid (step 0.05), 1.25e-3
  // on the coarse one (0.1). Twice that is allowed.
  for (std::int64_t m : {1, 3, 5, 8}) {
    for (double mu : {10.0, 15.0}) {
      const double step = mu <= 12.0 && m <= 5 ? 0.05 : 0.1;
      const double x = 0.4 * mu;
      const double exact = tt::proportional_level(static_cast<int>(m), x, mu);
      std::int64_t icode = -1;
      EXPECT_NEAR(ConfLevNew(m, x, mu, icode), exact, 2.0 * step * step / 8.0 * exact)
          << "m " << m << " mu " << mu;
    }
  }
  // Large-mean level Phi(-y), at the columns f = 0.5 and 1 (no interpolation across fractions):
  // linear interpolation over dy = 0.01 of a function with |second derivative| <= 0.25 errs by at
  // most 0.01^2 / 8 * 0.25 * (1 - 0.3 ln f)^2 < 1e-5, plus the 6-decimal rounding.
  for (double f : {0.5, 1.0}) {
    for (double y : {-2.0, -0.5, 0.0, 1.0, 2.5}) {
      std::int64_t istat = -1;
      EXPECT_NEAR(Cinf(y, f, istat), tt::normal_cdf(-y), 2e-5) << "y " << y << " f " << f;
    }
  }
  // Its inverse: y = -Phi^-1(cl), stored with five decimals as single-precision values.
  for (double cl : {0.8, 0.9, 0.95, 0.99, 0.9995}) {
    std::int64_t istat = -1;
    EXPECT_NEAR(y_vs_CLf(cl, 0.5, istat), -tt::normal_quantile(cl), 1e-4) << "cl " << cl;
  }
  // The constant critical value on every road.
  for (double mu : {4.0, 30.0, 300.0, 1e5}) EXPECT_NEAR(CMaxinf(0.9, 3, mu), 0.95, 1e-15);
}

}  // namespace
