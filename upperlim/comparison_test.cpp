// The comparison limits: the Poisson limit against the chi-square quantile form (Boost.Math as
// the independent reference), the Feldman-Cousins construction by exact sums over its grid and
// against the published table, the maximum-gap limit against roots of the closed form and by its
// coverage on fixed-seed pseudo-experiments.
#include "upperlim/comparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using upperlim::ComparisonStatus;

// Poisson probability of n at mean mu, in long double, written here apart from the library.
long double pmf(std::int64_t n, long double mu) {
  if (mu == 0.0L) return n == 0 ? 1.0L : 0.0L;
  return std::exp(-mu + static_cast<long double>(n) * std::log(mu) -
                  std::lgamma(static_cast<long double>(n) + 1.0L));
}
long double region_probability(std::int64_t lo, std::int64_t hi, long double mu) {
  long double sum = 0.0L;
  for (std::int64_t n = lo; n <= hi; ++n) sum += pmf(n, mu);
  return sum;
}
// The Feldman-Cousins likelihood ratio p(n; mu) / p(n; max(n, b)), written from its definition.
long double ratio(std::int64_t n, long double s, long double b) {
  const long double best = std::max(static_cast<long double>(n), b);
  return pmf(n, s + b) / pmf(n, best);
}

TEST(PoissonLimit, EqualsTheChiSquareQuantileFormForCountsUpTo100) {
  for (double cl : {0.8, 0.9, 0.95, 0.995}) {
    for (double b : {0.0, 0.5, 1.0, 3.0, 10.0}) {
      for (std::int64_t n = 0; n <= 100; ++n) {
        const boost::math::chi_squared chi2(static_cast<double>(2 * n + 2));
        const double expected = boost::math::quantile(chi2, cl) / 2.0 - b;
        const auto r = upperlim::poisson_limit(n, b, cl);
        ASSERT_EQ(r.status, ComparisonStatus::ok);
        if (expected > 1e-6) {
          EXPECT_NEAR(r.limit, expected, 1e-10 * expected) << "n " << n << " b " << b << " cl " << cl;
          EXPECT_FALSE(r.background_excluded);
        } else if (expected < -1e-6) {
          EXPECT_EQ(r.limit, 0.0) << "n " << n << " b " << b;
          EXPECT_TRUE(r.background_excluded) << "n " << n << " b " << b;
        }
      }
    }
  }
}

TEST(PoissonLimit, ReportsBadArgumentsAsStatus) {
  EXPECT_EQ(upperlim::poisson_limit(3, 0.0, 1.0).status, ComparisonStatus::bad_argument);
  EXPECT_EQ(upperlim::poisson_limit(3, -1.0, 0.9).status, ComparisonStatus::bad_argument);
  EXPECT_EQ(upperlim::poisson_limit(-1, 0.0, 0.9).status, ComparisonStatus::bad_argument);
  EXPECT_EQ(upperlim::poisson_limit(3, std::nan(""), 0.9).status, ComparisonStatus::bad_argument);
}

TEST(PoissonCdf, MatchesTheDirectSumOnBothSidesOfTheCount) {
  for (std::int64_t n : {0, 1, 5, 30, 200}) {
    for (double mu : {0.3, 2.0, 10.0, 29.5, 31.0, 150.0, 260.0}) {
      const long double direct = region_probability(0, n, mu);
      if (direct < 1e-3L) continue;
      EXPECT_NEAR(upperlim::poisson_cdf(n, mu), static_cast<double>(direct), 1e-14)
          << "n " << n << " mu " << mu;
    }
  }
}

// Every grid point of the construction for counts up to 20: the region holds at least cl, and it
// is the smallest such in the ordering: without its lower-ranked end it holds less than cl.
TEST(FeldmanCousins, EveryGridRegionHoldsAtLeastClAndNoMore) {
  const double cl = 0.9;
  for (double b : {0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 10.0}) {
    double top = 0.0;
    for (std::int64_t n = 0; n <= 20; ++n) {
      ASSERT_EQ(upperlim::feldman_cousins_grid_step(n, b), 1e-3);
      top = std::max(top, upperlim::feldman_cousins_grid_top(n, b, cl));
    }
    const auto kmax = static_cast<std::int64_t>(std::ceil(top / 1e-3));
    for (std::int64_t k = 0; k <= kmax; ++k) {
      const double s = static_cast<double>(k) * 1e-3;
      const long double mu = static_cast<long double>(s) + b;
      const auto a = upperlim::feldman_cousins_region(s, b, cl);
      ASSERT_LE(a.low, a.high);
      const long double p = region_probability(a.low, a.high, mu);
      ASSERT_GE(p, static_cast<long double>(cl)) << "s " << s << " b " << b;
      if (a.low == a.high) continue;
      const bool drop_low = ratio(a.low, s, b) <= ratio(a.high, s, b);
      const long double without =
          drop_low ? p - pmf(a.low, mu) : p - pmf(a.high, mu);
      ASSERT_LT(without, static_cast<long double>(cl) + 1e-15L) << "s " << s << " b " << b;
    }
  }
}

