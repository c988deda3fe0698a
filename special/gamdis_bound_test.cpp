// Enclosures of GAMDIS(x, m + 1) over stretches of means: they hold at dense points of random
// stretches against GAMDIS itself and against a high-precision P(m + 1, x), and they are tight
// where GAMDIS's sums end early or not at all.
//
// References: P(m + 1, x) = 1 - e^-x sum_{j<=m} x^j / j! summed in long double (64-bit
// mantissa, every term positive: relative error below 1e-17 for m <= 60), itself checked
// against Boost.Math's gamma_p in 50-digit arithmetic (cpp_bin_float_50) at a sample of points.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "special/gamdis_bound.h"
#include "special/special.h"

namespace {

// P(m + 1, x) in long double from the finite Poisson sum.
long double poisson_tail(double x, int m) {
  long double t = 1.0L, s = 1.0L;
  for (int j = 1; j <= m; ++j) {
    t = t * static_cast<long double>(x) / j;
    s += t;
  }
  return 1.0L - std::exp(-static_cast<long double>(x)) * s;
}
constexpr long double kRefError = 1e-17L;  // the long double sum against the exact value

struct Stretch {
  double a, b;
  int m;
};

// Random stretches of the domain the level bounds use: sizes 0 .. 60, means 1 .. 60 (a few
// beyond 54.5), widths from 1e-7 to 0.3 relative (log-uniform).
Stretch draw(std::mt19937_64& g) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Stretch s;
  s.m = static_cast<int>(u(g) * 61.0);
  // Half the stretches near the size (where the branches switch and P climbs), half anywhere.
  const double centre = u(g) < 0.5 ? std::max(1.0, s.m + 1.0 + 6.0 * (u(g) - 0.5))
                                   : 1.0 + 59.0 * u(g);
  const double width = centre * std::exp(std::log(1e-7) + u(g) * std::log(0.3 / 1e-7));
  s.a = std::max(1.0, centre - width * u(g));
  s.b = std::min(60.0, s.a + width);
  if (!(s.b > s.a)) s.b = std::nextafter(s.a, 100.0);
  return s;
}

TEST(GamdisBound, LongDoubleReferenceAgreesWithFiftyDigitGammaP) {
  using Big = boost::multiprecision::cpp_bin_float_50;
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 300; ++k) {
    const int m = static_cast<int>(u(g) * 61.0);
    const double x = 1.0 + 59.0 * u(g);
    const Big exact = boost::math::gamma_p(Big(m + 1), Big(x));
    const long double ref = poisson_tail(x, m);
    EXPECT_LT(std::fabs(static_cast<long double>(exact) - ref), kRefError) << "m " << m << " x " << x;
  }
}

TEST(GamdisBound, PoissonTailRangeEnclosesTheExactValueTightly) {
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 20000; ++k) {
    const int m = static_cast<int>(u(g) * 61.0);
    const double x = 1.0 + 99.0 * u(g);
    special::Range r;
    ASSERT_TRUE(special::poisson_tail_range(x, m, r));
    const long double ref = poisson_tail(x, m);
    EXPECT_LE(static_cast<long double>(r.lo), ref + kRefError) << "m " << m << " x " << x;
    EXPECT_GE(static_cast<long double>(r.hi), ref - kRefError) << "m " << m << " x " << x;
    EXPECT_LT(r.hi - r.lo, 1e-13) << "m " << m << " x " << x;
  }
}

// The whole claim, at 97 points of each of 4000 stretches (both ends, their neighbours and an
// even grid): GAMDIS lies within the error bound of the reference, and in gamdis_range.
TEST(GamdisBound, HoldsAtDensePointsOfRandomStretches) {
  std::mt19937_64 g(20270102);
  int bounded = 0, points = 0;
  double worst_ratio = 0.0;  // observed error / bound, for the message
  for (int k = 0; k < 4000; ++k) {
    const Stretch s = draw(g);
    special::ErrorBound e;
    special::Range range;
    if (!special::gamdis_error_bound(s.a, s.b, s.m, e)) {
      // Declined only on the Taylor branch (size 0 at means up to 1.5).
      EXPECT_TRUE(s.m == 0 && s.a <= 1.5) << "m " << s.m << " [" << s.a << ", " << s.b << "]";
      continue;
    }
    ASSERT_TRUE(special::gamdis_range(s.a, s.b, s.m, range));
    ++bounded;
    for (int j = 0; j <= 96; ++j) {
      double x = j == 0    ? s.a
                 : j == 1  ? std::nextafter(s.a, 100.0)
                 : j == 95 ? std::nextafter(s.b, 0.0)
                 : j == 96 ? s.b
                           : s.a + (s.b - s.a) * (j - 1) / 94.0;
      x = std::clamp(x, s.a, s.b);
      const double v = GAMDIS(x, s.m + 1.0);
      const long double ref = poisson_tail(x, s.m);
      const long double err = static_cast<long double>(v) - ref;
      ASSERT_LE(-err, static_cast<long double>(e.below) + kRefError)
          << "m " << s.m << " x " << x << " [" << s.a << ", " << s.b << "]";
      ASSERT_LE(err, static_cast<long double>(e.above) + kRefError)
          << "m " << s.m << " x " << x << " [" << s.a << ", " << s.b << "]";
      ASSERT_LE(range.lo, v) << "m " << s.m << " x " << x;
      ASSERT_GE(range.hi, v) << "m " << s.m << " x " << x;
      const double bound = std::max(e.below, e.above);
      if (bound > 0.0)
        worst_ratio = std::max(worst_ratio, static_cast<double>(std::fabs(err) - kRefError) / bound);
      ++points;
    }
  }
  EXPECT_GT(bounded, 3900);
  EXPECT_LE(worst_ratio, 1.0);
  RecordProperty("points", points);
}

