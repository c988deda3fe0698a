// The lookup memo: every answer bit for bit the direct lookup's, the admission of recurring means,
// its bounds, and a fresh start on another table set; the same for the lookups of one pass at a
// mean without a memo (LevelsOnce) and for searches started from hints, right or wrong; the
// level bounds of the memo's sizes.

#include "tables/lookup_memo.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tables/lookups.h"
#include "tables/table_set.h"

namespace {

using tables::LookupMemo;

std::shared_ptr<const tables::TableSet> shipped(tables::TableOptions options = {}) {
  const auto load = tables::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables", options);
  if (!load) ADD_FAILURE() << load.error->message();
  return load.tables;
}

// Memoises mu (three sightings) and returns its memo.
LookupMemo::Mean* memoised(LookupMemo& memo, const tables::TableSet& t, double mu) {
  LookupMemo::Mean* at = nullptr;
  for (int k = 0; k < 3 && at == nullptr; ++k) at = memo.find(t, mu);
  return at;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(LookupMemo, GivesTheDirectLookupsBitsAndStatusesOnTheShippedTables) {
  // Both level tables and both hand-overs (mu 12 and just above, m 5 and 6), sizes past the
  // memo's (16 and up go direct), contents over the whole range and at its ends; the finer
  // table switched on and off.
  for (bool fine : {true, false}) {
    tables::TableOptions options;
    options.fine_levels = fine;
    const auto t = shipped(options);
    ASSERT_TRUE(t);
    LookupMemo memo;
    std::mt19937_64 gen(fine ? 21 : 22);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> means = {0.5, 1.0, 2.5, 3.0, 11.99, 12.0, 12.000001, 29.3, 54.5};
    for (int k = 0; k < 150; ++k) means.push_back(0.9 + 53.6 * u(gen));
    int checked = 0;
    for (double mu : means) {
      LookupMemo::Mean* at = memoised(memo, *t, mu);
      ASSERT_NE(at, nullptr) << mu;
      LookupMemo::Levels levels(*t, *at);
      for (int pass = 0; pass < 2; ++pass) {  // preparing, then prepared
        for (std::int64_t m : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 15, 16, 30, 50, 60}) {
          for (int q = 0; q < 25; ++q) {
            const double x = q == 0 ? 0.0 : q == 1 ? mu : q == 2 ? -0.1 : mu * 1.03 * u(gen);
            std::int64_t c1 = -7, c2 = -7;
            const double want = tables::conflevnew(*t, m, x, mu, c1);
            const double got = levels.conflevnew(m, x, c2);
            ASSERT_EQ(bits(got), bits(want)) << "m " << m << " x " << x << " mu " << mu;
            ASSERT_EQ(c2, c1) << "m " << m << " x " << x << " mu " << mu;
            ++checked;
          }
        }
      }
      // The critical value, at alternating settings (the memo keeps the last one).
      for (double cl : {0.9, 0.95, 0.9, 0.8}) {
        for (std::int64_t ifmin : {1, 3, 1}) {
          tables::CMaxinfError e1, e2;
          const double want = tables::cmaxinf(*t, cl, ifmin, mu, e1);
          const double got = LookupMemo::cmaxinf(*t, *at, cl, ifmin, e2);
          ASSERT_EQ(bits(got), bits(want)) << cl << " " << ifmin << " " << mu;
          ASSERT_EQ(e2, e1);
        }
      }
      tables::CMaxinfError e1, e2;
      const double want = tables::cmaxinf(*t, 0.999, 1, mu, e1);  // out of range: not kept
      const double got = LookupMemo::cmaxinf(*t, *at, 0.999, 1, e2);
      EXPECT_EQ(bits(got), bits(want));
      EXPECT_EQ(e2, e1);
      EXPECT_NE(e1, tables::CMaxinfError::none);
    }
    EXPECT_GT(checked, 100000);
  }
}

TEST(LookupMemo, KeepsAMeanFromItsThirdSightingWithinItsRange) {
  const auto t = shipped();
  ASSERT_TRUE(t);
  LookupMemo memo;
  EXPECT_EQ(memo.find(*t, 3.0), nullptr);
  EXPECT_EQ(memo.find(*t, 3.0), nullptr);
  LookupMemo::Mean* at = memo.find(*t, 3.0);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(memo.find(*t, 3.0), at);
  EXPECT_EQ(memo.means(), 1);
  // Only exactly the same double.
  EXPECT_EQ(memo.find(*t, std::nextafter(3.0, 4.0)), nullptr);
  // Outside 0 < mu <= 54.5 (and NaN) never.
  for (double mu : {0.0, -1.0, 54.500001, 100.0, std::nan("")}) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(memo.find(*t, mu), nullptr) << mu;
  }
  EXPECT_NE(memoised(memo, *t, 54.5), nullptr);
  // Switched off: nothing is found, not even what was kept.
  memo.set_enabled(false);
  EXPECT_EQ(memo.find(*t, 3.0), nullptr);
  memo.set_enabled(true);
  EXPECT_EQ(memo.find(*t, 3.0), at);
}

