// Tests of GAMDIS, ALOGAM/ALGAMA and GAMMA. Reference values: Boost.Math in long double (64-bit
// significand, independent of the code under test), and the closed values quoted with each case.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "special/coefficients.h"
#include "special/special.h"
#include "special/test_support.h"

namespace {

using long_double = long double;
using special::testing::captured_stdout;
using special::testing::Worst;

constexpr double eps = DBL_EPSILON;
constexpr double pi = 3.141592653589793;

long_double reference_p(double a, double x) {
  return boost::math::gamma_p(static_cast<long_double>(a), static_cast<long_double>(x));
}

// ---- constants ----

TEST(GammaConstants, SinglePrecisionValuesWidenToTheStatedDoubles) {
  EXPECT_EQ(special::detail::gamdis_c[1], 0.5772156715393066);
  EXPECT_EQ(special::detail::gamdis_ln_half, -0.6931471824645996);
  EXPECT_EQ(special::detail::gamdis_e1, 9.999999747378752e-06);
  EXPECT_EQ(special::detail::gamdis_e2, 4.999999987376214e-07);
  EXPECT_EQ(special::detail::gamdis_max_terms, 300);
}

TEST(GammaConstants, ReciprocalGammaTableHoldsWidenedSevenDecimalValues) {
  // The 7-decimal coefficients, typed again here as doubles.
  const double decimals[15] = {0.0,        0.5772157,  -0.6558781, -0.0420026, 0.1665386,
                               -0.0421977, -0.0096220, 0.0072189,  -0.0011652, -0.0002152,
                               0.0001281,  -0.0000201, -0.0000013, 0.0000011,  -0.0000002};
  for (int k = 1; k <= 14; ++k) {
    EXPECT_EQ(special::detail::gamdis_c[k], static_cast<double>(static_cast<float>(decimals[k])))
        << "c(" << k << ")";
  }
}

TEST(GammaConstants, ReciprocalGammaSeriesMatchesOneOverGammaOfOnePlusA) {
  // Each coefficient is off by at most 5e-8 (7 decimals) plus its float rounding (below 4e-8);
  // with |a| <= 1/2 the sum of those errors times |a|^k stays below 1e-7.
  Worst worst;
  for (int i = 0; i <= 1000; ++i) {
    const double a = -0.5 + i * 0.001;
    double sum = special::detail::gamdis_c[14];
    for (int k = 13; k >= 1; --k) sum = a * sum + special::detail::gamdis_c[k];
    const long_double ref = 1.0L / boost::math::tgamma(1.0L + static_cast<long_double>(a));
    worst.note(static_cast<double>(std::fabs(1.0L + a * sum - ref)), 1e-7, a);
  }
  EXPECT_LE(worst.ratio, 1.0) << "worst error " << worst.error << " at a = " << worst.x;
}

// ---- GAMDIS ----

TEST(Gamdis, MeetsItsQuotedValues) {
  struct Case {
    double x, a, expected, tolerance;
    const char* source;
  };
  const Case cases[] = {
      {1.0, 1.0, 1.0 - std::exp(-1.0), 1e-8, "P(1, 1) = 1 - 1/e"},
      {3.0, 2.0, 0.8008517265285442, 1e-15, "P(2, 3) = 1 - 4/e^3"},
      {0.5, 0.5, 0.6826894921370859, 1e-9, "P(1/2, 1/2) = erf(sqrt(1/2)), one-sigma probability"},
      {5.0, 10.0, 0.0318279762, 5e-11, "quoted result of the early-stopping series"},
      {0.0, 2.0, 0.0, 0.0, "x = 0"},
      {0.0, 0.0, 0.0, 0.0, "x = 0 with a = 0"},
      {0.0, -1.0, 0.0, 0.0, "x = 0 with a < 0"},
  };
  for (const Case& c : cases) {
    const std::string out = captured_stdout([&] {
      EXPECT_NEAR(GAMDIS(c.x, c.a), c.expected, c.tolerance)
          << "GAMDIS(" << c.x << ", " << c.a << "): " << c.source;
    });
    EXPECT_EQ(out, "") << "GAMDIS(" << c.x << ", " << c.a << ")";
  }
}

TEST(Gamdis, FiveTenStopsEarlyButWithinItsStatedError) {
  // Exact P(10, 5) = 0.0318280573...; the series stops once a term is below 1e-5 of the sum.
  const double value = GAMDIS(5.0, 10.0);
  const double exact = static_cast<double>(reference_p(10.0, 5.0));
  EXPECT_NEAR(exact, 0.0318280573, 1e-10);
  EXPECT_GT(std::fabs(value - exact), 8e-8);
  EXPECT_LT(std::fabs(value - exact) / exact, 1e-5);
}

TEST(Gamdis, BadArgumentsAndFailedSumsWriteTheirMessagesAndReturnZero) {
  struct Case {
    double x, a;
    const char* line;
  };
  // E15.8 without a scale factor: a fraction with eight digits and a two-digit exponent.
  const Case cases[] = {
      {-1.0, 2.0, "ILLEGAL ARGUMENT(S) X = -0.10000000E+01  A =  0.20000000E+01\n"},
      {1.0, 0.0, "ILLEGAL ARGUMENT(S) X =  0.10000000E+01  A =  0.00000000E+00\n"},
      {2.5, -1.5, "ILLEGAL ARGUMENT(S) X =  0.25000000E+01  A = -0.15000000E+01\n"},
      // Series of P with a just above x: the 300-term limit is reached.
      {1e5, 1e5 + 1.0, "PROBLEMS WITH CONVERGENCE, X =  0.10000000E+06  A =  0.10000100E+06\n"},
      // Continued fraction with a = x beyond about 3e5.
      {4e5, 4e5, "PROBLEMS WITH CONVERGENCE, X =  0.40000000E+06  A =  0.40000000E+06\n"},
  };
  for (const Case& c : cases) {
    double result = -1.0;
    const std::string out = captured_stdout([&] { result = GAMDIS(c.x, c.a); });
    EXPECT_EQ(out, c.line) << "GAMDIS(" << c.x << ", " << c.a << ")";
    EXPECT_EQ(result, 0.0) << "GAMDIS(" << c.x << ", " << c.a << ")";
  }
}

TEST(Gamdis, The300TermLimitAndTheSwitchPointDecideWhereLargeArgumentsFail) {
  // Series of P with a = x + 1: term k is about exp(-k^2 / 2x) and the sum about sqrt(pi x / 2),
  // so the stop |term| <= 1e-5 sum needs k = sqrt(2x (ln 1e5 - ln sqrt(pi x / 2))) terms: about
  // 265 at x = 5000 (converges) and 348 at x = 9000 (the limit). At x = 8000 the switch point
  // a = x + 1/4 itself takes the continued fraction (converges there up to about 2e5), the next
  // double above it the series (about 330 terms: the limit).
  struct Case {
    double x, a;
    const char* line;  // nullptr: converges
  };
  const Case cases[] = {
      {5000.0, 5001.0, nullptr},
      {9000.0, 9001.0, "PROBLEMS WITH CONVERGENCE, X =  0.90000000E+04  A =  0.90010000E+04\n"},
      {8000.0, 8000.25, nullptr},
      {8000.0, std::nextafter(8000.25, 9000.0),
       "PROBLEMS WITH CONVERGENCE, X =  0.80000000E+04  A =  0.80002500E+04\n"},
  };
  for (const Case& c : cases) {
    double result = -1.0;
    const std::string out = captured_stdout([&] { result = GAMDIS(c.x, c.a); });
    if (c.line == nullptr) {
      EXPECT_EQ(out, "") << "GAMDIS(" << c.x << ", " << c.a << ")";
      // The early stops cost more accuracy at these sizes than near 300; 1e-3 shows a real value.
      EXPECT_NEAR(result, static_cast<double>(reference_p(c.a, c.x)), 1e-3)
          << "GAMDIS(" << c.x << ", " << c.a << ")";
    } else {
      EXPECT_EQ(out, c.line) << "GAMDIS(" << c.x << ", " << c.a << ")";
      EXPECT_EQ(result, 0.0) << "GAMDIS(" << c.x << ", " << c.a << ")";
    }
  }
}

TEST(Gamdis, WholeNumberOrdersUpTo301StayWithinTheStatedErrors) {
  // The program's use: a = m + 1, x = mu in (0, 300]. Stated bounds: relative 1e-5 for a, x < 20,
  // relative 4e-5 overall, absolute 2e-5 overall. Relative errors are taken where P is a normal
  // number (for small x and large a it underflows).
  std::vector<double> xs;
  for (int i = 0; i < 50; ++i) xs.push_back(std::pow(10.0, -6.0 + i * 0.1));
  for (int i = 1; i <= 3000; ++i) xs.push_back(i * 0.1);
  Worst small;
  Worst rel;
  Worst abs;
  for (int a = 1; a <= 301; ++a) {
    for (const double x : xs) {
      const long_double ref = reference_p(a, x);
      const double err = static_cast<double>(std::fabs(GAMDIS(x, a) - ref));
      abs.note(err, 2e-5, x, a);
      if (ref < DBL_MIN) continue;
      const double r = err / static_cast<double>(ref);
      rel.note(r, 4e-5, x, a);
      if (a < 20 && x < 20.0) small.note(r, 1e-5, x, a);
    }
  }
  EXPECT_LE(small.ratio, 1.0) << "worst relative error below 20: " << small.error << " at x = "
                              << small.x << ", a = " << small.y;
  EXPECT_LE(rel.ratio, 1.0) << "worst relative error: " << rel.error << " at x = " << rel.x
                            << ", a = " << rel.y;
  EXPECT_LE(abs.ratio, 1.0) << "worst absolute error: " << abs.error << " at x = " << abs.x
                            << ", a = " << abs.y;
}

TEST(Gamdis, SmallOrdersStayWithinTheStatedErrorInEveryBranch) {
  // a in (0, 1]: the series (a > alfa), the continued fraction (x > 1.5) and the Taylor series
  // of the complement with both forms of Gamma(a) - x^a/a (a < 0.5 and a >= 0.5), plus the
  // switch points taken as written: a = alfa, x = 1.5, a = 0.5. Bound: relative 1e-5 (a, x < 20).
  struct Point {
    double x, a;
  };
  std::vector<Point> points = {{2.0, 2.25}, {1.5, 1.75}, {1.5, 0.5}, {0.5, 0.5}, {1.5, 0.25},
                               {0.75, 1.0}};
  points.push_back({0.1, special::detail::gamdis_ln_half / std::log(0.1)});
  for (int ia = 1; ia <= 200; ++ia) {
    for (int ix = 0; ix <= 400; ++ix) {
      points.push_back({std::pow(10.0, -6.0 + ix * 0.018), ia * 0.005});
    }
  }
  Worst worst;
  for (const Point& p : points) {
    const long_double ref = reference_p(p.a, p.x);
    worst.note(static_cast<double>(std::fabs(GAMDIS(p.x, p.a) - ref) / ref), 1e-5, p.x, p.a);
  }
  EXPECT_LE(worst.ratio, 1.0) << "worst relative error " << worst.error << " at x = " << worst.x
                              << ", a = " << worst.y;
}

// ---- ALOGAM, ALGAMA ----

TEST(Alogam, MeetsItsQuotedValuesUnderBothNames) {
  struct Case {
    double x, expected, tolerance;
    const char* source;
  };
  const Case cases[] = {
      {1.0, 0.0, 0.0, "ln Gamma(1) = 0 exactly"},
      {2.0, 0.0, 0.0, "ln Gamma(2) = 0 exactly"},
      {0.5, 0.5723649429247001, 1e-14, "ln sqrt(pi)"},
      {100.0, 359.1342053695754, 1e-12, "ln 99!"},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ALOGAM(c.x), c.expected, c.tolerance) << "ALOGAM(" << c.x << "): " << c.source;
    EXPECT_NEAR(ALGAMA(c.x), c.expected, c.tolerance) << "ALGAMA(" << c.x << "): " << c.source;
  }
}

