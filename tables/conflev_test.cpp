// ConfLev and ConfLevNew: the rules of the level-list lookup (argument checks, the whole-range
// level, the ln-mean interpolation of the lists, the stencil choice, straight-line extrapolation,
// clamping), the hand-over between the two tables and the switch usenewconfl.
//
// Fixture: levels cl(j) = j/32 and lists chosen per interval size m, all multiples of 1/32 (exact
// in five decimals, in doubles and in 32-bit floats), so that each result has a closed form:
//   m = 0, 6..50  x_j = j/8                     the points lie on c = x/4
//   m = 1         x_j = j^2/32                  not on a line: the stencil choice shows
//   m = 2         x_j = j/8 + (i-1)/32          shifted with the mean index i: c = (x - s(mu))/4
//   m = 3         x_j = 3/8 + j/8               c = (x - 3/8)/4, negative below 3/8
//   m = 4         one level at mean index 20, else as m = 0
//   m = 5         22 levels at even i, 10 at odd i, as m = 0
// The finer table uses the same lists (with 44 levels) except where a test says otherwise.
//
// Tolerance: the interpolated x-values carry the rounding of the ln-mean weight
// (mulog - meanlog(i))/(meanlog(i+1) - meanlog(i)): a few eps of ln(mu) < 4.1 over a step of at
// least 0.05, about 4 * 4.1 * eps / 0.05 = 7e-14, times a list slope of at most 1/32 per step, then
// the parabola's few roundings of values below 2. 1e-12 covers this.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "special/special.h"
#include "tables/families.h"
#include "tables/level_interp.h"
#include "tables/lookup_memo.h"
#include "tables/lookups.h"
#include "tables/table_set.h"
#include "tables/tables.h"
#include "tables/test_support.h"
#include "tables/testing.h"

namespace {

namespace tt = tables::testing;
using tables::testing::as_written;
using tables::testing::as_written_float;
using tables::testing::newton_quadratic;

constexpr double kTol = 1e-12;

std::vector<double> levels(int n) {
  std::vector<double> v;
  for (int j = 1; j <= n; ++j) v.push_back(j / 32.0);
  return v;
}

tt::LevelList fixture_lists(int nlevels) {
  return [nlevels](int m, int i, double) {
    std::vector<double> xs;
    int n = nlevels;
    if (m == 4 && i == 20) n = 1;
    if (m == 5 && i % 2 == 1) n = 10;
    for (int j = 1; j <= n; ++j) {
      double x = j / 8.0;
      if (m == 1) x = j * j / 32.0;
      if (m == 2) x = j / 8.0 + (i - 1) / 32.0;
      if (m == 3) x = 0.375 + j / 8.0;
      xs.push_back(x);
    }
    return xs;
  };
}

// Shift s(mu) of the m = 2 lists at mu: the fractional mean index times 1/32, from the means as
// the loader holds them (written with F9.5; the finer table's read through a 32-bit float).
double shift(double mu, bool finer) {
  const double per_log = finer ? 20.0 : 10.0;
  const int i = static_cast<int>(per_log * std::log(mu) + 1.0);
  auto held = [finer](int k) {
    return finer ? as_written_float(tt::cltablenew_mean(k), 9, 5) : as_written(tt::cltable_mean(k), 9, 5);
  };
  const double l0 = std::log(held(i)), l1 = std::log(held(i + 1));
  return ((i - 1) + (std::log(mu) - l0) / (l1 - l0)) / 32.0;
}

class ConfLevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::reset_all();
    tt::write_CLtable(dir_.path(), levels(22), fixture_lists(22));
    tt::write_CLtableNew(dir_.path(), levels(44), fixture_lists(44));
  }
  void TearDown() override { tt::reset_all(); }
  tt::ScopedTableDir dir_;
};

TEST_F(ConfLevTest, NegativeMeanOrSizeGivesMinusOneWithStatusTwo) {
  struct Case {
    std::int64_t m;
    double x, mu;
  };
  const Case cases[] = {{-1, 5.0, 3.0}, {0, 0.1, -0.5}, {-1, -1.0, -1.0}, {-7, 0.0, 10.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " x " << c.x << " mu " << c.mu);
    std::int64_t icode = -5;
    EXPECT_EQ(ConfLev(c.m, c.x, c.mu, icode), -1.0);
    EXPECT_EQ(icode, 2);
    icode = -5;
    EXPECT_EQ(ConfLevNew(c.m, c.x, c.mu, icode), -1.0);
    EXPECT_EQ(icode, 2);
  }
}