// A grid walked again and again, in order, backwards and with other means between its points,
// some kept and some not: every find gives the memo of its own mean, the same one each time.
TEST(LookupMemo, FindsEachMeanOfARepeatedWalk) {
  const auto t = shipped();
  ASSERT_TRUE(t);
  LookupMemo memo;
  std::vector<double> grid;
  for (double x = 2.5; grid.size() < 40; x += 0.01) grid.push_back(x);
  std::vector<LookupMemo::Mean*> first(grid.size(), nullptr);
  std::mt19937_64 gen(34);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int walk = 0; walk < 12; ++walk) {
    for (std::size_t k = 0; k < grid.size(); ++k) {
      const std::size_t i = walk % 4 == 3 ? grid.size() - 1 - k : k;
      if (walk % 3 == 2 && k % 5 == 0) memo.find(*t, 1.0 + 50.0 * u(gen));  // seen once
      if (walk % 3 == 1 && k % 7 == 0) memo.find(*t, grid[(i * 13) % grid.size()]);
      LookupMemo::Mean* at = memo.find(*t, grid[i]);
      if (walk == 0) {
        EXPECT_EQ(at, nullptr);
      }
      if (walk < 2) continue;  // the third sighting may come in walk 1 (the means in between)
      ASSERT_NE(at, nullptr) << walk << " " << i;
      EXPECT_EQ(bits(at->mu), bits(grid[i]));
      if (first[i] == nullptr) first[i] = at;
      EXPECT_EQ(at, first[i]);
    }
  }
}

TEST(LookupMemo, HoldsAtMostItsCapacityAndStartsAfreshOnAnotherTableSet) {
  const auto t = shipped();
  const auto other = shipped();
  ASSERT_TRUE(t && other);
  LookupMemo memo;
  for (int k = 0; k < LookupMemo::kMaxMeans; ++k) {
    ASSERT_NE(memoised(memo, *t, 1.0 + 0.01 * k), nullptr) << k;
  }
  EXPECT_EQ(memo.means(), LookupMemo::kMaxMeans);
  EXPECT_EQ(memoised(memo, *t, 40.123), nullptr);  // full: answered directly from now on
  EXPECT_NE(memo.find(*t, 1.0), nullptr);
  // Another set: what the memo held belongs to the first one.
  EXPECT_EQ(memo.find(*other, 1.0), nullptr);
  EXPECT_EQ(memo.means(), 0);
}

TEST(MeanLevels, GivesTheDirectLookupsBitsForEverySizeAtItsMean) {
  // Sizes beyond the coarse table (P(m+1, mu) there) and beyond the prepared ones, means on both
  // tables and outside the memo's range (looked up directly).
  const auto t = shipped();
  ASSERT_TRUE(t);
  std::mt19937_64 gen(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double mu : {0.7, 1.6, 5.0, 12.0, 12.5, 33.3, 54.5, 60.0}) {
    tables::MeanLevels levels(*t, mu);
    EXPECT_EQ(levels.mean(), mu);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::int64_t m = -1; m < 140; ++m) {
        for (int q = 0; q < 12; ++q) {
          const double x = q == 0 ? mu : mu * 1.02 * u(gen);
          std::int64_t c1 = -7, c2 = -7;
          const double want = tables::conflevnew(*t, m, x, mu, c1);
          const double got = levels.conflevnew(m, x, c2);
          ASSERT_EQ(bits(got), bits(want)) << "m " << m << " x " << x << " mu " << mu;
          ASSERT_EQ(c2, c1);
        }
      }
    }
  }
}

