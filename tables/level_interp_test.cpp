// The level-list lookup's two searches: bisection over lists interpolated on demand where both
// bracketing lists rise steadily, the linear scan over the whole interpolated list elsewhere.
// They must give the same bits; the marking must refuse the lists where they might not.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "tables/level_interp.h"

namespace {

using Table = tables::detail::LevelTable<44, 51, 6>;

// A table on the grid mean(i) = e^((i-1)/20) whose lists rise from near 0 to near the mean, with
// levels cl(j) rising from 0.1 to 0.95; list lengths vary with m and i, some are shorter than 2.
std::unique_ptr<Table> rising_table(std::uint64_t seed) {
  auto t = std::make_unique<Table>();
  std::memset(static_cast<void*>(t.get()), 0, sizeof(Table));
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int j = 0; j < Table::kLevels; ++j) t->cl[j] = 0.1 + 0.85 * j / (Table::kLevels - 1);
  for (int i = 0; i < Table::kMeans; ++i) {
    t->mean[i] = std::exp(i / 20.0);
    t->meanlog[i] = std::log(t->mean[i]);
    for (int m = 0; m < Table::kSizes; ++m) {
      const std::int64_t n = (i + 3 * m) % 9 == 0 ? 1 : Table::kLevels - (i + m) % 7;
      t->nxcl[i][m] = n;
      double x = 0.02 * t->mean[i] * u(gen);
      for (std::int64_t j = 0; j < n; ++j) {
        x += t->mean[i] * (0.002 + 0.04 * u(gen));
        t->xcl[i][m][j] = x;
      }
    }
  }
  return t;
}

double lookup(const Table& t, std::int64_t m, double x, double mu, std::int64_t& icode) {
  return tables::detail::level_lookup(t, 20.0, m, x, mu, icode);
}

TEST(LevelLookup, BisectionGivesTheBitsOfTheLinearScan) {
  auto scan = rising_table(5);
  auto bisect = std::make_unique<Table>(*scan);
  tables::detail::mark_rising_lists(*bisect);
  int marked = 0;
  for (const auto& row : bisect->rising)
    for (bool r : row) marked += r ? 1 : 0;
  ASSERT_GT(marked, 200);  // nearly every pair: the bisection is what is being compared

  std::mt19937_64 gen(6);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 200000; ++k) {
    const double mu = std::exp(u(gen) * 2.6);            // 1 .. 13.5, the edges included
    const auto m = static_cast<std::int64_t>(u(gen) * 6);  // 0 .. 5
    // Contents over the whole list and beyond, and exactly on listed points now and then.
    double x = mu * (1.02 * u(gen));
    if (k % 7 == 0) {
      const auto i = tables::detail::trunc_clamp(20.0 * std::log(mu) + 1.0, 1, 50);
      x = scan->xcl[i - 1][m][static_cast<std::size_t>(u(gen) * 40)];
    }
    std::int64_t c1 = -7, c2 = -7;
    const double a = lookup(*scan, m, x, mu, c1);
    const double b = lookup(*bisect, m, x, mu, c2);
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "m " << m << " x " << x << " mu " << mu;
    ASSERT_EQ(c1, c2);
  }
  // A NaN content takes the same road in both searches.
  std::int64_t c1 = -7, c2 = -7;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double a = lookup(*scan, 2, nan, 3.0, c1);
  const double b = lookup(*bisect, 2, nan, 3.0, c2);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(c1, c2);
}

TEST(LevelLookup, MarksOnlyListsThatRiseByMoreThanRounding) {
  struct Case {
    const char* what;
    double step2;  // xcl[i][m][2] - xcl[i][m][1] in the lower list (the others rise by 0.1)
    bool rising;
  };
  const Case cases[] = {
      {"steady rise", 0.1, true},
      {"equal neighbours", 0.0, false},
      {"a fall", -0.05, false},
      {"a rise within rounding", 1e-13, false},
  };
  for (const Case& c : cases) {
    auto t = rising_table(9);
    for (int j = 0; j < 10; ++j) {
      t->xcl[20][3][j] = 1.0 + 0.1 * j;
      t->xcl[21][3][j] = 1.2 + 0.1 * j;
    }
    t->nxcl[20][3] = t->nxcl[21][3] = 10;
    t->xcl[20][3][2] = t->xcl[20][3][1] + c.step2;
    tables::detail::mark_rising_lists(*t);
    EXPECT_EQ(t->rising[20][3], c.rising) << c.what;
    EXPECT_FALSE(t->rising[50][3]) << "the last mean has no upper neighbour";
  }
}

TEST(LevelLookup, APreparedMeanGivesTheBitsOfTheDirectLookup) {
  // Prepared once per (m, mu), then looked up at many contents: rules 1 to 11 all reached (mu
  // below 1 and beyond the last mean, short lists, contents beyond mu and at or below 0).
  auto t = rising_table(11);
  // A fall in the lists of two neighbouring means: their preparations must keep the linear scan.
  for (int i : {29, 30}) t->xcl[i][1][21] = t->xcl[i][1][17];  // where the bisection looks first
  tables::detail::mark_rising_lists(*t);
  ASSERT_FALSE(t->rising[29][1]);
  std::mt19937_64 gen(12);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  tables::detail::LevelPrep<44> p;
  for (int k = 0; k < 4000; ++k) {
    double mu = k % 50 == 0 ? -0.5 : std::exp(-0.3 + u(gen) * 3.0);  // 0.74 .. 14.9
    if (k % 5 == 0) mu = std::exp((29.0 + u(gen)) / 20.0);  // between means 30 and 31 (1-based)
    auto m = static_cast<std::int64_t>(u(gen) * 8) - 1;  // -1 .. 6
    if (k % 5 == 0) m = 1;
    tables::detail::prepare_level(*t, 20.0, m, mu, p);
    for (int q = 0; q < 50; ++q) {
      const double x = q == 0 ? 0.0 : q == 1 ? mu : mu * (1.05 * u(gen) - 0.02);
      std::int64_t c1 = -7, c2 = -7;
      const double a = lookup(*t, m, x, mu, c1);
      const double b = tables::detail::level_from_prep(p, x, mu, c2);
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "m " << m << " x " << x << " mu " << mu;
      ASSERT_EQ(c1, c2);
    }
  }
}