TEST_F(ConfLevTest, IntervalsBeyondTheWholeRangeGiveOneAndEmptyOnesZero) {
  struct Case {
    std::int64_t m;
    double x, mu, result;
  };
  const Case cases[] = {{0, 0.1, 0.0, 1.0},    {0, 0.0, 0.0, 0.0},     {3, 3.1, 3.0, 1.0},
                        {3, -0.2, 3.0, 0.0},   {2, 3.00006, 3.0, 1.0}, {60, 0.0, 70.0, 0.0},
                        {1, 100.0, 99.9, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " x " << c.x << " mu " << c.mu);
    std::int64_t icode = -5;
    EXPECT_EQ(ConfLev(c.m, c.x, c.mu, icode), c.result);
    EXPECT_EQ(icode, 0);
    icode = -5;
    EXPECT_EQ(ConfLevNew(c.m, c.x, c.mu, icode), c.result);
    EXPECT_EQ(icode, 0);
  }
}

TEST_F(ConfLevTest, TheWholeRangeGivesThePoissonLevelExactly) {
  // x = mu up to 1e-5 relative meets the end point GAMDIS(mu, m+1), icode 0, in both tables.
  struct Case {
    std::int64_t m;
    double mu, factor;
  };
  const Case cases[] = {{0, 3.0, 1.0}, {2, 3.0, 1.0}, {5, 10.0, 1.000005}, {20, 33.0, 0.999995},
                        {50, 54.5, 1.0}, {4, 1.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " mu " << c.mu << " factor " << c.factor);
    const double end = GAMDIS(c.mu, static_cast<double>(c.m + 1));
    std::int64_t icode = -5;
    EXPECT_EQ(ConfLev(c.m, c.factor * c.mu, c.mu, icode), end);
    EXPECT_EQ(icode, 0);
    icode = -5;
    EXPECT_EQ(ConfLevNew(c.m, c.factor * c.mu, c.mu, icode), end);
    EXPECT_EQ(icode, 0);
  }
}

TEST_F(ConfLevTest, OutsideTheTableTheWholeRangeLevelComesWithStatusOne) {
  struct Case {
    std::int64_t m;
    double x, mu;
  };
  // mu below 1; m above 50; mu at or above the last mean e^4 = 54.59815 (as written).
  const Case cases[] = {{0, 0.3, 0.5}, {7, 0.5, 0.5}, {51, 4.0, 10.0}, {2, 10.0, 54.6}, {0, 1.0, 100.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " x " << c.x << " mu " << c.mu);
    std::int64_t icode = -5;
    EXPECT_EQ(ConfLev(c.m, c.x, c.mu, icode), GAMDIS(c.mu, static_cast<double>(c.m + 1)));
    EXPECT_EQ(icode, 1);
  }
  // The finer table gives the same below 1 (its own rule) and for m > 5 (handed over).
  std::int64_t icode = -5;
  EXPECT_EQ(ConfLevNew(0, 0.5, 0.8, icode), GAMDIS(0.8, 1.0));
  EXPECT_EQ(icode, 1);
}

TEST_F(ConfLevTest, PointsOnALineGiveTheLineInsideAndItsExtensionBelowTheFirstLevel) {
  for (double mu : {1.0, 3.0, 10.0, 54.5}) {
    for (double x : {0.01, 0.1, 0.2, 0.3, 0.7, 1.0, 2.0, 2.6}) {
      if (x > 0.99999 * mu) continue;
      SCOPED_TRACE(::testing::Message() << "mu " << mu << " x " << x);
      std::int64_t icode = -5;
      EXPECT_NEAR(ConfLev(0, x, mu, icode), x / 4.0, kTol);
      EXPECT_EQ(icode, 0);
    }
  }
}

