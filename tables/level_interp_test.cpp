// The level-list lookup's two searches: bisection over lists interpolated on demand where both
// bracketing lists rise steadily, the linear scan over the whole interpolated list elsewhere.
// They must give the same bits; the marking must refuse the lists where they might not. The
// deficit form's pieces (deficit_blend, the memo of node ratios, node_level) must give the bits
// of the form as first written (the whole working list, deficit_level).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "special/gamdis_bound.h"
#include "tables/families.h"
#include "tables/level_interp.h"
#include "tables/table_set.h"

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
// at any mean of a bin is at least its value at the bin's lower mean less kEndMargin, at 200 means in
// each bin of the grids, its upper end's neighbour included.
TEST(LevelLookup, TheEndPointsLowerBoundHoldsOverEveryBinOfTheGrids) {
  for_every_bin_of_the_grids([](double lo, double hi, int m) {
    const double a = static_cast<double>(m + 1);
    const double bound = GAMDIS(lo, a) - tables::detail::kEndMargin;
    for (int q = 0; q <= 200; ++q) {
      const double mu = q == 200 ? std::nextafter(hi, 0.0) : lo + (hi - lo) * q / 200.0;
      ASSERT_GE(GAMDIS(mu, a), bound) << "m " << m << " mu " << mu;
    }
  });
}

// The upper bound of the end point without GAMDIS (LevelsOnce::bound_above): GAMDIS at any mean
// of a bin is below its value at the bin's upper mean plus kEndMargin, written as that mean's
// top_low (GAMDIS less kEndMargin) plus twice it, on the same grids, its lower end's neighbour
// included.
TEST(LevelLookup, TheEndPointsUpperBoundHoldsOverEveryBinOfTheGrids) {
  for_every_bin_of_the_grids([](double lo, double hi, int m) {
    const double a = static_cast<double>(m + 1);
    const double bound = (GAMDIS(hi, a) - tables::detail::kEndMargin) + 2.0 * tables::detail::kEndMargin;
    for (int q = 0; q <= 200; ++q) {
      const double mu = q == 0 ? std::nextafter(lo, 0.0) : lo + (hi - lo) * q / 200.0;
      ASSERT_LT(GAMDIS(mu, a), bound) << "m " << m << " mu " << mu;
    }
  });
}