TEST(Alogam, StaysWithin2e14OfLnGammaAndAlgamaIsTheSameFunction) {
  // Bound: 2e-14, absolute where |ln Gamma| <= 1 and relative above, plus the final rounding
  // (2 eps). x on (0, 212], covering every branch (<= 0.5, <= 1.5, <= 4, <= 12, Stirling).
  Worst worst;
  int differing = 0;
  for (int i = 1; i <= 424000; ++i) {
    const double x = i * 0.0005;
    const double value = ALOGAM(x);
    if (ALGAMA(x) != value) ++differing;
    const long_double ref = boost::math::lgamma(static_cast<long_double>(x));
    double err = static_cast<double>(std::fabs(value - ref));
    if (std::fabs(ref) > 1.0L) err /= static_cast<double>(std::fabs(ref));
    worst.note(err, 2e-14 + 2.0 * eps, x);
  }
  EXPECT_LE(worst.ratio, 1.0) << "worst error " << worst.error << " at x = " << worst.x;
  EXPECT_EQ(differing, 0);
}

TEST(Alogam, NonPositiveArgumentsWriteTheMessageAndReturnZero) {
  struct Case {
    double x;
    const char* line;
  };
  // 1P,E15.6: one digit before the point, six after.
  const Case cases[] = {
      {0.0, "NON-POSITIVE ARGUMENT  X =    0.000000E+00\n"},
      {-2.0, "NON-POSITIVE ARGUMENT  X =   -2.000000E+00\n"},
      {-1234.5678, "NON-POSITIVE ARGUMENT  X =   -1.234568E+03\n"},
  };
  for (const Case& c : cases) {
    for (const auto fn : {&ALOGAM, &ALGAMA}) {
      double result = -1.0;
      const std::string out = captured_stdout([&] { result = fn(c.x); });
      EXPECT_EQ(out, c.line) << "x = " << c.x;
      EXPECT_EQ(result, 0.0) << "x = " << c.x;
    }
  }
}