TEST_F(ConfLevTest, ListsAreInterpolatedInLogMeanBetweenTheBracketingMeans) {
  // mu = 1 exactly uses bin 1 (the first two means); 54.5 uses bin 40.
  for (double mu : {1.0, 1.05, 2.2, 7.3, 33.3, 54.5}) {
    const double s = shift(mu, false);
    for (double dx : {0.2, 1.0, 2.0}) {
      if (s + dx > 0.99999 * mu) continue;
      SCOPED_TRACE(::testing::Message() << "mu " << mu << " x - s " << dx);
      std::int64_t icode = -5;
      // On the line, and never above the whole-range level P(N > 2) (small at small means).
      EXPECT_NEAR(ConfLev(2, s + dx, mu, icode), std::min(dx / 4.0, GAMDIS(mu, 3.0)), kTol);
      EXPECT_EQ(icode, 0);
    }
  }
}

TEST_F(ConfLevTest, TheParabolaUsesTheThreePointsNearestToX) {
  // m = 1 at mu = 16: points (j^2/32, j/32), j = 1..22, then the end point (16, GAMDIS(16, 2)).
  const double mu = 16.0;
  const double end = GAMDIS(mu, 2.0);
  auto px = [&](int j) { return j == 23 ? mu : j * j / 32.0; };
  auto pc = [&](int j) { return j == 23 ? end : j / 32.0; };
  struct Case {
    double x;
    int first;  // first stencil point; 0: straight line through points 1 and 2
  };
  const Case cases[] = {
      {0.02, 0},   // below x_1: straight line through points 1, 2
      {0.1, 1},    // not above x_2: points 1, 2, 3
      {0.5, 3},    // l = 4 (x = x_4): x - x_2 = 0.375 > x_5 - x = 0.28125, so 3, 4, 5
      {0.703125, 3},  // l = 5: x - x_3 = x_6 - x = 0.421875, a tie takes l - 2 = 3
      {1.3, 5},    // l = 7: x - x_5 = 0.51875 < x_8 - x = 0.7, so 5, 6, 7
      {1.5, 6},    // l = 7: x - x_5 = 0.71875 > x_8 - x = 0.5, so 6, 7, 8
      {15.0, 21},  // l = 22: x - x_20 = 2.5 > mu - x = 1, so 21, 22 and the end point
      {13.0, 19},  // l = 21: x - x_19 = 1.71875 < x_22 - x = 2.125, so 19, 20, 21
      {15.5, 21},  // at or above x_22: points 21, 22 and the end point
  };
  for (const auto& c : cases) {
    const int first = c.first;
    SCOPED_TRACE(::testing::Message() << "x " << c.x << " first " << first);
    double expected;
    if (first == 0) {
      expected = pc(1) + (pc(2) - pc(1)) * (c.x - px(1)) / (px(2) - px(1));
    } else {
      expected = newton_quadratic(c.x, px(first), pc(first), px(first + 1), pc(first + 1),
                                  px(first + 2), pc(first + 2));
    }
    expected = std::min(std::max(expected, 0.0), end);
    std::int64_t icode = -5;
    EXPECT_NEAR(ConfLev(1, c.x, mu, icode), expected, kTol);
    EXPECT_EQ(icode, 0);
  }
}

TEST_F(ConfLevTest, ResultsAreClampedToZeroBelowAndToTheWholeRangeLevelAbove) {
  std::int64_t icode = -5;
  // m = 3: the line through (0.5, 1/32) and (0.625, 2/32) crosses zero at 0.375.
  EXPECT_EQ(ConfLev(3, 0.2, 10.0, icode), 0.0);
  EXPECT_EQ(icode, 0);
  EXPECT_NEAR(ConfLev(3, 0.45, 10.0, icode), (0.45 - 0.375) / 4.0, kTol);
  // m = 10 at mu = 5: P(N > 10) = 0.0137 lies below every listed level.
  EXPECT_EQ(ConfLev(10, 2.0, 5.0, icode), GAMDIS(5.0, 11.0));
  EXPECT_EQ(icode, 0);
}

TEST_F(ConfLevTest, FewerThanTwoLevelsAtABracketingMeanGiveTheSecondLevel) {
  // m = 4 lists one level at mean index 20 (e^1.9 = 6.69): bins 19 and 20 meet it.
  for (double mu : {6.3, 7.0}) {
    SCOPED_TRACE(mu);
    std::int64_t icode = -5;
    EXPECT_EQ(ConfLev(4, 1.0, mu, icode), 2.0 / 32.0);
    EXPECT_EQ(icode, 1);
  }
  std::int64_t icode = -5;
  EXPECT_NEAR(ConfLev(4, 1.0, 7.5, icode), 0.25, kTol);  // bin 21: both means list 22 levels
  EXPECT_EQ(icode, 0);
}

