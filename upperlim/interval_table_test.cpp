// Tests of the interval tables f(m): the largest expected share of an interval holding m events.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "upperlim/engine_fixture.h"
#include "upperlim/interval_table.h"
#include "upperlim/upperlim.h"

namespace {

using upperlim::testing::reference_interval_table;

std::vector<double> sorted_uniform_events(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2);
  for (int i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = u(gen);
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc.front() = 0.0;
  fc.back() = 1.0;
  return fc;
}

// Position of the first entry where two tables differ, or -1.
std::int64_t first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t m = 0; m < a.size(); ++m) {
    if (!(a[m] == b[m]) && !(std::isnan(a[m]) && std::isnan(b[m]))) return static_cast<std::int64_t>(m);
  }
  return -1;
}

TEST(IntervalTable, HoldsTheLargestGapOfEachSizeForAHandWorkedList) {
  // Events 1/8, 1/2, 5/8 (binary fractions, so every difference is exact):
  // gaps 1/8, 3/8, 1/8, 3/8; two-gap spans 1/2, 1/2, 1/2; three-gap spans 5/8, 7/8; whole 1.
  const std::vector<double> fc = {0.0, 0.125, 0.5, 0.625, 1.0};
  std::vector<double> f(4, -1.0);
  BuildIntervalTable(3, fc.data(), f.data());
  EXPECT_EQ(f, (std::vector<double>{0.375, 0.5, 0.875, 1.0}));
}

using upperlim::detail::IntervalKernel;
constexpr IntervalKernel kKernels[] = {IntervalKernel::best, IntervalKernel::baseline};
const char* name(IntervalKernel k) { return k == IntervalKernel::best ? "best" : "baseline"; }

TEST(IntervalTable, AgreesBitForBitWithTheDoubleLoopAcrossBlockAndChunkBoundaries) {
  // Event counts around the vector width (4), the register blocks (4, 6, 8, 12 sizes), the size
  // group (240) and the start-point chunk (1024), for both builds of the loops.
  for (IntervalKernel kernel : kKernels) {
    for (int n : {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 25, 239, 240, 241, 250, 479, 480, 481, 1023,
                  1024, 1025, 1030, 1264, 2049, 2300}) {
      const auto fc = sorted_uniform_events(n, 1000u + static_cast<std::uint64_t>(n));
      std::vector<double> f(static_cast<std::size_t>(n) + 1, -1.0);
      upperlim::detail::IntervalTable(n, fc.data(), f.data(), 1, kernel);
      const std::int64_t at = first_difference(f, reference_interval_table(fc));
      EXPECT_EQ(at, -1) << name(kernel) << ", n = " << n << ": first difference at m = " << at;
    }
  }
}

TEST(IntervalTable, GivesTheSameBitsOnEveryThreadCount) {
  // Above the threading threshold: groups of sizes are shared out dynamically, so a wrong split
  // shows as a missing or doubled group (compared with the double loop) for some count.
  const std::int64_t n = upperlim::detail::kIntervalThreadsFrom + 777;
  const auto fc = sorted_uniform_events(static_cast<int>(n), 99);
  const auto fb = sorted_uniform_events(static_cast<int>(n), 98);
  const auto ref = reference_interval_table(fc);
  const auto wref = reference_interval_table(fc, fb, 0.75, 0.25);
  for (int threads : {1, 2, 3, 4, 7, 0}) {
    std::vector<double> f(static_cast<std::size_t>(n) + 1, -1.0);
    upperlim::detail::IntervalTable(n, fc.data(), f.data(), threads);
    EXPECT_EQ(first_difference(f, ref), -1) << threads << " threads";
    std::vector<double> w(static_cast<std::size_t>(n) + 1, -1.0);
    upperlim::detail::WeightedIntervalTable(n, fc.data(), fb.data(), 0.75, 0.25, w.data(), threads);
    EXPECT_EQ(first_difference(w, wref), -1) << threads << " threads, weighted";
  }
}