// Feldman and Cousins, Phys. Rev. D 57, 3873 (1998), Table II (90 % C.L., b = 0): upper ends
// 2.44, 4.36, 5.91, 7.42, 8.60, 9.99 for n = 0 .. 5.
TEST(FeldmanCousins, GivesThePublishedUpperEndsWithoutBackground) {
  const double published[] = {2.44, 4.36, 5.91, 7.42, 8.60, 9.99};
  for (std::int64_t n = 0; n <= 5; ++n) {
    const auto r = upperlim::feldman_cousins_limit(n, 0.0, 0.9);
    ASSERT_EQ(r.status, ComparisonStatus::ok);
    EXPECT_NEAR(r.limit, published[n], 0.005 + 1e-12) << "n " << n;
    // The end is the switch of the acceptance: inside just below, outside just above.
    const auto below = upperlim::feldman_cousins_region(r.limit * (1 - 1e-9), 0.0, 0.9);
    const auto above = upperlim::feldman_cousins_region(r.limit * (1 + 1e-9) + 1e-11, 0.0, 0.9);
    EXPECT_TRUE(below.low <= n && n <= below.high) << "n " << n;
    EXPECT_FALSE(above.low <= n && n <= above.high) << "n " << n;
  }
}

// A background lowers the upper end for a small count, but the end stays positive (signal 0 is
// always in the region of a count below b): Feldman-Cousins never excludes the background alone.
TEST(FeldmanCousins, StaysPositiveAndFallsWithTheBackgroundForNoEvents) {
  double last = 1e9;
  for (double b : {0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 10.0}) {
    const auto r = upperlim::feldman_cousins_limit(0, b, 0.9);
    ASSERT_EQ(r.status, ComparisonStatus::ok);
    EXPECT_GT(r.limit, 0.0) << "b " << b;
    EXPECT_FALSE(r.background_excluded);
    EXPECT_LE(r.limit, last) << "b " << b;
    last = r.limit;
  }
}

// The search that skips the stretches proven outside finds the grid point of the plain walk that
// tests every point from the top, over counts from 0 to 20,000, with no background, a small one,
// and one far above the smaller counts (there n < b: the proof never applies near s = 0 and the
// search tests point by point).
TEST(FeldmanCousins, SearchFindsTheGridPointOfThePlainWalk) {
  for (double cl : {0.9, 0.95}) {
    for (double b : {0.0, 3.0, 1000.0}) {
      for (std::int64_t n : {0, 1, 5, 20, 100, 1000, 20000}) {
        const double h = upperlim::feldman_cousins_grid_step(n, b);
        const auto k_top =
            static_cast<std::int64_t>(std::ceil(upperlim::feldman_cousins_grid_top(n, b, cl) / h));
        const std::int64_t walk = upperlim::feldman_cousins_walk(n, b, cl, k_top);
        ASSERT_GE(walk, 0) << "n " << n << " b " << b;
        EXPECT_EQ(upperlim::feldman_cousins_search(n, b, cl, k_top), walk)
            << "n " << n << " b " << b << " cl " << cl;
      }
    }
  }
}

// At 149,999 events the full walk takes seconds: the walk from 2,000 grid points above the
// search's point must stop there, and the end must have the large-count form. For large counts
// the ordering tends to the central interval of the normal approximation, the upper end to
// mu with (n - mu) / sqrt(mu) = -z, z = 1.6449 (two-sided 90 %); the count's discreteness and
// skew move it by less than 1 (the third-moment term (z^2 + 2) / 6 is 0.78).
TEST(FeldmanCousins, SearchAgreesWithTheWalkAndTheNormalFormAt149999Events) {
  const std::int64_t n = 149999;
  const double z = 1.6448536269514722;
  for (double b : {0.0, 1000.0}) {
    const double h = upperlim::feldman_cousins_grid_step(n, b);
    const auto k_top =
        static_cast<std::int64_t>(std::ceil(upperlim::feldman_cousins_grid_top(n, b, 0.9) / h));
    const std::int64_t k = upperlim::feldman_cousins_search(n, b, 0.9, k_top);
    ASSERT_GE(k, 0);
    ASSERT_LT(k + 2000, k_top);
    EXPECT_EQ(upperlim::feldman_cousins_walk(n, b, 0.9, k + 2000), k) << "b " << b;
    const double nd = static_cast<double>(n);
    // mu from n = mu - z sqrt(mu): sqrt(mu) = (z + sqrt(z^2 + 4 n)) / 2.
    const double root = 0.5 * (z + std::sqrt(z * z + 4.0 * nd));
    const double normal = root * root - b;
    const auto r = upperlim::feldman_cousins_limit(n, b, 0.9);
    ASSERT_EQ(r.status, ComparisonStatus::ok);
    EXPECT_NEAR(r.limit, normal, 2.0) << "b " << b;
    EXPECT_GE(r.limit, static_cast<double>(k) * h);
    EXPECT_LE(r.limit, static_cast<double>(k + 1) * h);
  }
}