TEST_F(ConfLevTest, TheLevelCountIsTheSmallerOfTheTwoBracketingMeans) {
  // m = 5 at mu = 5.2: bin 17 (10 levels) and 18 (22). With 10 levels x = 1.5 lies above x_10 =
  // 1.25, so the parabola runs through points 9, 10 and the end point (5.2, GAMDIS(5.2, 6)).
  const double mu = 5.2;
  const double end = GAMDIS(mu, 6.0);
  const double expected = newton_quadratic(1.5, 9 / 8.0, 9 / 32.0, 10 / 8.0, 10 / 32.0, mu, end);
  std::int64_t icode = -5;
  EXPECT_NEAR(ConfLev(5, 1.5, mu, icode), expected, kTol);
  EXPECT_EQ(icode, 0);
  EXPECT_GT(std::fabs(expected - std::min(1.5 / 4.0, end)), 1e-3);  // 22 levels: the line
}

// ---- ConfLevNew ----

TEST_F(ConfLevTest, FinerTableServesMeansFromOneToTwelveWithItsOwnGrid) {
  for (double mu : {1.0, 1.3, 3.3, 7.77, 12.0}) {  // 12 is bin 50
    const double s = shift(mu, true);
    for (double dx : {0.05, 0.9, 2.0}) {
      if (s + dx > 0.99999 * mu) continue;
      SCOPED_TRACE(::testing::Message() << "mu " << mu << " x - s " << dx);
      std::int64_t icode = -5;
      EXPECT_NEAR(ConfLevNew(2, s + dx, mu, icode), std::min(dx / 4.0, GAMDIS(mu, 3.0)), kTol);
      EXPECT_EQ(icode, 0);
    }
  }
  std::int64_t icode = -5;
  EXPECT_EQ(ConfLevNew(2, 3.0, 3.0, icode), GAMDIS(3.0, 3.0));
  EXPECT_EQ(icode, 0);
}

TEST_F(ConfLevTest, FinerTableHandsLargerMeansAndSizesToConfLevUnchanged) {
  struct Case {
    std::int64_t m;
    double x, mu;
  };
  const Case cases[] = {{2, 2.0, 12.0001}, {6, 1.0, 5.0}, {2, 1.5, 30.0}, {0, 1.0, 60.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " x " << c.x << " mu " << c.mu);
    std::int64_t icode_new = -5, icode = -7;
    const double v = ConfLevNew(c.m, c.x, c.mu, icode_new);
    EXPECT_EQ(v, ConfLev(c.m, c.x, c.mu, icode));
    EXPECT_EQ(icode_new, icode);
  }
  // At 12.0001 the value is the coarse table's, whose lists are shifted less than the finer ones.
  std::int64_t icode = -5;
  EXPECT_NEAR(ConfLevNew(2, 2.0, 12.0001, icode), (2.0 - shift(12.0001, false)) / 4.0, kTol);
  EXPECT_GT(std::fabs(shift(12.0001, true) - shift(12.0001, false)), 0.5);
}

TEST_F(ConfLevTest, FinerTableLevelsAreReadThroughSinglePrecision) {
  // One level at every mean: rule 6 returns cl(2), here 0.1 in both files. The coarse table holds
  // 0.1 as a double, the finer one the float nearest to 0.1, widened.
  tt::reset_all();
  std::vector<double> lv = {0.05, 0.1};
  const tt::LevelList one = [](int, int, double) { return std::vector<double>{0.5}; };
  tt::write_CLtable(dir_.path(), lv, one);
  tt::write_CLtableNew(dir_.path(), lv, one);
  std::int64_t icode = -5;
  EXPECT_EQ(ConfLev(0, 0.3, 5.0, icode), 0.1);
  EXPECT_EQ(icode, 1);
  EXPECT_EQ(ConfLevNew(0, 0.3, 5.0, icode), static_cast<double>(0.1f));
  EXPECT_EQ(icode, 1);
}