// ---- GAMMA ----

TEST(Gamma, MeetsItsQuotedValues) {
  EXPECT_NEAR(GAMMA(0.5), std::sqrt(pi), 1e-15);  // Gamma(1/2) = sqrt(pi)
  EXPECT_NEAR(GAMMA(1.0), 1.0, 1e-15);
  EXPECT_NEAR(GAMMA(3.0), 2.0, 4.0 * eps);  // need not be exact at whole numbers
}

TEST(Gamma, StaysWithin3e15RelativeOfTheGammaFunction) {
  // [0.5, 2.75] is the range GAMDIS uses; (0, 171.6] is the whole finite range.
  Worst used;
  Worst all;
  for (int i = 0; i <= 22500; ++i) {
    const double x = 0.5 + i * 0.0001;
    const long_double ref = boost::math::tgamma(static_cast<long_double>(x));
    used.note(static_cast<double>(std::fabs((GAMMA(x) - ref) / ref)), 3e-15, x);
  }
  for (int i = 1; i <= 17160; ++i) {
    const double x = i * 0.01;
    const long_double ref = boost::math::tgamma(static_cast<long_double>(x));
    all.note(static_cast<double>(std::fabs((GAMMA(x) - ref) / ref)), 3e-15, x);
  }
  EXPECT_LE(used.ratio, 1.0) << "worst relative error " << used.error << " at x = " << used.x;
  EXPECT_LE(all.ratio, 1.0) << "worst relative error " << all.error << " at x = " << all.x;
}