TEST(LargestGapLevel, EqualsThePoissonMixtureOfTheConditionalForm) {
  // C_0(x, mu) = sum_n p(n; mu) P(F_0 < x / mu | n), with
  // P(F_0 < g | n) = sum_k (-1)^k binom(n+1, k) max(0, 1 - k g)^n (n = 0 contributes 0).
  for (double mu : {1.0, 4.0, 9.0}) {
    for (double frac : {0.15, 0.3, 0.55, 0.8}) {
      const long double g = frac;
      long double mix = 0.0L;
      for (std::int64_t n = 1; n <= 40; ++n) {
        long double cond = 0.0L, binom = 1.0L;
        for (std::int64_t k = 0; k <= n + 1; ++k) {
          if (k > 0) binom = binom * (n + 2 - k) / k;
          const long double base = std::max(0.0L, 1.0L - k * g);
          cond += (k % 2 == 0 ? 1 : -1) * binom * std::pow(base, static_cast<long double>(n));
        }
        mix += pmf(n, mu) * cond;
      }
      EXPECT_NEAR(upperlim::largest_gap_level(frac * mu, mu), static_cast<double>(mix), 1e-12)
          << "mu " << mu << " g " << frac;
    }
  }
  EXPECT_NEAR(upperlim::largest_gap_level(2.0, 2.0), 1.0 - std::exp(-2.0), 1e-15);
}

// Many events: the level's terms cancel beyond long double's digits where many gaps exceed x;
// the level there is tiny, never a spurious value near cl. Evenly spread events have their
// limit where C_0 of the common gap reaches cl, far above the count's.
TEST(LargestGapLevel, StaysTinyWhereManyGapsExceedTheContent) {
  for (double mu : {500.0, 5000.0, 150000.0}) {
    for (double lambda : {30.0, 100.0, 400.0}) {
      const double x = std::log(mu / lambda);  // about lambda gaps above x expected
      const double c = upperlim::largest_gap_level(x, mu);
      EXPECT_GE(c, 0.0);
      EXPECT_LT(c, 1e-12) << "mu " << mu << " lambda " << lambda;
    }
  }
}

TEST(MaximumGap, OfManyEvenlySpreadEventsReachesClAboveTheCountsLimit) {
  const int n = 20000;
  std::vector<double> fc(n);
  for (int i = 0; i < n; ++i) fc[static_cast<std::size_t>(i)] = (i + 1.0) / (n + 1.0);
  const auto r = upperlim::maximum_gap_limit(fc, {}, 0.0, 0.9);
  ASSERT_EQ(r.status, ComparisonStatus::ok);
  EXPECT_GT(r.limit, upperlim::poisson_limit(n, 0.0, 0.9).limit);
  EXPECT_NEAR(upperlim::largest_gap_level(r.limit / (n + 1.0), r.limit), 0.9, 1e-6);
}

TEST(MaximumGap, IsLn10WithoutEventsAtCl09) {
  const auto r = upperlim::maximum_gap_limit({}, {}, 0.0, 0.9);
  ASSERT_EQ(r.status, ComparisonStatus::ok);
  EXPECT_NEAR(r.limit, std::log(10.0), 1e-12);
}

TEST(MaximumGap, EqualsTheClosedFormRootForOneEventAtOneHalf) {
  // Gap fraction 1/2: K = 2 and the k = 2 term vanishes, so C_0(mu/2, mu) = 1 - e^(-y) (1 + y),
  // y = mu / 2. Root of e^(-y) (1 + y) = 0.1 by Newton in long double.
  long double y = 4.0L;
  for (int i = 0; i < 60; ++i) y -= (std::exp(-y) * (1.0L + y) - 0.1L) / (-y * std::exp(-y));
  const double fc[] = {0.5};
  const auto r = upperlim::maximum_gap_limit(fc, {}, 0.0, 0.9);
  ASSERT_EQ(r.status, ComparisonStatus::ok);
  EXPECT_NEAR(r.limit, static_cast<double>(2.0L * y), 1e-10);
}