TEST_F(ConfLevTest, SwitchedOffBeforeTheFirstCallTheFinerFileIsNeverOpened) {
  std::remove((dir_.path() + "/CLtableNew.txt").c_str());
  EXPECT_EQ(usenewconfl(0), 0.0);
  for (double mu : {1.5, 5.0, 12.0}) {
    SCOPED_TRACE(mu);
    std::int64_t icode_new = -5, icode = -7;
    EXPECT_EQ(ConfLevNew(2, 1.0, mu, icode_new), ConfLev(2, 1.0, mu, icode));
    EXPECT_EQ(icode_new, icode);
  }
}

TEST_F(ConfLevTest, SwitchingOnAgainReadsTheFinerFileAgain) {
  std::int64_t icode = -5;
  const double s = shift(5.0, true);
  EXPECT_NEAR(ConfLevNew(2, s + 1.0, 5.0, icode), 0.25, kTol);
  // New finer file: every list one step (1/8) further right, so c drops by 1/32.
  tt::write_CLtableNew(dir_.path(), levels(44), [](int, int i, double) {
    std::vector<double> xs;
    for (int j = 1; j <= 44; ++j) xs.push_back(j / 8.0 + (i - 1) / 32.0 + 0.125);
    return xs;
  });
  EXPECT_NEAR(ConfLevNew(2, s + 1.0, 5.0, icode), 0.25, kTol);  // the table is kept until switched
  EXPECT_EQ(usenewconfl(1), 0.0);
  EXPECT_NEAR(ConfLevNew(2, s + 1.0, 5.0, icode), 0.25 - 1.0 / 32.0, kTol);
  EXPECT_EQ(icode, 0);
}

// ---- The shipped tables near the whole range, against a simulation of their own ----
//
// C_m(x, mu) for intervals holding nearly all events of a list, where C_m can reach a critical
// value (0.8 and above) and so decides a limit: at a mean mu on a grid from 10 to 54 (28.92 and
// 34.63 are the cases in which the lookup was found 1.3e-3 high), lists of n = round(mu -
// 1.5 sqrt(mu)) events (those whose limit lies near mu), m = n - 5 .. n - 1 and x = mu f for
// f = 0.94, 0.97, 0.985. Points whose simulated C_m is below 0.8 are not compared.
//
// Reference, independent of the tables and of their generator: C_m(x, mu) = P(N > m) - D with
// D = sum over n' > m of Poisson(n'; mu) q_n', q_n' = P(F_m >= f | n'), each q_n' estimated from
// S lists of n' sorted uniforms (normalised partial sums of n' + 1 exponential spacings,
// std::mt19937_64 with a fixed seed), the Poisson terms exact (from lgamma); n' runs until a term
// can no longer reach 1e-7. Its standard error is sqrt(sum Poisson(n')^2 q (1 - q) / S).
// The tables' own error adds: their lists were made from 4e6 lists per event count, a level error
// of at most 1.8e-4 (MANIFEST, max_err_m0). A point passes within 4 sqrt(se^2 + 1.8e-4^2).
struct NearWholeRange {
  double mu;
  int m;
  double x;
  double c;   // simulated C_m(x, mu)
  double se;  // its standard error
};