TEST(IntervalTableParts, GiveTheDoubleLoopsEntriesForAnyRangeOfSizesAndAnySingleSize) {
  // Ranges that start and end inside register blocks, size groups and the last sizes; single
  // sizes around the sixteen-wide steps of the one-size loop (n - m + 1 start points).
  for (IntervalKernel kernel : kKernels) {
    for (int n : {0, 1, 5, 17, 40, 241, 1030, 2300}) {
      const auto fc = sorted_uniform_events(n, 4000u + static_cast<std::uint64_t>(n));
      const auto ref = reference_interval_table(fc);
      const std::int64_t n64 = n;
      const std::int64_t ranges[][2] = {{0, n64 + 1}, {0, 1}, {n64, n64 + 1}, {n64 / 3, n64 / 3 + 13},
                                        {n64 / 2, n64 + 1}, {7, 7 + 250}, {1, n64}};
      for (const auto& r : ranges) {
        const std::int64_t m0 = std::min(r[0], n64 + 1), m1 = std::min(r[1], n64 + 1);
        std::vector<double> f(static_cast<std::size_t>(n) + 1, -1.0);
        upperlim::detail::IntervalTableSizes(n, fc.data(), m0, m1, f.data(), kernel);
        for (std::int64_t m = 0; m <= n64; ++m) {
          const double want = m >= m0 && m < m1 ? ref[static_cast<std::size_t>(m)] : -1.0;
          ASSERT_EQ(f[static_cast<std::size_t>(m)], want)
              << name(kernel) << ", n = " << n << ", sizes " << m0 << ".." << m1 - 1 << ", m = " << m;
        }
      }
      for (std::int64_t m = 0; m <= n64; ++m) {
        const std::int64_t count = n64 - m + 1;
        if (n > 40 && count > 40 && m % 97 != 0) continue;  // the short tails and a sample
        EXPECT_EQ(upperlim::detail::IntervalOfSize(n, fc.data(), m, kernel), ref[static_cast<std::size_t>(m)])
            << name(kernel) << ", n = " << n << ", m = " << m;
      }
    }
  }
  // Unordered fractions: no drop below -0, so +0 as in the table.
  std::vector<double> down(42);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = 1.0 - static_cast<double>(i) / 41.0;
  for (IntervalKernel kernel : kKernels) {
    const double f = upperlim::detail::IntervalOfSize(40, down.data(), 3, kernel);
    EXPECT_EQ(f, 0.0);
    EXPECT_FALSE(std::signbit(f));
  }
}

TEST(IntervalTable, StartsFromZeroSoUnorderedFractionsNeverGiveNegativeEntries) {
  // Decreasing fractions, ends included: every difference is negative, so every entry is the
  // starting +0 (not -0). Long enough for the vector loops of both builds.
  std::vector<double> fc(42);
  for (std::size_t i = 0; i < fc.size(); ++i) fc[i] = 1.0 - static_cast<double>(i) / 41.0;
  for (IntervalKernel kernel : kKernels) {
    std::vector<double> f(41, -1.0);
    upperlim::detail::IntervalTable(40, fc.data(), f.data(), 1, kernel);
    EXPECT_EQ(first_difference(f, reference_interval_table(fc)), -1) << name(kernel);
    for (std::size_t m = 0; m <= 40; ++m) {
      EXPECT_EQ(f[m], 0.0) << name(kernel) << ", m = " << m;
      EXPECT_FALSE(std::signbit(f[m])) << name(kernel) << ", m = " << m;
    }
  }
}

TEST(IntervalTable, IgnoresNotANumberDifferencesLikeTheStrictComparison) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto fc = sorted_uniform_events(40, 7);
  fc[17] = nan;
  const auto ref = reference_interval_table(fc);
  for (IntervalKernel kernel : kKernels) {
    std::vector<double> f(41, -1.0);
    upperlim::detail::IntervalTable(40, fc.data(), f.data(), 1, kernel);
    EXPECT_EQ(first_difference(f, ref), -1) << name(kernel);
    for (double v : f) EXPECT_FALSE(std::isnan(v)) << name(kernel);
  }
}