TEST(Gamma, NonPositiveArgumentsWriteTheMessageAndReturnZero) {
  struct Case {
    double x;
    const char* line;
  };
  // 1P,E15.1: zero gives eight blanks and 0.0E+00 after the text's own blank.
  const Case cases[] = {
      {0.0, "ARGUMENT IS NEGATIVE =         0.0E+00\n"},
      {-1.0, "ARGUMENT IS NEGATIVE =        -1.0E+00\n"},
      {-0.04, "ARGUMENT IS NEGATIVE =        -4.0E-02\n"},
  };
  for (const Case& c : cases) {
    double result = -1.0;
    const std::string out = captured_stdout([&] { result = GAMMA(c.x); });
    EXPECT_EQ(out, c.line) << "x = " << c.x;
    EXPECT_EQ(result, 0.0) << "x = " << c.x;
  }
}

TEST(Gamma, OverflowingAndNanArgumentsReturnAtOnceWithoutAMessage) {
  // Gamma(172) > DBL_MAX; the recurrence would otherwise count far past a 32-bit counter.
  const double inf = std::numeric_limits<double>::infinity();
  const std::string out = captured_stdout([&] {
    EXPECT_EQ(GAMMA(172.0), inf);
    EXPECT_EQ(GAMMA(1e300), inf);
    EXPECT_EQ(GAMMA(inf), inf);
    EXPECT_TRUE(std::isnan(GAMMA(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(GAMMA(171.7), inf);  // through the recurrence: overflows on its own
    EXPECT_TRUE(std::isfinite(GAMMA(171.6)));
  });
  EXPECT_EQ(out, "");
}

}  // namespace