std::vector<NearWholeRange> simulate_near_whole_range(const std::vector<double>& means,
                                                      std::int64_t lists) {
  constexpr double kF[3] = {0.94, 0.97, 0.985};
  std::vector<NearWholeRange> out;
  std::mt19937_64 rng(20270102);
  std::exponential_distribution<double> expo(1.0);
  std::vector<double> pos;
  for (double mu : means) {
    const int n0 = static_cast<int>(std::lround(mu - 1.5 * std::sqrt(mu)));
    const auto pois = [mu](int n) {
      return std::exp(n * std::log(mu) - mu - std::lgamma(n + 1.0));
    };
    double d[6][3] = {}, var[6][3] = {};
    for (int n = n0 - 4; n <= n0 + 400; ++n) {
      if (pois(n) < 1e-7 && n > mu) break;
      std::int64_t hits[6][3] = {};
      pos.resize(static_cast<std::size_t>(n + 2));
      for (std::int64_t s = 0; s < lists; ++s) {
        double sum = 0;
        pos[0] = 0;
        for (int a = 1; a <= n + 1; ++a) pos[static_cast<std::size_t>(a)] = sum += expo(rng);
        for (int a = 1; a <= n + 1; ++a) pos[static_cast<std::size_t>(a)] /= sum;
        for (int k = 1; k <= 5; ++k) {
          const int m = n0 - k;
          if (n <= m) continue;
          double fm = 0;  // F_m: the largest x_{a+m+1} - x_a, x_0 = 0, x_{n+1} = 1
          for (int a = 0; a + m + 1 <= n + 1; ++a)
            fm = std::max(fm, pos[static_cast<std::size_t>(a + m + 1)] - pos[static_cast<std::size_t>(a)]);
          for (int q = 0; q < 3; ++q)
            if (fm >= kF[q]) ++hits[k][q];
        }
      }
      for (int k = 1; k <= 5; ++k) {
        if (n <= n0 - k) continue;
        for (int q = 0; q < 3; ++q) {
          const double h = static_cast<double>(hits[k][q]) / static_cast<double>(lists);
          d[k][q] += pois(n) * h;
          var[k][q] += pois(n) * pois(n) * h * (1 - h) / static_cast<double>(lists);
        }
      }
    }
    for (int k = 1; k <= 5; ++k) {
      const int m = n0 - k;
      double below = 0;  // P(N <= m)
      for (int n = 0; n <= m; ++n) below += pois(n);
      for (int q = 0; q < 3; ++q)
        out.push_back({mu, m, mu * kF[q], 1 - below - d[k][q], std::sqrt(var[k][q])});
    }
  }
  return out;
}

const std::vector<NearWholeRange>& near_whole_range() {
  static const std::vector<NearWholeRange> v = simulate_near_whole_range(
      {10.0, 15.0, 20.0, 25.0, 28.92, 34.63, 40.0, 45.0, 50.0, 54.0}, 6000);
  return v;
}