// A background distributed as the signal (fb = fc) scales every gap's content by the total, so
// the level is the signal-only one at the total: the limit is the signal-only limit less b, and
// a background above it is excluded alone.
TEST(MaximumGap, WithABackgroundShapedAsTheSignalIsTheSignalOnlyLimitLessB) {
  const std::vector<double> fc = {0.07, 0.21, 0.26, 0.5, 0.77, 0.93};
  const auto alone = upperlim::maximum_gap_limit(fc, {}, 0.0, 0.9);
  ASSERT_EQ(alone.status, ComparisonStatus::ok);
  for (double b : {0.5, 2.0, 4.0}) {
    const auto r = upperlim::maximum_gap_limit(fc, fc, b, 0.9);
    ASSERT_EQ(r.status, ComparisonStatus::ok);
    EXPECT_NEAR(r.limit, alone.limit - b, 1e-9) << "b " << b;
    EXPECT_FALSE(r.background_excluded);
  }
  const auto over = upperlim::maximum_gap_limit(fc, fc, alone.limit + 1.0, 0.9);
  ASSERT_EQ(over.status, ComparisonStatus::ok);
  EXPECT_EQ(over.limit, 0.0);
  EXPECT_TRUE(over.background_excluded);
  EXPECT_EQ(upperlim::maximum_gap_limit(fc, {}, 1.0, 0.9).status, ComparisonStatus::bad_argument);
}

// Coverage of the signal-only maximum-gap limit: the share of experiments whose limit is at
// least the true mean is cl (exact: C_0 is the distribution of the largest gap's content).
// 4,000 experiments per mean; binomial standard error sqrt(0.9 * 0.1 / 4000) = 0.0047, and the
// test allows 3 of them. Fixed seeds; counts by inverting the Poisson distribution function.
TEST(MaximumGap, CoversAtTheLevelAtMeans3_10_30) {
  const double cl = 0.9;
  const int trials = 4000;
  const double se = std::sqrt(cl * (1 - cl) / trials);
  for (double mu : {3.0, 10.0, 30.0}) {
    std::mt19937_64 rng(20270102u + static_cast<unsigned>(mu));
    auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
    int covered = 0;
    std::vector<double> fc;
    for (int t = 0; t < trials; ++t) {
      const double u = uniform();
      std::int64_t n = 0;
      double p = std::exp(-mu), cdf = p;
      while (u > cdf) {
        ++n;
        p *= mu / static_cast<double>(n);
        cdf += p;
      }
      fc.resize(static_cast<std::size_t>(n));
      for (double& x : fc) x = uniform();
      std::sort(fc.begin(), fc.end());
      const auto r = upperlim::maximum_gap_limit(fc, {}, 0.0, cl);
      ASSERT_EQ(r.status, ComparisonStatus::ok);
      covered += r.limit >= mu;
    }
    const double share = static_cast<double>(covered) / trials;
    EXPECT_NEAR(share, cl, 3 * se) << "mean " << mu;
  }
}

TEST(CompareLimits, ComputesTheChosenMethodsEachWithItsOwnStatus) {
  const std::vector<double> fc = {0.02, 0.05, 0.08, 0.1};
  upperlim::Problem p;
  p.fc = fc;
  p.cl = 0.9;
  const auto all = upperlim::compare_limits(p);
  EXPECT_EQ(all.poisson.status, ComparisonStatus::ok);
  EXPECT_EQ(all.maximum_gap.status, ComparisonStatus::ok);
  EXPECT_EQ(all.feldman_cousins.status, ComparisonStatus::ok);
  EXPECT_EQ(all.poisson.limit, upperlim::poisson_limit(4, 0.0, 0.9).limit);
  EXPECT_EQ(all.feldman_cousins.limit, upperlim::feldman_cousins_limit(4, 0.0, 0.9).limit);
  EXPECT_EQ(all.maximum_gap.limit, upperlim::maximum_gap_limit(fc, {}, 0.0, 0.9).limit);
  // The largest gap here (0.9 of the range) makes the maximum gap stronger than the count alone.
  EXPECT_LT(all.maximum_gap.limit, all.poisson.limit);

  // A background without fractions fails the maximum gap only.
  p.mub = 1.0;
  const auto partial = upperlim::compare_limits(p, {true, true, false});
  EXPECT_EQ(partial.poisson.status, ComparisonStatus::ok);
  EXPECT_EQ(partial.maximum_gap.status, ComparisonStatus::bad_argument);
  EXPECT_FALSE(partial.maximum_gap.message.empty());
  EXPECT_EQ(partial.feldman_cousins.status, ComparisonStatus::not_computed);
}

}  // namespace