// The bound is worth having: rounding alone where the fraction runs to its end (sizes 0 and 1
// always, means above 1.5), and within a small factor of the error GAMDIS shows where its sums
// stop early (the largest error over a fine grid of the stretch, against the reference).
TEST(GamdisBound, IsTightWhereTheSumsEndAndWhereTheyStopEarly) {
  struct Case {
    int m;
    double a, b;
    double at_most;  // the bound's largest allowed value (absolute)
  };
  const Case cases[] = {
      {0, 1.6, 1.7, 1e-13},    {1, 2.0, 2.1, 1e-13},    {1, 4.0, 4.05, 1e-13},
      {1, 10.0, 10.5, 1e-13},  {4, 6.0, 6.01, 1e-8},    {7, 9.5, 9.52, 1e-6},
      {11, 12.5, 12.6, 3e-6},  {11, 8.0, 8.1, 3e-5},   {30, 36.0, 36.1, 3e-6},
  };
  for (const Case& c : cases) {
    special::ErrorBound e;
    ASSERT_TRUE(special::gamdis_error_bound(c.a, c.b, c.m, e)) << "m " << c.m;
    const double bound = std::max(e.below, e.above);
    EXPECT_LE(bound, c.at_most) << "m " << c.m << " [" << c.a << ", " << c.b << "]";
    long double seen = 0.0L;
    for (int j = 0; j <= 2000; ++j) {
      const double x = c.a + (c.b - c.a) * j / 2000.0;
      seen = std::max(seen, std::fabs(GAMDIS(x, c.m + 1.0) - poisson_tail(x, c.m)));
    }
    EXPECT_LE(seen, static_cast<long double>(bound) + kRefError) << "m " << c.m;
  }
}

// Against a straight line (the shape of the critical values between two columns): GAMDIS - L at
// dense points of random stretches, L drawn near P so that the difference is small.
TEST(GamdisBound, MinusLineHoldsAtDensePoints) {
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int bounded = 0;
  for (int k = 0; k < 3000; ++k) {
    const Stretch s = draw(g);
    const double la = static_cast<double>(poisson_tail(s.a, s.m)) + 1e-6 * (u(g) - 0.5);
    const double lb = static_cast<double>(poisson_tail(s.b, s.m)) + 1e-6 * (u(g) - 0.5);
    special::Range r;
    if (!special::gamdis_minus_line(s.a, s.b, s.m, la, lb, r)) continue;
    ++bounded;
    for (int j = 0; j <= 64; ++j) {
      const double x = j == 64 ? s.b : s.a + (s.b - s.a) * j / 64.0;
      // The line in long double: within 1e-18 of exact arithmetic here.
      const long double w = (static_cast<long double>(x) - s.a) / (static_cast<long double>(s.b) - s.a);
      const long double line = la + w * (static_cast<long double>(lb) - la);
      const long double d = static_cast<long double>(GAMDIS(x, s.m + 1.0)) - line;
      ASSERT_GE(d, static_cast<long double>(r.lo) - 1e-18L) << "m " << s.m << " x " << x;
      ASSERT_LE(d, static_cast<long double>(r.hi) + 1e-18L) << "m " << s.m << " x " << x;
    }
    // Narrow stretches keep the range narrow (the curvature term is second order).
    if (s.b - s.a < 1e-3 && s.m <= 3 && s.a > 1.5) {
      EXPECT_LT(r.hi - r.lo, 1e-6 + std::fabs(la - lb)) << "m " << s.m << " [" << s.a << ", " << s.b << "]";
    }
  }
  EXPECT_GT(bounded, 2900);
}

TEST(GamdisBound, DeclinesTheTaylorBranchAndArgumentsOutsideTheDomain) {
  special::ErrorBound e;
  special::Range r;
  EXPECT_FALSE(special::gamdis_error_bound(1.0, 1.2, 0, e));  // size 0 at 1.5 and below
  EXPECT_FALSE(special::gamdis_error_bound(1.4, 1.6, 0, e));  // across 1.5
  EXPECT_TRUE(special::gamdis_error_bound(1.5000001, 1.6, 0, e));
  EXPECT_FALSE(special::gamdis_error_bound(0.5, 2.0, 3, e));  // below 1
  EXPECT_FALSE(special::gamdis_error_bound(2.0, 1.0, 3, e));  // b < a
  EXPECT_FALSE(special::gamdis_error_bound(2.0, 3.0, -1, e));
  EXPECT_FALSE(special::gamdis_error_bound(2.0, 3.0, 171, e));
  EXPECT_FALSE(special::gamdis_range(600.0, 800.0, 5, r));
  EXPECT_FALSE(special::poisson_tail_range(0.5, 3, r));
}

}  // namespace
