// Tests of the reduction from counts to table columns: the row grid, the fitted tails and the
// inversion, on counts built from exact laws (no Monte Carlo noise, so the tolerances are those
// of the asymptotic forms and of the interpolation, stated at each check).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "tablegen/brownian/largemean.h"

namespace bw = tablegen::brownian;

namespace {

// References (C library erfc; the f = 1/2 closed form of the moving-window law).
double upper(double y) { return 0.5 * std::erfc(y / std::sqrt(2.0)); }
double density(double y) { return std::exp(-0.5 * y * y) / std::sqrt(2.0 * M_PI); }
double cinf_one(double y) { return upper(y); }
double cinf_half(double y) { return upper(y) * upper(y) + density(y) * (y * upper(y) - density(y)); }

// Noise-free counts of column c for n trials from an exact survival function S(y): the number
// above row k is round(n S(y_k)).
void exact_counts(bw::Counts& counts, int c, std::int64_t n, const std::function<double(double)>& s) {
  const double f = c / 100.0;
  auto& h = counts.hist[static_cast<std::size_t>(c - 1)];
  std::int64_t prev = n;  // trials above row 0 (all)
  for (int k = 1; k <= bw::kRows; ++k) {
    const auto above = static_cast<std::int64_t>(std::llround(n * s(bw::untransform(bw::row_t(k), f))));
    h[static_cast<std::size_t>(k - 1)] = prev - above;
    prev = above;
  }
  h[bw::kRows] = prev;
  counts.trials = n;
}

TEST(RowGrid, BinsCountTheRowsBelowATransformedMinimum) {
  const double dy = bw::row_step();
  EXPECT_NEAR(dy, 0.01, 4 * std::numeric_limits<double>::epsilon());
  EXPECT_EQ(bw::row_bin(bw::kYlow - 1.0), 0);
  EXPECT_EQ(bw::row_bin(bw::kYhigh + 1.0), bw::kRows);
  EXPECT_EQ(bw::row_bin(std::nan("")), 0);
  for (int k : {1, 2, 700, 1399}) {
    EXPECT_EQ(bw::row_bin(bw::row_t(k) + 0.25 * dy), k);
    EXPECT_EQ(bw::row_bin(bw::row_t(k) - 0.25 * dy), k - 1);
  }
  for (double f : {0.01, 0.37, 1.0})
    for (double y : {-5.0, 0.0, 2.5})
      EXPECT_NEAR(bw::untransform(bw::transform(y, f), f), y, 16 * std::numeric_limits<double>::epsilon());
  // At f = 1 the transform is the identity.
  EXPECT_EQ(bw::transform(1.25, 1.0), 1.25);
}

TEST(Levels, FollowTheTwoStepGrid) {
  EXPECT_DOUBLE_EQ(bw::level(1), 0.800);
  EXPECT_DOUBLE_EQ(bw::level(175), 0.974);
  EXPECT_DOUBLE_EQ(bw::level(176), 0.9750);
  EXPECT_DOUBLE_EQ(bw::level(425), 0.9999);
}

struct TailCase {
  const char* name;
  int column;
  double (*law)(double);
};

class FittedTails : public ::testing::TestWithParam<TailCase> {};

TEST_P(FittedTails, ReproduceTheExactLawBeyondTheCounts) {
  const TailCase tc = GetParam();
  const double f = tc.column / 100.0;
  const std::int64_t n = 4'000'000;
  auto counts = bw::make_counts();
  exact_counts(*counts, tc.column, n, tc.law);
  bw::Column col;
  bw::finish_column(*counts, tc.column, col);
  ASSERT_TRUE(col.upper.ok);
  ASSERT_TRUE(col.lower.ok);
  EXPECT_GT(col.upper.model_rows, 0);
  EXPECT_GT(col.lower.model_rows, 0);
  // Where the counts stand, the column is the share itself (rounding 0.5 / n).
  // Where a fitted tail stands, the tail (1 - C above, C below) is within 10 % of the exact one:
  // the forms are asymptotic expansions whose next terms are O(u^-2) ~ 5 % at u = 4.5, and the
  // two fitted parameters absorb most of that.
  double worst_body = 0.0, worst_upper = 0.0, worst_lower = 0.0;
  for (int k = 1; k <= bw::kRows; ++k) {
    const double y = bw::untransform(bw::row_t(k), f);
    const double exact = tc.law(y);
    const double got = col.c[static_cast<std::size_t>(k - 1)];
    if (k <= col.upper.model_rows) {
      const double q = 1.0 - exact;
      if (q > 1e-9) worst_upper = std::max(worst_upper, std::fabs((1.0 - got) - q) / q);
      EXPECT_LT(std::fabs(got - exact), 1e-6 + 0.1 * q) << "row " << k;
    } else if (k > bw::kRows - col.lower.model_rows) {
      if (exact > 1e-9) worst_lower = std::max(worst_lower, std::fabs(got - exact) / exact);
      EXPECT_LT(std::fabs(got - exact), 1e-6 + 0.1 * exact) << "row " << k;
    } else {
      worst_body = std::max(worst_body, std::fabs(got - exact));
      EXPECT_NEAR(got, exact, 0.5 / n + 1e-12) << "row " << k;
    }
  }
  std::printf("[ %s ] body %.2e, upper tail %.3f, lower tail %.3f relative; A = %.4f B = %.4f\n",
              tc.name, worst_body, worst_upper, worst_lower, col.upper.p0, col.upper.p1);
  // The column spans the levels the lookups need.
  EXPECT_GT(col.c.front(), 0.99999);
  EXPECT_LT(col.c.back(), 0.00001);
}

INSTANTIATE_TEST_SUITE_P(ExactLaws, FittedTails,
                         ::testing::Values(TailCase{"f = 1", 100, &cinf_one},
                                           TailCase{"f = 1/2", 50, &cinf_half}),
                         [](const auto& info) { return info.param.column == 100 ? "WholeRange" : "HalfWindow"; });

TEST(FittedTails, UpperFormHasTheKnownCoefficientsOfTheHalfWindow) {
  // 1 - Cinf(-u, 1/2) = u phi(u) + 2 Psi(u) + ... = (u^2 + 3) Psi(u) (1 + O(u^-2)): the fitted A
  // must be near 1 (the leading term (1 - f) / f) and B of order 3, within the O(u^-2) terms.
  auto counts = bw::make_counts();
  exact_counts(*counts, 50, 4'000'000, &cinf_half);
  bw::Column col;
  bw::finish_column(*counts, 50, col);
  EXPECT_NEAR(col.upper.p0, 1.0, 0.15);
  EXPECT_GT(col.upper.p1, 0.0);
  EXPECT_LT(col.upper.p1, 6.0);
}

TEST(InvertColumn, GivesTheQuantileOfTheWholeRangeLaw) {
  // Reference: y = -Phi^-1(cl) by bisection on erfc; t = y at f = 1. Linear interpolation between
  // rows 0.01 apart errs by at most dy^2 |S''| / (8 |S'|) = 1.25e-5 |y| <= 5e-5 here.
  auto counts = bw::make_counts();
  exact_counts(*counts, 100, 4'000'000, &cinf_one);
  bw::Column col;
  bw::finish_column(*counts, 100, col);
  for (int j = 1; j <= bw::kLevels; j += 12) {
    const double cl = bw::level(j);
    double lo = -10.0, hi = 10.0;
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      (upper(mid) > cl ? lo : hi) = mid;
    }
    const double y = 0.5 * (lo + hi);
    // Rounding of the counts moves the share by 0.5 / n, the quantile by that over the density.
    EXPECT_NEAR(bw::invert_column(col, cl), y, 5e-5 + 0.5 / 4e6 / density(y)) << "cl " << cl;
  }
}

TEST(InvertColumn, ClampsOutsideTheColumn) {
  bw::Column col;
  for (int k = 0; k < bw::kRows; ++k) col.c[static_cast<std::size_t>(k)] = 0.5;
  EXPECT_EQ(bw::invert_column(col, 0.9), bw::row_t(1));
  EXPECT_EQ(bw::invert_column(col, 0.1), bw::row_t(bw::kRows));
}

TEST(Counts, AddIsExactAndKeepsTheTrialCount) {
  auto a = bw::make_counts();
  auto b = bw::make_counts();
  a->hist[3][7] = 5;
  a->trials = 5;
  b->hist[3][7] = 2;
  b->hist[99][bw::kRows] = 2;
  b->trials = 2;
  a->add(*b);
  EXPECT_EQ(a->hist[3][7], 7);
  EXPECT_EQ(a->hist[99][bw::kRows], 2);
  EXPECT_EQ(a->trials, 7);
}

}  // namespace
