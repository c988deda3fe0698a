// Tests of DFREQ and DGAUSN. Reference values: Boost.Math in long double (64-bit significand,
// independent of the code under test), and the closed values quoted with each case.
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "special/coefficients.h"
#include "special/special.h"
#include "special/test_support.h"

namespace {

using long_double = long double;
using special::testing::captured_stdout;
using special::testing::Worst;

constexpr double eps = DBL_EPSILON;

long_double reference_phi(double x) {
  return 0.5L * boost::math::erfc(-static_cast<long_double>(x) / std::sqrt(2.0L));
}

// The quantile from the nearer tail: 1 - p is exact in double for p >= 1/2.
long_double reference_quantile(double p) {
  if (p > 0.5) {
    return std::sqrt(2.0L) * boost::math::erfc_inv(2.0L * static_cast<long_double>(1.0 - p));
  }
  return -std::sqrt(2.0L) * boost::math::erfc_inv(2.0L * static_cast<long_double>(p));
}

// ---- constants ----

TEST(NormalConstants, WrittenRootsAreTheDoublesTheyName) {
  // 1/sqrt(2) is kept as written to 16 digits, one unit in the last place below the nearest
  // double. sqrt(2 pi) as written is the double nearest to the true root (which lies above the
  // midpoint between 2.5066282746310002, the root of the double 2 pi, and its upper neighbour).
  const long_double pi_l = 3.14159265358979323846264338327950288L;
  EXPECT_EQ(special::detail::inv_sqrt2, std::nextafter(std::sqrt(0.5), 0.0));
  EXPECT_EQ(special::detail::sqrt_2pi, static_cast<double>(std::sqrt(2.0L * pi_l)));
  EXPECT_EQ(special::detail::sqrt_2pi, std::nextafter(std::sqrt(2.0 * 3.141592653589793), 4.0));
  EXPECT_EQ(special::detail::inv_sqrt_pi, static_cast<double>(1.0L / std::sqrt(pi_l)));
  EXPECT_EQ(special::detail::one_third, 1.0 / 3.0);
}

// ---- DFREQ ----

TEST(Dfreq, MeetsItsQuotedValues) {
  struct Case {
    double x;
    double expected;
    double tolerance;
    const char* source;
  };
  const Case cases[] = {
      {0.0, 0.5, 0.0, "Phi(0) = 1/2 exactly"},
      {-0.0, 0.5, 0.0, "Phi(-0) = 1/2 exactly"},
      {1.0, 0.8413447460685429, 1e-15, "Phi(1), quoted to 16 digits"},
      {-40.0, 0.0, 0.0, "underflows below about -38.5"},
      {40.0, 1.0, 0.0, "rounds to 1"},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(DFREQ(c.x), c.expected, c.tolerance) << "x = " << c.x << " (" << c.source << ")";
  }
}

TEST(Dfreq, OfXPlusOfMinusXIsOneWithinRounding) {
  // Phi(x) = (1 + h)/2 and Phi(-x) = hc/2 with h = 1 - hc: three roundings near 1.
  Worst worst;
  for (int i = 0; i <= 40000; ++i) {
    const double x = i * 0.001;
    worst.note(std::fabs(DFREQ(x) + DFREQ(-x) - 1.0), 2.0 * eps, x);
  }
  EXPECT_LE(worst.ratio, 1.0) << "worst |sum - 1| = " << worst.error << " at x = " << worst.x;
}

TEST(Dfreq, BranchFormulasAgreeWhereTheySwitch) {
  // The erf branch gives way at v = 0.5 and the first erfc branch at v = 4, v = |x| c with c the
  // written 1/sqrt(2). Take the last double below each switch and the first at or above it.
  for (const double v_switch : {0.5, 4.0}) {
    double hi = v_switch / special::detail::inv_sqrt2;
    while (hi * special::detail::inv_sqrt2 < v_switch) hi = std::nextafter(hi, 10.0);
    while (std::nextafter(hi, 0.0) * special::detail::inv_sqrt2 >= v_switch) {
      hi = std::nextafter(hi, 0.0);
    }
    const double lo = std::nextafter(hi, 0.0);
    ASSERT_LT(lo * special::detail::inv_sqrt2, v_switch);
    for (const double sign : {1.0, -1.0}) {
      const double below = DFREQ(sign * lo);
      const double above = DFREQ(sign * hi);
      EXPECT_NEAR(below, above, 1e-14) << "x = " << sign * hi << " (switch at v = " << v_switch
                                       << ")";
    }
  }
}

TEST(Dfreq, StaysWithinItsErrorBoundsOnMinus38To38) {
  // Bounds: absolute 1e-15 everywhere; relative 1e-13, plus, in the far tail, the effect of the
  // written 1/sqrt(2): v carries a relative error eta (the constant's deficit plus the rounding of
  // |x| c), which exp(-v^2) turns into a relative error 2 v^2 eta (above 1e-13 once |x| > 25).
  // Within |x| < 5.6 (v < 4, 2 v^2 eta < 1e-14) the plain 1e-13 is checked on its own. Relative
  // errors are checked only while Phi is a normal number (subnormals carry no relative accuracy).
  const double nearest = std::sqrt(0.5);
  const double eta = (nearest - special::detail::inv_sqrt2) / nearest + eps / 2.0;
  Worst worst_abs;
  Worst worst_rel;
  Worst worst_central;
  for (int i = 0; i <= 76000; ++i) {
    const double x = -38.0 + i * 0.001;
    const long_double ref = reference_phi(x);
    const double err = static_cast<double>(std::fabs(DFREQ(x) - ref));
    worst_abs.note(err, 1e-15, x);
    if (ref >= DBL_MIN) {
      const double v = std::fabs(x) * special::detail::inv_sqrt2;
      const double rel = err / static_cast<double>(ref);
      worst_rel.note(rel, 1e-13 + 2.0 * v * v * eta, x);
      if (std::fabs(x) < 5.6) worst_central.note(rel, 1e-13, x);
    }
  }
  EXPECT_LE(worst_abs.ratio, 1.0) << "worst absolute error " << worst_abs.error << " at x = "
                                  << worst_abs.x;
  EXPECT_LE(worst_rel.ratio, 1.0) << "worst relative error " << worst_rel.error << " at x = "
                                  << worst_rel.x;
  EXPECT_LE(worst_central.ratio, 1.0) << "worst relative error for |x| < 5.6 "
                                      << worst_central.error << " at x = " << worst_central.x;
}

// ---- DGAUSN ----

TEST(Dgausn, MeetsItsQuotedValues) {
  struct Case {
    double p;
    double expected;
    double tolerance;
    const char* source;
  };
  const Case cases[] = {
      {0.5, 0.0, 0.0, "exactly 0 at the median"},
      {0.9, 1.2815515655446, 1e-12, "90 % quantile, quoted to 1e-12"},
      {0.1, -1.2815515655446, 1e-12, "10 % quantile, quoted to 1e-12"},
      {1e-300, -37.0470962993612, 1e-13, "quoted to 13 decimals"},
  };
  for (const Case& c : cases) {
    const std::string out = captured_stdout([&] {
      EXPECT_NEAR(DGAUSN(c.p), c.expected, c.tolerance) << "p = " << c.p << " (" << c.source
                                                        << ")";
    });
    EXPECT_EQ(out, "") << "p = " << c.p;
  }
}

TEST(Dgausn, OutsideZeroToOneWritesItsMessageAndReturnsZero) {
  struct Case {
    double p;
    const char* line;
  };
  // Layout: text, then 1P,D15.8 (one digit before the point, exponent one less), then text.
  const Case cases[] = {
      {1.5, "ARGUMENT P = 1.50000000D+00 NOT IN RANGE\n"},
      {-0.25, "ARGUMENT P =-2.50000000D-01 NOT IN RANGE\n"},
      {0.0, "ARGUMENT P = 0.00000000D+00 NOT IN RANGE\n"},
      {1.0, "ARGUMENT P = 1.00000000D+00 NOT IN RANGE\n"},
      {-3e-7, "ARGUMENT P =-3.00000000D-07 NOT IN RANGE\n"},
  };
  for (const Case& c : cases) {
    double result = -1.0;
    const std::string out = captured_stdout([&] { result = DGAUSN(c.p); });
    EXPECT_EQ(out, c.line) << "p = " << c.p;
    EXPECT_EQ(result, 0.0) << "p = " << c.p;
  }
}

TEST(Dgausn, NanPassesTheRangeTestAndGivesNan) {
  double result = 0.0;
  const std::string out =
      captured_stdout([&] { result = DGAUSN(std::numeric_limits<double>::quiet_NaN()); });
  EXPECT_TRUE(std::isnan(result));
  EXPECT_EQ(out, "");
}

TEST(Dgausn, LowerHalfIsWithin3e14OfTheExactQuantile) {
  // p from 1e-300 to 0.5, evenly in log10 p.
  Worst worst;
  for (int i = 0; i <= 30000; ++i) {
    const double p = std::fmin(0.5, std::pow(10.0, -300.0 + i * 0.01));
    const long_double ref = reference_quantile(p);
    worst.note(static_cast<double>(std::fabs(DGAUSN(p) - ref)), 3e-14, p);
  }
  EXPECT_LE(worst.ratio, 1.0) << "worst error " << worst.error << " at p = " << worst.x;
}

TEST(Dgausn, UpperHalfLosesOnlyTheDigitsOfPMinusPhiNearOne) {
  // For p > 0.5 the first estimate's Phi(x) is rounded on the grid next to 1 (spacing 2^-53),
  // and z divides that by phi(x): bound 3e-14 + 2 * 2^-53 / phi(x), which is about 1e-12 at
  // p = 0.99999 and about 1e-6 at p = 1 - 1e-11.
  Worst worst;
  auto check = [&](double p) {
    const long_double ref = reference_quantile(p);
    const double x = static_cast<double>(ref);
    const double density = std::exp(-0.5 * x * x) / std::sqrt(2.0 * 3.141592653589793);
    worst.note(static_cast<double>(std::fabs(DGAUSN(p) - ref)),
               3e-14 + 2.0 * std::ldexp(1.0, -53) / density, p);
  };
  for (int i = 1; i < 5000; ++i) check(0.5 + i * 0.0001);
  for (int i = 0; i <= 900; ++i) check(1.0 - std::pow(10.0, -4.0 - i * 0.01));  // to 1 - 1e-13
  EXPECT_LE(worst.ratio, 1.0) << "worst error " << worst.error << " at p = " << worst.x;

  // The quoted magnitudes themselves.
  EXPECT_LT(std::fabs(DGAUSN(0.99999) - reference_quantile(0.99999)), 5e-12);
  const double far = 1.0 - 1e-11;
  EXPECT_LT(std::fabs(DGAUSN(far) - reference_quantile(far)), 5e-6);
}

}  // namespace