// The margin itself rests on the proof: over every bin of both grids, widened by 2e-3 of its
// width (the files' rounded means; fup_bound's stretches reach 1e-3 of a bin beyond its means),
// the largest proven error of GAMDIS(x, m + 1) under P plus the largest over P, each taken over
// 1,024 equal pieces of the bin (special::gamdis_error_bound), stays below kEndMargin. The
// pieces at x <= 1.5 with m = 0 (GAMDIS's Taylor branch, no bound there) take the direct
// argument's 3e-7 on either side (see kEndMargin). A change of GAMDIS, of the bound or of the
// grids that breaks the margin fails here; the largest sum is also held near its value
// (5.73e-5 at m = 50, x ~ 50.75), so that a margin far above the proof is noticed too.
TEST(LevelLookup, TheEndMarginHoldsGamdisProvenErrorOverEveryBinOfTheGrids) {
  constexpr int kPieces = 1024;
  constexpr double kTaylor = 3e-7;
  double largest = 0.0, most_below = 0.0, most_above = 0.0;
  int unproven = 0;
  for_every_bin_of_the_grids([&](double lo, double hi, int m) {
    const double w = 2e-3 * (hi - lo);
    const double a = std::max(1.0, lo - w), b = hi + w;
    double below = 0.0, above = 0.0;
    for (int p = 0; p < kPieces; ++p) {
      const double pa = a + (b - a) * p / kPieces;
      const double pb = p + 1 == kPieces ? b : a + (b - a) * (p + 1) / kPieces;
      special::ErrorBound e;
      if (!special::gamdis_error_bound(pa, pb, m, e)) {
        ASSERT_TRUE(m == 0 && pa <= 1.5) << "no bound, m " << m << " [" << pa << ", " << pb << "]";
        e.below = e.above = kTaylor;
        ++unproven;
      }
      below = std::max(below, e.below);
      above = std::max(above, e.above);
    }
    largest = std::max(largest, below + above);
    ASSERT_LT(below + above, tables::detail::kEndMargin) << "m " << m << " [" << a << ", " << b << "]";
    most_below = std::max(most_below, below);
    most_above = std::max(most_above, above);
  });
  // A stretch over several bins (GAMDIS at one end against another bin's) is covered too.
  EXPECT_LT(most_below + most_above, tables::detail::kEndMargin);
  EXPECT_GT(unproven, 0);  // the Taylor branch is reached (x <= 1.5, m = 0), and argued for
  EXPECT_GT(largest, 0.9 * tables::detail::kEndMargin);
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

// A preparation's bucket starts (LevelPrep::start) are found by one scan over the buckets; each
// must be where a scan from the third point for that bucket's bound stops, on lists that rise,
// fall in places or hold a NaN.
TEST(LevelLookup, BucketStartsAreWhereAScanFromTheThirdPointStops) {
  auto t = rising_table(19);
  for (int i = 5; i < 45; i += 4)
    for (int m = 0; m < Table::kSizes; ++m) {
      if (t->nxcl[i][m] < 12) continue;
      if (m % 3 == 0) t->xcl[i][m][8] = t->xcl[i][m][3];  // a fall
      if (m % 3 == 1) t->xcl[i][m][9] = std::nan("");
    }
  tables::detail::mark_rising_lists(*t);
  std::mt19937_64 gen(20);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto p = std::make_unique<tables::detail::LevelPrep<44>>();
  int with_buckets = 0;
  for (int k = 0; k < 5000; ++k) {
    const double mu = std::exp(u(gen) * 2.49);
    const auto m = static_cast<std::int64_t>(u(gen) * Table::kSizes);
    tables::detail::prepare_level(*t, 20.0, m, mu, *p);
    if (p->kind != tables::detail::LevelPrep<44>::list || !p->buckets) continue;
    ++with_buckets;
    const double width = (p->xcl2[p->n] - p->xcl2[2]) / tables::detail::LevelPrep<44>::kBuckets;
    for (int b = 0; b < tables::detail::LevelPrep<44>::kBuckets; ++b) {
      const double bound = p->xcl2[2] + (b - 1) * width;
      std::int64_t s = 3;
      while (s < p->n && !(p->xcl2[s] >= bound)) ++s;
      ASSERT_EQ(p->start[b], s) << "m " << m << " mu " << mu << " bucket " << b;
    }
  }
  EXPECT_GT(with_buckets, 3000);
}

// ---- The deficit form's pieces against the form as first written ----

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// The form as first written: a copy of the table without its derived node parts, which
// level_tail serves by the whole working list, the linear scan and deficit_level.
template <class T>
std::unique_ptr<T> plain_copy(const T& t) {
  auto p = std::make_unique<T>(t);
  p->nodes_ready = false;
  return p;
}

// Which of deficit_blend's roads a lookup took (for the coverage of the comparisons).
struct Roads {
  int low = 0, one = 0, mixed = 0, zero = 0;
};

template <class T>
void count_road(const T& t, double bins_per_log, std::int64_t m, double x, double mu, Roads& r) {
  if (!(mu >= 1.0 && mu < t.mean[T::kMeans - 1] && m >= 0 && m < T::kSizes && x > 0.0 &&
        x <= 0.99999 * mu))
    return;
  const double mulog = std::log(mu);
  const std::int64_t i = tables::detail::trunc_clamp(bins_per_log * mulog + 1.0, 1, T::kMeans - 1);
  if (std::min(t.nxcl[i - 1][m], t.nxcl[i][m]) <= 1) return;
  const auto d = tables::detail::deficit_nodes(t, i, m, mu, mulog);
  if (!d.ok) return;
  const auto rp = tables::detail::ratio_parts(d, t.cl, x / mu);
  if (rp.low >= 0.3 && d.w >= 0.0 && d.w <= 1.0) {
    ++r.low;
    return;
  }
  const double rr = rp.pos ? std::exp(rp.a + d.w * rp.b) : std::fmax(0.0, rp.a + d.w * rp.b);
  const double lambda = std::clamp((0.3 - d.p1mu * rr) / 0.2, 0.0, 1.0);
  ++(lambda == 1.0 ? r.one : lambda == 0.0 ? r.zero : r.mixed);
}

// Lookups of table t (the deficit form, its node parts derived) at random means, sizes and
// contents, through level_lookup_at (with and without a memo, with hints right or wrong) and
// through a preparation (the same), against the plain copy's level_lookup: the same bits and
// codes. Contents are mostly mu f for a few fixed shares f, as a pass over an event list makes
// them, so that the memo serves many of them; some anywhere, at the ends, beyond mu and NaN.
template <class T>
void expect_deficit_form_as_plain(const T& t, double bins_per_log, std::uint64_t seed, int means,
                                  Roads& roads) {
  ASSERT_TRUE(t.deficit && t.nodes_ready && t.lgam_ready);
  const auto plain = plain_copy(t);
  auto memo = std::make_unique<tables::detail::DeficitMemo>();
  auto prep = std::make_unique<tables::detail::LevelPrep<T::kLevels>>();
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double share[12];
  for (int q = 0; q < 12; ++q) share[q] = q < 4 ? 1.0 - 0.1 * u(gen) * u(gen) : u(gen);
  const double top = std::log(t.mean[T::kMeans - 1]);
  std::uint8_t hint = 0, hint2 = 0;
  int compared = 0;
  for (int k = 0; k < means; ++k) {
    if (k % 200 == 0)
      for (int q = 4; q < 12; ++q) share[q] = u(gen);  // another event list now and then
    // Means across the grid (a few beyond it), half of them in three bins that recur.
    double mu = std::exp((k % 2 == 0 ? u(gen) * 1.05 : (5 + 7 * (k % 3) + u(gen)) / bins_per_log / top) * top);
    if (k % 97 == 0) mu = 0.5 * u(gen);
    if (k % 11 == 0) mu = t.mean[static_cast<int>(u(gen) * T::kMeans)];  // at a tabulated mean
    auto m = static_cast<std::int64_t>(u(gen) * (T::kSizes + 1));  // NS: beyond the table
    if (k % 89 == 0) m = -1;
    tables::detail::prepare_level(t, bins_per_log, m, mu, *prep);
    for (int q = 0; q < 24; ++q) {
      double x = q < 12 ? mu * share[q] : mu * 1.02 * u(gen);
      if (q == 20) x = 0.99999 * mu;
      if (q == 21) x = std::nextafter(0.99999 * mu, 0.0);
      if (q == 22) x = std::nan("");
      if (q == 23) x = -0.0;
      if (k % 5 == 0) hint = static_cast<std::uint8_t>(u(gen) * 50);
      if (k % 7 == 0) hint2 = static_cast<std::uint8_t>(u(gen) * 50);
      std::int64_t c0 = -7, c1 = -7, c2 = -7, c3 = -7, c4 = -7;
      const double want = tables::detail::level_lookup(*plain, bins_per_log, m, x, mu, c0);
      tables::detail::MeanBin b1, b2;
      const double v1 = tables::detail::level_lookup_at(t, bins_per_log, b1, m, x, mu, c1, &hint, memo.get());
      const double v2 = tables::detail::level_lookup_at(t, bins_per_log, b2, m, x, mu, c2, nullptr, nullptr);
      const double v3 = tables::detail::level_from_prep(*prep, x, mu, c3, &hint2, memo.get());
      const double v4 = tables::detail::level_from_prep(*prep, x, mu, c4);
      ASSERT_EQ(bits_of(v1), bits_of(want)) << "memo: m " << m << " x " << x << " mu " << mu;
      ASSERT_EQ(bits_of(v2), bits_of(want)) << "no memo: m " << m << " x " << x << " mu " << mu;
      ASSERT_EQ(bits_of(v3), bits_of(want)) << "prepared, memo: m " << m << " x " << x << " mu " << mu;
      ASSERT_EQ(bits_of(v4), bits_of(want)) << "prepared: m " << m << " x " << x << " mu " << mu;
      ASSERT_TRUE(c1 == c0 && c2 == c0 && c3 == c0 && c4 == c0) << "m " << m << " x " << x << " mu " << mu;
      count_road(t, bins_per_log, m, x, mu, roads);
      ++compared;
    }
  }
  EXPECT_EQ(compared, means * 24);
}

std::shared_ptr<const tables::TableSet> shipped_deficit() {
  const auto load = tables::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables", tables::TableOptions{});
  if (!load) ADD_FAILURE() << load.error->message();
  return load.tables;
}

TEST(DeficitForm, ItsPiecesGiveThePlainFormsBitsOnBothShippedTables) {
  const auto set = shipped_deficit();
  ASSERT_TRUE(set);
  Roads coarse, fine;
  expect_deficit_form_as_plain(set->conflev().cltab, 10.0, 41, 6000, coarse);
  expect_deficit_form_as_plain(set->conflevnew().cltabnew, 20.0, 42, 6000, fine);
  // Every road of deficit_blend taken often on both (D >= 0.3 shown from the memo's bound, lambda
  // 1 without the rule's value, lambda between and 0 with it).
  for (const Roads& r : {coarse, fine}) {
    EXPECT_GT(r.low, 500);
    EXPECT_GT(r.one, 500);
    EXPECT_GT(r.mixed, 500);
    EXPECT_GT(r.zero, 100);
  }
}

// A table whose lists fall in places, repeat a content (0 / 0 in the rule's parabolas) or run
// up to the mean: the rule's value may be NaN there, which the form returns, so a lookup may
// leave it out only where the lists rise (rule_finite). Then the same with a NaN level (the
// rule's value NaN wherever a parabola reads it: no list counts as finite).
TEST(DeficitForm, ItsPiecesGiveThePlainFormsBitsOnListsThatFallOrRepeat) {
  for (bool unit : {true, false}) {
    auto t = rising_table(17);
    for (int i = 10; i < 40; i += 3)
      for (int m = 0; m < Table::kSizes; ++m) {
        const std::int64_t n = t->nxcl[i][m];
        if (n < 8) continue;
        if (m % 3 == 0) t->xcl[i][m][5] = t->xcl[i][m][4];             // a repeated content
        if (m % 3 == 1) t->xcl[i][m][6] = t->xcl[i][m][2];             // a fall
        if (m % 3 == 2) t->xcl[i][m][n - 1] = t->mean[i] * (1 - 1e-13);  // up to the mean
      }
    if (!unit) t->cl[30] = std::nan("");
    t->deficit = true;
    tables::detail::mark_rising_lists(*t);
    EXPECT_EQ(t->unit_levels, unit);
    tables::detail::mark_deficit_nodes(*t);
    Roads roads;
    expect_deficit_form_as_plain(*t, 20.0, unit ? 43 : 44, 4000, roads);
    EXPECT_GT(roads.one, 100);
  }
}

// node_level against list_level on every list of both shipped tables with two levels below its
// P(N > m): contents across the list, at and next to each listed content, in the tail up to the
// mean, below the first content, and NaN.
template <class T>
void expect_node_level_as_list_level(const T& t, std::uint64_t seed, int& rising, int& tail) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < T::kMeans; ++i)
    for (int m = 0; m < T::kSizes; ++m) {
      const tables::detail::NodeParts& q = t.node[i][m];
      if (q.n < 2) continue;
      rising += q.rises != 0 ? 1 : 0;
      const double* xs = t.xcl[i][m];
      const double mk = t.mean[i], m1 = static_cast<double>(m + 1);
      const auto X = [&](std::int64_t j) { return j <= q.n ? xs[j - 1] : mk; };
      const auto C = [&](std::int64_t j) { return j <= q.n ? t.cl[j - 1] : q.P; };
      std::vector<double> xv = {std::nan(""), 0.5 * xs[0], xs[q.n - 1] + 0.5 * (mk - xs[q.n - 1]),
                                0.99999 * mk};
      for (std::int64_t j = 0; j < q.n; ++j)
        for (double x : {xs[j], std::nextafter(xs[j], 0.0), std::nextafter(xs[j], 2 * mk)}) xv.push_back(x);
      for (int k = 0; k < 40; ++k) xv.push_back(mk * u(gen));
      for (double x : xv) {
        const double a = tables::detail::node_level(xs, q, mk, m1, t.cl, x);
        const double b = tables::detail::list_level(q.n, x, mk, q.P, q.p1, m1, X, C);
        ASSERT_EQ(bits_of(a), bits_of(b)) << "mean " << i << " m " << m << " x " << x;
        tail += x > xs[q.n - 1] ? 1 : 0;
      }
    }
}