TEST(IntervalTable, NoEventsGivesTheWholeRange) {
  const std::vector<double> fc = {0.0, 1.0};
  double f = -1.0;
  BuildIntervalTable(0, fc.data(), &f);
  EXPECT_EQ(f, 1.0);
}

TEST(WeightedIntervalTable, AgreesBitForBitWithTheDoubleLoopOfItsFormula) {
  for (IntervalKernel kernel : kKernels) {
    for (int n : {1, 3, 5, 9, 33, 70, 241, 1025, 2049, 2300}) {
      const auto fc = sorted_uniform_events(n, 2000u + static_cast<std::uint64_t>(n));
      const auto fb = sorted_uniform_events(n, 3000u + static_cast<std::uint64_t>(n));
      for (double wb : {0.0, 0.3, 0.999}) {
        const double ws = 1.0 - wb;
        std::vector<double> f(static_cast<std::size_t>(n) + 1, -1.0);
        upperlim::detail::WeightedIntervalTable(n, fc.data(), fb.data(), ws, wb, f.data(), 1, kernel);
        const auto ref = reference_interval_table(fc, fb, ws, wb);
        const std::int64_t at = first_difference(f, ref);
        EXPECT_EQ(at, -1) << name(kernel) << ", n = " << n << ", wb = " << wb
                          << ": first difference at m = " << at;
      }
    }
  }
}

// Event lists for the bounded search of the weighted table, each with its background list.
struct WeightedCase {
  const char* what;
  std::vector<double> fc, fb;
};

// Ties: the fractions of n events drawn from a grid of `steps` values (both lists sorted).
std::vector<double> tied_events(int n, int steps, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> k(0, steps);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2);
  for (int i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = k(gen) / static_cast<double>(steps);
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc.front() = 0.0;
  fc.back() = 1.0;
  return fc;
}

std::vector<WeightedCase> weighted_cases() {
  std::vector<WeightedCase> cases;
  // Every short list (all sizes of every length up to 40, random and evenly spaced).
  for (int n = 0; n <= 40; ++n) {
    cases.push_back({"random", sorted_uniform_events(n, 5000u + static_cast<std::uint64_t>(n)),
                     sorted_uniform_events(n, 6000u + static_cast<std::uint64_t>(n))});
    const auto even = upperlim::testing::evenly_spaced_events(n);
    cases.push_back({"evenly spaced, both lists", even, even});
  }
  // Around the leaf (16), block (128, 1024) and size group (256) widths, and longer lists.
  for (int n : {63, 64, 65, 127, 128, 129, 255, 256, 257, 600, 1024, 1025, 1100}) {
    const auto u = static_cast<std::uint64_t>(n);
    const auto fc = sorted_uniform_events(n, 7000u + u);
    cases.push_back({"random", fc, sorted_uniform_events(n, 8000u + u)});
    // Background with the signal's shape: every share is the signal share, up to rounding.
    cases.push_back({"background list equal to the signal list", fc, fc});
    // The same square-law background as the tool's example lists.
    std::vector<double> sq(fc);
    for (double& x : sq) x *= x;
    cases.push_back({"square-law background", fc, sq});
    // Evenly spaced fractions that are not binary: the exact shares of a size are all equal, so
    // which interval's share is the largest is decided by rounding alone.
    const auto even = upperlim::testing::evenly_spaced_events(n);
    cases.push_back({"evenly spaced, both lists", even, even});
    cases.push_back({"evenly spaced signal, random background", even,
                     sorted_uniform_events(n, 9000u + u)});
    // Ties: many intervals of exactly the same share.
    cases.push_back({"ties", tied_events(n, 7, 10000u + u), tied_events(n, 5, 11000u + u)});
    // Events clustered at the start (shares of a size far apart: the bounds pass over most).
    std::vector<double> clustered(fc);
    for (double& x : clustered) x = x * x * x * x;
    cases.push_back({"clustered signal", clustered, fc});
  }
  return cases;
}