TEST(LevelLookup, TheEndPointIsGamdisBitForBitOnAMarkedTable) {
  // Rule 8 returns the end point P(m+1, mu) itself: it must be GAMDIS's value, whichever way the
  // lookup forms it (with the logarithm and ln Gamma it already holds).
  auto t = rising_table(13);
  tables::detail::mark_rising_lists(*t);
  ASSERT_TRUE(t->lgam_ready);
  std::mt19937_64 gen(14);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int listed = 0;
  for (int k = 0; k < 3000; ++k) {
    const double mu = std::exp(u(gen) * 3.9);  // 1 .. 49, inside the table
    const auto m = static_cast<std::int64_t>(u(gen) * 6);
    std::int64_t code = -7;
    const double got = lookup(*t, m, mu, mu, code);
    if (code != 0) continue;  // a short list: cl(2) instead
    const double want = GAMDIS(mu, static_cast<double>(m + 1));
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "m " << m << " mu " << mu;
    ++listed;
  }
  EXPECT_GT(listed, 1000);
}


// Every bin of the shipped tables' grids (e^(k/10) to 54.6 for sizes 0 .. 50, e^(k/20) to 12.2
// for 0 .. 5): check(lo, hi, m) for each bin [lo, hi) and size m.
template <class Check>
void for_every_bin_of_the_grids(Check check) {
  struct Grid {
    double per_log;
    int bins, sizes;
  };
  for (const Grid g : {Grid{10.0, 40, 51}, Grid{20.0, 50, 6}})
    for (int k = 0; k < g.bins; ++k)
      for (int m = 0; m < g.sizes; ++m) check(std::exp(k / g.per_log), std::exp((k + 1) / g.per_log), m);
}

// The lower bound of the end point that lets a lookup skip GAMDIS (LevelTable::top_low): GAMDIS
// at any mean of a bin is at least its value at the bin's lower mean less 1e-4, at 200 means in
// each bin of the grids, its upper end's neighbour included.
TEST(LevelLookup, TheEndPointsLowerBoundHoldsOverEveryBinOfTheGrids) {
  for_every_bin_of_the_grids([](double lo, double hi, int m) {
    const double a = static_cast<double>(m + 1);
    const double bound = GAMDIS(lo, a) - 1e-4;
    for (int q = 0; q <= 200; ++q) {
      const double mu = q == 200 ? std::nextafter(hi, 0.0) : lo + (hi - lo) * q / 200.0;
      ASSERT_GE(GAMDIS(mu, a), bound) << "m " << m << " mu " << mu;
    }
  });
}

// The upper bound of the end point without GAMDIS (LevelsOnce::bound_above): GAMDIS at any mean
// of a bin is below its value at the bin's upper mean plus 1e-4, written as that mean's top_low
// (GAMDIS less 1e-4) plus 2e-4, on the same grids, its lower end's neighbour included.
TEST(LevelLookup, TheEndPointsUpperBoundHoldsOverEveryBinOfTheGrids) {
  for_every_bin_of_the_grids([](double lo, double hi, int m) {
    const double a = static_cast<double>(m + 1);
    const double bound = (GAMDIS(hi, a) - 1e-4) + 2e-4;
    for (int q = 0; q <= 200; ++q) {
      const double mu = q == 0 ? std::nextafter(lo, 0.0) : lo + (hi - lo) * q / 200.0;
      ASSERT_LT(GAMDIS(mu, a), bound) << "m " << m << " mu " << mu;
    }
  });
}

// A lookup that leaves the end point to be worked out where it is used gives the bits and codes
// of one that works it out first: contents near the mean (where the clamp and the end point
// matter), through the whole list, on a marked table.
TEST(LevelLookup, ALazyEndPointGivesTheBitsOfTheEndPointWorkedOutFirst) {
  auto t = rising_table(15);
  tables::detail::mark_rising_lists(*t);
  std::mt19937_64 gen(16);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int lazy = 0;
  for (int k = 0; k < 20000; ++k) {
    const double mu = std::exp(u(gen) * 2.45);
    const auto m = static_cast<std::int64_t>(u(gen) * 6);
    const double x = mu * (k % 2 == 0 ? 0.9 + 0.10001 * u(gen) : 1.00001 * u(gen));
    tables::detail::MeanBin b1, b2;
    const auto exact = tables::detail::level_head(*t, 20.0, b1, m, mu, false);
    const auto later = tables::detail::level_head(*t, 20.0, b2, m, mu, true);
    if (!later.known) ++lazy;
    std::int64_t c1 = -7, c2 = -7;
    const double v1 = tables::detail::level_tail(*t, exact, b1, m, x, mu, c1, nullptr);
    const double v2 = tables::detail::level_tail(*t, later, b2, m, x, mu, c2, nullptr);
    ASSERT_EQ(std::memcmp(&v1, &v2, sizeof v1), 0) << "m " << m << " x " << x << " mu " << mu;
    ASSERT_EQ(c1, c2);
  }
  EXPECT_GT(lazy, 10000);
}

}  // namespace