// Largest |lookup - simulation| / tolerance over the points, for the shipped tables loaded with
// the deficit form (TableOptions::deficit_levels) or with the rule as specified.
double worst_near_whole_range(bool deficit, double& worst_diff) {
  tables::TableOptions o;
  o.deficit_levels = deficit;
  const auto load = tables::TableSet::load(std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables", o);
  EXPECT_TRUE(load) << (load.error ? load.error->message() : "");
  if (!load) return 1e9;
  double worst = 0;
  worst_diff = 0;
  for (const auto& p : near_whole_range()) {
    if (p.c < 0.8) continue;
    std::int64_t icode = -1;
    const double c = tables::conflevnew(*load.tables, p.m, p.x, p.mu, icode);
    EXPECT_EQ(icode, 0);
    const double tol = 4 * std::sqrt(p.se * p.se + 1.8e-4 * 1.8e-4);
    if (std::getenv("CONFLEV_SHOW")) std::printf("%d mu %.2f m %d x %.4f sim %.6f +- %.6f lookup %.6f diff %+.6f\n", deficit, p.mu, p.m, p.x, p.c, p.se, c, c - p.c);
    if (deficit) {
      EXPECT_LE(std::fabs(c - p.c), tol) << "mu " << p.mu << " m " << p.m << " x " << p.x
                                         << " lookup " << c << " simulated " << p.c << " +- " << p.se;
    }
    worst = std::max(worst, std::fabs(c - p.c) / tol);
    worst_diff = std::max(worst_diff, std::fabs(c - p.c));
  }
  return worst;
}

TEST(ConfLevShipped, MatchesASimulationNearTheWholeRangeThroughTheDeficitForm) {
  double diff = 0;
  const double worst = worst_near_whole_range(true, diff);
  std::printf("deficit form: largest |lookup - simulation| %.2e (%.2f of its tolerance)\n", diff, worst);
  EXPECT_LE(worst, 1.0);
}

// The rule as specified (the batch program's) is the one the simulation was made to catch: it is
// outside the tolerance at some of these points (1.3e-3 high at 28.92 and 34.63).
TEST(ConfLevShipped, AsSpecifiedIsHighNearTheWholeRangeBeyondTheSimulationsError) {
  double diff = 0;
  const double worst = worst_near_whole_range(false, diff);
  std::printf("as specified: largest |lookup - simulation| %.2e (%.2f of its tolerance)\n", diff, worst);
  EXPECT_GT(worst, 1.0);
}

// The engine reads levels through a mean's memo (prepared lists, hints, buckets) as well as
// directly; with the deficit form both roads must give the same value, bit for bit, or a limit
// would depend on which road a trial mean took. Every size 0 .. 60 at contents across (0, 1.1 mu]
// and means across both tables' bins, the fine table's included.
TEST(ConfLevShipped, DeficitFormIsTheSameThroughAMeansMemoAndDirectly) {
  tables::TableOptions o;
  o.deficit_levels = true;
  const auto load = tables::TableSet::load(std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables", o);
  ASSERT_TRUE(load);
  int differ = 0, compared = 0;
  for (double mu : {1.7, 3.3, 7.77, 11.9, 12.5, 20.2, 28.92, 34.63, 49.9, 54.4}) {
    tables::MeanLevels memo(*load.tables, mu);
    for (int pass = 0; pass < 3; ++pass)  // later passes meet prepared lists and hints
      for (std::int64_t m = 0; m <= 60; ++m)
        for (int k = 1; k <= 44; ++k) {
          const double x = mu * k / 40.0;
          std::int64_t i1 = -1, i2 = -1;
          const double a = memo.conflevnew(m, x, i1);
          const double b = tables::conflevnew(*load.tables, m, x, mu, i2);
          ++compared;
          if (a != b || i1 != i2) ++differ;
        }
  }
  EXPECT_EQ(differ, 0) << "of " << compared;
}

// The deficit form's per-list parts (P(N > m), Poisson(m + 1), levels below P) are derived once
// at load (mark_deficit_nodes); a lookup must see the bits it would have worked out itself.
// Every list of both shipped tables, and deficit_nodes at random bins, sizes and means against a
// copy of the table without the derived parts (which works them out on demand).
template <class Table>
void expect_nodes_as_worked_out(const Table& t, std::uint64_t seed) {
  ASSERT_TRUE(t.lgam_ready);
  ASSERT_TRUE(t.nodes_ready);
  int differ = 0;
  for (int i = 0; i < Table::kMeans; ++i)
    for (int m = 0; m < Table::kSizes; ++m) {
      const tables::detail::NodeParts q = tables::detail::node_parts(t, i, m);
      if (std::memcmp(&q, &t.node[i][m], sizeof q) != 0) ++differ;
    }
  EXPECT_EQ(differ, 0) << "of " << Table::kMeans * Table::kSizes << " lists";

  auto plain = std::make_unique<Table>(t);
  plain->nodes_ready = false;
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> bin(1, Table::kMeans - 1), size(0, Table::kSizes - 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  int kept = 0;
  for (int k = 0; k < 20000; ++k) {
    const int i = bin(gen);
    const int m = size(gen);
    const double mu = t.mean[i - 1] + u(gen) * (t.mean[i] - t.mean[i - 1]);
    const double mulog = std::log(mu);
    const auto a = tables::detail::deficit_nodes(t, i, m, mu, mulog);
    const auto b = tables::detail::deficit_nodes(*plain, i, m, mu, mulog);
    bool ok = a.ok == b.ok && same(a.n, b.n) && same(a.mean, b.mean) && same(a.P, b.P) &&
              same(a.p1, b.p1) && same(a.w, b.w) && same(a.p1mu, b.p1mu) && same(a.m1, b.m1);
    for (int j = 0; j < 2; ++j)
      ok = ok && a.x[j] - &t.xcl[0][0][0] == b.x[j] - &plain->xcl[0][0][0];
    EXPECT_TRUE(ok) << "bin " << i << " m " << m << " mu " << mu;
    if (!ok) return;
    kept += a.ok ? 1 : 0;
  }
  EXPECT_GT(kept, 1000);  // the form's own path, not only lists too short for it
}

TEST(ConfLevShipped, DeficitNodesDerivedAtLoadAreTheBitsWorkedOutOnDemand) {
  tables::TableOptions o;
  o.deficit_levels = true;
  const auto load = tables::TableSet::load(std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables", o);
  ASSERT_TRUE(load);
  expect_nodes_as_worked_out(load.tables->conflev().cltab, 1);
  expect_nodes_as_worked_out(load.tables->conflevnew().cltabnew, 2);
}

}  // namespace