TEST(WeightedIntervalTable, BoundedSearchGivesTheBitsOfEveryIntervalOnATableOfLists) {
  // Each list against the double loop of the formula (all intervals enumerated) and the full
  // tiled loop, for weights from no background to background alone, including ones whose
  // products round (0.3, 1/3) and a weight pair not summing to one.
  const double weights[][2] = {{1.0, 0.0}, {0.7, 0.3}, {2.0 / 3.0, 1.0 / 3.0}, {0.11, 0.89},
                               {1e-9, 1.0 - 1e-9}, {0.0, 1.0}, {3.5, 0.25}};
  std::int64_t compared = 0;
  for (const WeightedCase& c : weighted_cases()) {
    const std::int64_t n = static_cast<std::int64_t>(c.fc.size()) - 2;
    for (const auto& w : weights) {
      const auto ref = reference_interval_table(c.fc, c.fb, w[0], w[1]);
      for (IntervalKernel kernel : kKernels) {
        std::vector<double> bounded(static_cast<std::size_t>(n) + 1, -1.0);
        std::vector<double> every(static_cast<std::size_t>(n) + 1, -1.0);
        upperlim::detail::WeightedIntervalTable(n, c.fc.data(), c.fb.data(), w[0], w[1],
                                                bounded.data(), 1, kernel,
                                                upperlim::detail::WeightedSearch::bounded);
        upperlim::detail::WeightedIntervalTable(n, c.fc.data(), c.fb.data(), w[0], w[1],
                                                every.data(), 1, kernel,
                                                upperlim::detail::WeightedSearch::every_interval);
        const std::int64_t at = first_difference(bounded, ref);
        ASSERT_EQ(at, -1) << c.what << ", n = " << n << ", weights " << w[0] << ", " << w[1]
                          << ", " << name(kernel) << ": first difference at m = " << at;
        ASSERT_EQ(first_difference(every, ref), -1) << c.what << ", n = " << n;
        for (double v : bounded) ASSERT_FALSE(std::signbit(v)) << c.what << ", n = " << n;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

TEST(WeightedIntervalTable, BoundedSearchFallsBackWhereItsBoundsDoNotHold) {
  // A background list that decreases somewhere, a negative weight (a trial mean below the
  // background), a NaN fraction: the search must take every interval and still give the double
  // loop's bits (the bounds assume non-decreasing lists and weights >= 0).
  const int n = 300;
  const auto fc = sorted_uniform_events(n, 12000);
  auto fb = sorted_uniform_events(n, 12001);
  std::swap(fb[100], fb[200]);  // fb[100] now above its neighbours
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto fc_nan = fc;
  fc_nan[150] = nan;
  struct Case {
    const char* what;
    const std::vector<double>& c;
    const std::vector<double>& b;
    double ws, wb;
  } cases[] = {{"decreasing background", fc, fb, 0.6, 0.4},
               {"negative signal weight", fc, sorted_uniform_events(n, 12001), -0.25, 1.25},
               {"NaN signal fraction", fc_nan, sorted_uniform_events(n, 12001), 0.6, 0.4}};
  for (const Case& c : cases) {
    const auto ref = reference_interval_table(c.c, c.b, c.ws, c.wb);
    for (IntervalKernel kernel : kKernels) {
      std::vector<double> f(n + 1, -1.0);
      upperlim::detail::WeightedIntervalTable(n, c.c.data(), c.b.data(), c.ws, c.wb, f.data(), 1,
                                              kernel, upperlim::detail::WeightedSearch::bounded);
      EXPECT_EQ(first_difference(f, ref), -1) << c.what << ", " << name(kernel);
    }
  }
}

TEST(WeightedIntervalTable, WithNoBackgroundShareEqualsThePlainTable) {
  const auto fc = sorted_uniform_events(300, 11);
  std::vector<double> fb(fc.size(), 0.5);  // never counts with weight 0
  std::vector<double> plain(301), weighted(301);
  BuildIntervalTable(300, fc.data(), plain.data());
  BuildWeightedIntervalTable(300, fc.data(), fb.data(), 1.0, 0.0, weighted.data());
  EXPECT_EQ(plain, weighted);
}

}  // namespace