TEST(DeficitForm, NodeLevelGivesListLevelsBitsOnEveryListOfBothShippedTables) {
  const auto set = shipped_deficit();
  ASSERT_TRUE(set);
  int rising = 0, tail = 0;
  expect_node_level_as_list_level(set->conflev().cltab, 45, rising, tail);
  expect_node_level_as_list_level(set->conflevnew().cltabnew, 46, rising, tail);
  EXPECT_GT(rising, 1000);  // the bisection is what is compared, and the tail
  EXPECT_GT(tail, 4000);
}

// The memo answers a key it holds without working it out again, and works out any other key:
// another content (its bits: -0 is not +0), another list, another table (serial).
TEST(DeficitForm, TheMemoServesOnlyTheExactKeyItHolds) {
  auto memo = std::make_unique<tables::detail::DeficitMemo>();
  const double lists[2] = {1.0, 2.0};
  int computed = 0;
  const auto get = [&](const double* list, std::uint64_t serial, double f) {
    return memo->get(list, serial, f, [&] {
      ++computed;
      return tables::detail::RatioParts{true, f, static_cast<double>(serial), list[0]};
    });
  };
  const auto a = get(&lists[0], 1, 0.25);
  EXPECT_EQ(computed, 1);
  const auto b = get(&lists[0], 1, 0.25);
  EXPECT_EQ(computed, 1);
  EXPECT_TRUE(b.pos);
  EXPECT_EQ(bits_of(b.a), bits_of(a.a));
  EXPECT_EQ(b.low, 1.0);
  get(&lists[0], 2, 0.25);
  get(&lists[1], 1, 0.25);
  get(&lists[0], 1, std::nextafter(0.25, 1.0));
  EXPECT_EQ(computed, 4);
  get(&lists[0], 1, 0.0);
  get(&lists[0], 1, -0.0);
  EXPECT_EQ(computed, 6);
  // A part without both ratios positive is kept as such (pos from low = -infinity).
  const double f = 0.75;
  memo->get(&lists[1], 3, f, [&] {
    return tables::detail::RatioParts{false, 1.0, 2.0, -std::numeric_limits<double>::infinity()};
  });
  const auto c = get(&lists[1], 3, f);
  EXPECT_FALSE(c.pos);
  EXPECT_EQ(c.b, 2.0);
}

TEST(DeficitForm, EachLoadedTableHasItsOwnSerial) {
  const auto one = shipped_deficit(), two = shipped_deficit();
  ASSERT_TRUE(one && two);
  const std::uint64_t s[4] = {one->conflev().cltab.serial, one->conflevnew().cltabnew.serial,
                              two->conflev().cltab.serial, two->conflevnew().cltabnew.serial};
  for (int a = 0; a < 4; ++a) {
    EXPECT_NE(s[a], 0u);
    for (int b = a + 1; b < 4; ++b) EXPECT_NE(s[a], s[b]);
  }
}

}  // namespace