// Hints as a pass sequence leaves them (nearby contents, the same size) and hints set at random
// (most of them wrong): every lookup through a memo and through LevelsOnce (with and without the
// size's head worked out first, which bounds its level) gives the direct lookup's value and
// status, on both tables, with the finer table on and off.
TEST(LevelHints, LeaveEveryLookupAsTheDirectOneWhateverTheirValue) {
  for (bool fine : {true, false}) {
    tables::TableOptions options;
    options.fine_levels = fine;
    const auto t = shipped(options);
    ASSERT_TRUE(t);
    LookupMemo memo;
    std::mt19937_64 gen(fine ? 31 : 32);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    LookupMemo::Hints hints = {};
    int checked = 0;
    for (int k = 0; k < 300; ++k) {
      const double mu = k % 10 == 0 ? 0.5 + 60.0 * u(gen) : 1.0 + 20.0 * u(gen);
      LookupMemo::Mean* at = memoised(memo, *t, mu);
      const bool random_hints = k % 3 == 0;
      for (int walk = 0; walk < 4; ++walk) {
        tables::detail::LevelsOnce once(*t, mu, hints);
        std::unique_ptr<LookupMemo::Levels> levels;
        if (at != nullptr) levels = std::make_unique<LookupMemo::Levels>(*t, *at, &hints);
        const double share = u(gen);
        for (std::int64_t m : {0, 1, 2, 3, 5, 6, 9, 15, 20, 50, 55}) {
          // A content near the last one of this size (the hint of a sequence), or anywhere.
          const double x = mu * std::fmin(1.0, share * (1.0 + 0.01 * walk) + 0.02 * m * u(gen));
          if (random_hints) {
            for (auto& h : hints.fine) h = static_cast<std::uint8_t>(u(gen) * 50);
            for (auto& h : hints.coarse) h = static_cast<std::uint8_t>(u(gen) * 50);
          }
          std::int64_t c1 = -7, c2 = -7, c3 = -7;
          const double want = tables::conflevnew(*t, m, x, mu, c1);
          // Every other walk works out the size's head first (its bound), as a sign pass does.
          const double b = walk % 2 == 1 ? once.bound(m, x) : std::nan("");
          const double got = once.conflevnew(m, x, c2);
          ASSERT_EQ(bits(got), bits(want)) << "m " << m << " x " << x << " mu " << mu;
          ASSERT_EQ(c2, c1) << "m " << m << " x " << x << " mu " << mu;
          if (!std::isnan(b)) {
            ASSERT_LE(got, b) << "m " << m << " x " << x << " mu " << mu;
          }
          // Contents outside the bound's range after the head is kept: the lookup's own rules.
          for (double y : {1.02 * mu, 0.0, -0.5}) {
            std::int64_t d1 = -7, d2 = -7;
            const double want_y = tables::conflevnew(*t, m, y, mu, d1);
            ASSERT_EQ(bits(once.conflevnew(m, y, d2)), bits(want_y)) << "m " << m << " y " << y;
            ASSERT_EQ(d2, d1);
          }
          if (levels != nullptr) {
            if (random_hints) hints.fine[0] = hints.coarse[0] = 3;
            const double memo_got = levels->conflevnew(m, x, c3);
            ASSERT_EQ(bits(memo_got), bits(want)) << "m " << m << " x " << x << " mu " << mu;
            ASSERT_EQ(c3, c1);
          }
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 10000);
  }
}

// The bound of a memoised size is at least every level the lookup gives for a content in
// 0 < x <= 1.00001 mu, and it is reached: at x = mu the lookup gives it (or, for a size beyond
// the tables, P(m+1, mu) is all it gives).
TEST(LookupMemo, BoundsEveryLevelOfASizeAtItsMean) {
  const auto t = shipped();
  ASSERT_TRUE(t);
  LookupMemo memo;
  std::mt19937_64 gen(33);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 120; ++k) {
    const double mu = k < 10 ? 0.2 + 0.1 * k : 1.0 + 53.5 * u(gen);
    LookupMemo::Mean* at = memoised(memo, *t, mu);
    ASSERT_NE(at, nullptr);
    LookupMemo::Levels levels(*t, *at);
    for (std::int64_t m = 0; m < LookupMemo::kSizes; ++m) {
      const double b = levels.bound(m);
      std::int64_t code = 0;
      EXPECT_EQ(bits(levels.conflevnew(m, mu, code)), bits(b)) << "m " << m << " mu " << mu;
      for (int q = 0; q < 200; ++q) {
        const double x = q == 0 ? 1.00001 * mu : q == 1 ? 1e-300 : 1.00001 * mu * u(gen);
        const double c = tables::conflevnew(*t, m, x, mu, code);
        ASSERT_LE(c, b) << "m " << m << " x " << x << " mu " << mu;
      }
    }
  }
}

// The bound of a pass at a mean without a memo that skips GAMDIS (LevelsOnce::bound_above) is at
// least the head's own bound (LevelsOnce::bound), each from a pass of its own, at means across
// both tables' grids (the fine one below 12.2, means below 1 and at the grids' listed means
// included) and every size a pass bounds; and where it is finite every level of the size lies
// below it. Both read the same families.
TEST(LevelsOnce, BoundWithoutGamdisIsAtLeastTheHeadsBound) {
  const auto t = shipped();
  ASSERT_TRUE(t);
  std::mt19937_64 gen(34);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int finite = 0;
  for (int k = 0; k < 3000; ++k) {
    double mu = k % 3 == 0 ? 0.5 + 12.0 * u(gen) : 0.2 + 54.3 * u(gen);
    if (k % 50 == 0) mu = std::exp((k / 50 % 40) / 10.0);  // a listed mean of the coarse grid
    tables::detail::LevelHints h1 = {}, h2 = {};
    for (std::int64_t m = 0; m < tables::detail::LevelsOnce::kHeads; ++m) {
      tables::detail::LevelsOnce a(*t, mu, h1), b(*t, mu, h2);
      const double x = mu * u(gen);
      const double above = a.bound_above(m, x), exact = b.bound(m, x);
      ASSERT_FALSE(above < exact) << "m " << m << " mu " << mu;
      if (std::isfinite(above) && above != exact) {
        ++finite;
        std::int64_t code = 0;
        for (int q = 0; q < 20; ++q) {
          ASSERT_LE(tables::conflevnew(*t, m, 1.00001 * mu * u(gen), mu, code), above);
        }
      }
    }
  }
  EXPECT_GT(finite, 10000);  // the bound without GAMDIS was really taken
}

// Contents exactly at the interpolated listed points and one step beside them, each with the
// hints that bracket it (the comparisons of a hint's check meet equality there).
TEST(LevelHints, LeaveLookupsAtTheListedPointsAsTheDirectOnes) {
  const auto t = shipped();
  ASSERT_TRUE(t);
  LookupMemo memo;
  LookupMemo::Hints hints = {};
  int checked = 0;
  for (double mu : {1.3, 2.5, 3.7, 6.1, 11.9, 12.5, 30.0, 54.0}) {
    LookupMemo::Mean* at = memoised(memo, *t, mu);
    ASSERT_NE(at, nullptr);
    LookupMemo::Levels levels(*t, *at, &hints);
    for (std::int64_t m = 0; m < 12; ++m) {
      levels.bound(m);  // prepared
      const bool fine = at->use[m] == LookupMemo::Mean::kFine;
      const std::int64_t n = fine ? at->fine[m].n : at->coarse[m].n;
      const double* xs = fine ? at->fine[m].xcl2 : at->coarse[m].xcl2;
      const bool list = fine ? at->fine[m].kind == tables::detail::FinePrep::list
                             : at->coarse[m].kind == tables::detail::CoarsePrep::list;
      if (!list) continue;
      for (std::int64_t j = 1; j <= n + 1; ++j) {
        for (double x : {xs[j], std::nextafter(xs[j], 0.0), std::nextafter(xs[j], 1e9)}) {
          for (std::int64_t h = j - 1; h <= j + 1; ++h) {
            auto* slot = fine ? hints.fine_at(m) : hints.coarse_at(m);
            *slot = static_cast<std::uint8_t>(h < 0 ? 0 : h);
            std::int64_t c1 = -7, c2 = -7, c3 = -7;
            const double want = tables::conflevnew(*t, m, x, mu, c1);
            const double got = levels.conflevnew(m, x, c2);
            ASSERT_EQ(bits(got), bits(want)) << "m " << m << " j " << j << " mu " << mu;
            ASSERT_EQ(c2, c1);
            *slot = static_cast<std::uint8_t>(h < 0 ? 0 : h);
            tables::detail::LevelsOnce once(*t, mu, hints);
            ASSERT_EQ(bits(once.conflevnew(m, x, c3)), bits(want)) << "m " << m << " j " << j;
            ASSERT_EQ(c3, c1);
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 5000);
}

}  // namespace

// The sign passes' content table: every content on the decided side of a threshold gives a
// level on that side of cv, checked against the direct lookup on dense contents, on the
// thresholds themselves and one step beside them, and on the interpolated listed points (where
// the pieces join), over the shipped tables' memoised means and critical values of the kind the
// scan meets.
// Both level rules: the deficit form is not bounded by the thresholds (its lists say nothing),
// so the share decided is asserted for the rule as specified.
class LevelThresholdsBothRules : public ::testing::TestWithParam<bool> {};

TEST_P(LevelThresholdsBothRules, DecideOnlyWhatTheDirectLookupGives) {
  const bool deficit = GetParam();
  const auto t = shipped(tables::TableOptions{.deficit_levels = deficit});
  ASSERT_TRUE(t);
  LookupMemo memo;
  std::mt19937_64 gen(34);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int decided = 0, contents = 0;
  for (int k = 0; k < 80; ++k) {
    const double mu = k < 5 ? 0.3 + 0.2 * k : 1.0 + 53.5 * u(gen);
    LookupMemo::Mean* at = memoised(memo, *t, mu);
    ASSERT_NE(at, nullptr);
    LookupMemo::Levels levels(*t, *at);
    for (const double cv : {0.3, 0.9, 0.9476, 0.985, 0.999}) {
      for (std::int64_t m = 0; m < LookupMemo::kSizes; ++m) levels.bound(m);
      const auto& th = levels.thresholds(cv, 0xffffu);
      for (std::int64_t m = 0; m < LookupMemo::kSizes; ++m) {
        std::vector<double> xs;
        for (int q = 0; q < 400; ++q) xs.push_back(1.2 * mu * u(gen));
        for (const double v : {th.th_below[m], th.th_above[m], th.th_positive[m]}) {
          xs.push_back(v);
          xs.push_back(std::nextafter(v, 0.0));
          xs.push_back(std::nextafter(v, 2.0 * v + 1.0));
        }
        for (const double x : xs) {
          if (!(x >= 0.0) || !std::isfinite(x)) continue;
          std::int64_t code = 0;
          const double c = tables::conflevnew(*t, m, x, mu, code);
          ++contents;
          if (x < th.th_below[m]) {
            ++decided;
            ASSERT_LT(c, cv) << "m " << m << " x " << x << " mu " << mu;
          }
          if (x > th.th_above[m]) {
            ++decided;
            ASSERT_GT(c, cv) << "m " << m << " x " << x << " mu " << mu;
          }
          if (x > th.th_positive[m]) {
            ASSERT_GT(c, 0.0) << "m " << m << " x " << x << " mu " << mu;
          }
        }
      }
    }
  }
  // The table decides most contents (the lookups stay for the few near a crossing of cv).
  if (!deficit) {
    EXPECT_GT(decided, contents * 9 / 10);
  }
}

INSTANTIATE_TEST_SUITE_P(LevelThresholds, LevelThresholdsBothRules, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deficit" : "Specified"; });

// A hand-made list whose parabolas overshoot: levels 0.5, 0.8, 0.9, 0.95 at contents 1, 1.1, 5
// and 5.05 (mean 10), so that the parabola through the middle points rises above 0.9 and falls
// back before 5; the thresholds must hold on dense contents there too.
TEST(LevelThresholds, HoldWhereAParabolaOvershootsItsPoints) {
  tables::detail::LevelPrep<22> p{};
  static const double cl[22] = {0.5, 0.8, 0.9, 0.95};
  p.kind = tables::detail::LevelPrep<22>::list;
  p.cl = cl;
  p.n = 4;
  p.value = 0.97;
  p.bisect = p.strict = true;
  p.buckets = false;
  const double mu = 10.0;
  const double xs[] = {0.0, 1.0, 1.1, 5.0, 5.05, mu};
  for (int j = 1; j <= 5; ++j) p.xcl2[j] = xs[j];
  for (const double cv : {0.85, 0.9, 0.93, 0.96}) {
    const tables::detail::LevelThresholds th = tables::detail::level_thresholds(p, mu, cv);
    bool over = false;
    for (int q = 1; q <= 200000; ++q) {
      const double x = 1.1 * mu * q / 200000.0;
      std::int64_t code = 0;
      const double c = tables::detail::level_from_prep(p, x, mu, code);
      if (c > cv && x < 5.0) over = true;
      if (x < th.below) {
        ASSERT_LT(c, cv) << x;
      }
      if (x > th.above) {
        ASSERT_GT(c, cv) << x;
      }
      if (x > th.positive) {
        ASSERT_GT(c, 0.0) << x;
      }
    }
    if (cv == 0.93) {
      EXPECT_TRUE(over) << "the fixture's parabola should overshoot 0.93";
    }
  }
}
