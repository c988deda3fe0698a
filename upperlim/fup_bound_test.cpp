// Bounds of fup over stretches of means (fup_bound): checked against fup itself at dense points
// inside each stretch, on random event lists and random stretches of the shipped tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tables/lookups.h"
#include "upperlim/engine.h"
#include "upperlim/fup_bound.h"
#include "upperlim/fupcom.h"
#include "upperlim/test_lists.h"

namespace {

using upperlim::detail::FupBound;
using upperlim::detail::FupCom;

// A state for n uniform events drawn from g (cl, fmin index as given, no background).
void fill(upperlim::detail::EngineState& st, std::int64_t n, std::mt19937_64& g, double cl,
          std::int64_t ifmin) {
  st.reserve(n);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2), fb(fc.size(), 0.0);
  for (std::int64_t i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = u(g);
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc[0] = 0.0;
  fc[static_cast<std::size_t>(n) + 1] = 1.0;
  upperlim::detail::prepare_problem(st, {n, fc.data(), fb.data(), 0.0, cl, ifmin, upperlim::Settings{}},
                                    upperlim::detail::Preparation::fup);
}

struct Tally {
  std::int64_t stretches = 0, bounded = 0, points = 0, outside = 0;
  double width = 0.0, spread = 0.0;  // sums of the bound's width and of fup's range seen
};

// Random stretches [a, b] of relative width up to `rel` from random means in [lo, hi], each
// checked at `points` means spread over it (both ends included).
Tally check_lists(int lists, std::int64_t n_lo, std::int64_t n_hi, double lo, double hi,
                  double rel, int points, std::uint64_t seed, double cl = 0.9,
                  bool deficit = false) {
  const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(deficit);
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Tally t;
  for (int l = 0; l < lists; ++l) {
    upperlim::detail::EngineState st;
    const std::int64_t n = n_lo + l % (n_hi - n_lo + 1);
    fill(st, n, g, cl, 1 + l % 3);
    FupCom& com = st.com;
    for (int s = 0; s < 20; ++s) {
      const double a = lo * std::exp(u(g) * std::log(hi / lo));
      const double end = upperlim::detail::bound_stretch_end(a);
      double b = a * (1.0 + rel * std::pow(u(g), 3.0));
      if (u(g) < 0.3) b = a * (1.0 + rel);  // the longest stretch the scan tries
      b = std::min(b, end);
      if (!(b > a)) continue;
      ++t.stretches;
      FupBound r;
      if (!upperlim::detail::fup_bound(tables, com, a, b, r)) continue;
      ++t.bounded;
      double vmin = 1e300, vmax = -1e300;
      for (int k = 0; k <= points; ++k) {
        const double x = k == points ? b : a + (b - a) * k / points;
        const double v = upperlim::detail::interval_confidence(tables, com, x);
        ++t.points;
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
        if (!(v >= r.lo && v <= r.hi)) {
          ++t.outside;
          ADD_FAILURE() << (deficit ? "deficit form: " : "") << "n " << n << " ifmin " << com.if1 << " [" << a << ", " << b << "] x "
                        << x << " fup " << v << " outside [" << r.lo << ", " << r.hi << "]";
        }
      }
      t.width += r.hi - r.lo;
      t.spread += vmax - vmin;
    }
  }
  if (std::getenv("FUP_BOUND_STATS") != nullptr) {
    std::printf("stretches %lld bounded %lld points %lld outside %lld width/spread %.3g\n",
                static_cast<long long>(t.stretches), static_cast<long long>(t.bounded),
                static_cast<long long>(t.points), static_cast<long long>(t.outside),
                t.width / std::max(t.spread, 1e-300));
  }
  return t;
}

TEST(FupBound, EnclosesFupAtDensePointsOfRandomStretchesBelow12) {
  const Tally t = check_lists(60, 1, 11, 1.0, 12.0, 0.1, 200, 11);
  EXPECT_EQ(t.outside, 0);
  EXPECT_GT(t.bounded, t.stretches / 2);  // the bound serves most stretches there
}

TEST(FupBound, EnclosesFupAtDensePointsOfRandomStretchesFrom12To54) {
  const Tally t = check_lists(40, 15, 40, 12.0, 54.5, 0.1, 200, 12);
  EXPECT_EQ(t.outside, 0);
  EXPECT_GT(t.bounded, t.stretches / 2);
}

TEST(FupBound, EnclosesFupOnTinyStretchesNearTheirEnds) {
  // Widths down to 1e-9 x: the rounding margins, not the slope, set the bound there.
  const Tally t = check_lists(30, 1, 30, 1.5, 54.0, 1e-6, 20, 13);
  EXPECT_EQ(t.outside, 0);
}

// With the levels' deficit form the same checks; the sizes near the whole range (m near n) take
// the deficit's blend there, so these lists reach it in most stretches.
TEST(FupBound, EnclosesFupWithTheDeficitFormBelow12) {
  const Tally t = check_lists(60, 1, 11, 1.0, 12.0, 0.1, 200, 21, 0.9, true);
  EXPECT_EQ(t.outside, 0);
  EXPECT_GT(t.bounded, t.stretches / 2);
}

TEST(FupBound, EnclosesFupWithTheDeficitFormFrom12To54) {
  const Tally t = check_lists(40, 15, 40, 12.0, 54.5, 0.1, 200, 22, 0.9, true);
  EXPECT_EQ(t.outside, 0);
  EXPECT_GT(t.bounded, t.stretches / 2);
}

TEST(FupBound, EnclosesFupWithTheDeficitFormOnTinyStretches) {
  const Tally t = check_lists(30, 1, 30, 1.5, 54.0, 1e-6, 20, 23, 0.9, true);
  EXPECT_EQ(t.outside, 0);
}

TEST(FupBound, KeepsTheSameAnswersWithBoundsKeptAcrossStretches) {
  // certify_stretch with one cache for all stretches of a list (as the scan uses it) against a
  // fresh cache for each stretch: the kept bins and deficit ratios must not change an answer.
  const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(true);
  std::mt19937_64 g(24);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int shown = 0;
  for (int l = 0; l < 40; ++l) {
    upperlim::detail::EngineState st;
    fill(st, 1 + l % 30, g, 0.9, 1 + l % 3);
    auto kept = std::make_unique<upperlim::detail::BoundCache>();
    upperlim::detail::prepare_bounds(tables, st.com.cl1, st.com.if1, *kept);
    for (int s = 0; s < 40; ++s) {
      const double a = 1.0 + 53.0 * u(g);
      const double b = std::min(a * (1.0 + 0.05 * u(g)), upperlim::detail::bound_stretch_end(a));
      if (!(b > a)) continue;
      for (const bool ex : {true, false}) {
        auto fresh = std::make_unique<upperlim::detail::BoundCache>();
        upperlim::detail::prepare_bounds(tables, st.com.cl1, st.com.if1, *fresh);
        const bool want = upperlim::detail::certify_stretch(tables, st.com, *fresh, a, b, ex);
        EXPECT_EQ(upperlim::detail::certify_stretch(tables, st.com, *kept, a, b, ex), want)
            << "list " << l << " [" << a << ", " << b << "] excluded " << ex;
        shown += want;
      }
    }
  }
  EXPECT_GT(shown, 100);  // the answers compared include many stretches shown
}

// Long lists (60 to 150 events, more sizes than the level tables hold): not excluded is shown
// only through the Poisson tail bound of the sizes above the stretch's means (the sizes above the
// tables' have no bound of their own). Wherever a stretch is shown, fup <= 0 at dense points of it.
TEST(FupBound, ShowsLongListsNotExcludedThroughThePoissonTailOnlyWhereFupIsNotPositive) {
  for (const bool deficit : {false, true}) {
    const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(deficit);
    std::mt19937_64 g(deficit ? 61 : 60);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int shown = 0, tried = 0;
    for (int l = 0; l < 6; ++l) {
      upperlim::detail::EngineState st;
      const std::int64_t n = 60 + 18 * l;
      fill(st, n, g, l % 2 ? 0.95 : 0.9, 1 + l % 3);
      auto cache = std::make_unique<upperlim::detail::BoundCache>();
      upperlim::detail::prepare_bounds(tables, st.com.cl1, st.com.if1, *cache);
      for (int s = 0; s < 12; ++s) {
        const double a = 2.0 * std::exp(u(g) * std::log(25.0));
        const double b = std::min(a * (1.0 + 0.04 * u(g)), upperlim::detail::bound_stretch_end(a));
        if (!(b > a)) continue;
        upperlim::detail::interval_confidence(tables, st.com, a);  // the lead size, as the scan has it
        ++tried;
        if (!upperlim::detail::certify_stretch(tables, st.com, *cache, a, b, false)) continue;
        ++shown;
        for (int k = 0; k <= 40; ++k) {
          const double x = k == 40 ? b : a + (b - a) * k / 40;
          const double v = upperlim::detail::interval_confidence(tables, st.com, x);
          EXPECT_LE(v, 0.0) << (deficit ? "deficit form: " : "") << "n " << n << " [" << a << ", "
                            << b << "] x " << x;
        }
      }
    }
    EXPECT_GT(shown, tried / 2) << "deficit " << deficit;  // the tail serves most of them
  }
}

// certify_stretch as the scan uses it (one cache per list, the bounds of whole mean bins and of
// their quarters kept across stretches): wherever a stretch is shown, fup keeps the sign class at
// dense points of it, on lists of 8 to 35 events and stretches up to 2 % long from 2 to 54.
TEST(FupBound, ShowsStretchesFromKeptBinAndQuarterBoundsOnlyWhereFupKeepsItsSign) {
  for (const bool deficit : {false, true}) {
    const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(deficit);
    std::mt19937_64 g(deficit ? 71 : 70);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int shown = 0;
    for (int l = 0; l < 12; ++l) {
      upperlim::detail::EngineState st;
      const std::int64_t n = 8 + (l * 7) % 28;
      fill(st, n, g, 0.9, 1 + l % 3);
      auto cache = std::make_unique<upperlim::detail::BoundCache>();
      upperlim::detail::prepare_bounds(tables, st.com.cl1, st.com.if1, *cache);
      // Stretches clustered as the scan's are, around a crossing (the last one below 54.5 of a
      // coarse walk), both goals.
      double centre = 0.0;
      bool before = upperlim::detail::interval_confidence(tables, st.com, 2.0) > 0.0;
      for (double x = 2.0; x < 54.0; x *= 1.01) {
        const bool now = upperlim::detail::interval_confidence(tables, st.com, x) > 0.0;
        if (now != before) centre = x;
        before = now;
      }
      if (centre == 0.0) continue;
      for (int s = 0; s < 60; ++s) {
        const double a = centre * (1.0 + 0.06 * (u(g) - 0.5));
        const double b = std::min(a * (1.0 + 0.02 * u(g)), upperlim::detail::bound_stretch_end(a));
        if (!(b > a) || a < 1.0) continue;
        const double fa = upperlim::detail::interval_confidence(tables, st.com, a);  // the lead
        const bool ex = fa > 0.0;
        if (!upperlim::detail::certify_stretch(tables, st.com, *cache, a, b, ex)) continue;
        ++shown;
        for (int k = 0; k <= 30; ++k) {
          const double x = k == 30 ? b : a + (b - a) * k / 30;
          const double v = upperlim::detail::interval_confidence(tables, st.com, x);
          EXPECT_EQ(v > 0.0, ex) << (deficit ? "deficit form: " : "") << "n " << n << " [" << a
                                 << ", " << b << "] x " << x << " fup " << v;
        }
      }
    }
    EXPECT_GT(shown, 100) << "deficit " << deficit;
  }
}

// The kept bounds of a size's level over a quarter of a mean bin and over the whole bin (those
// certify_stretch passes sizes over with): the level lies below them at dense means of the part.
TEST(FupBound, KeptBinAndQuarterBoundsHoldAtDenseMeans) {
  for (const bool deficit : {false, true}) {
    const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(deficit);
    std::mt19937_64 g(deficit ? 81 : 80);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int bounded = 0;
    for (int l = 0; l < 30; ++l) {
      upperlim::detail::EngineState st;
      const std::int64_t n = 1 + (l * 5) % 36;
      fill(st, n, g, 0.9, 1 + l % 3);
      auto cache = std::make_unique<upperlim::detail::BoundCache>();
      upperlim::detail::prepare_bounds(tables, st.com.cl1, st.com.if1, *cache);
      for (int s = 0; s < 20; ++s) {
        const double x = 1.2 * std::exp(u(g) * std::log(54.0 / 1.2));
        const auto m = static_cast<std::int64_t>(u(g) * static_cast<double>(n + 1)) % (n + 1);
        const double f = st.com.f[static_cast<std::size_t>(m)];
        const bool whole = s % 3 == 0;
        const double hi = upperlim::detail::kept_level_bound(tables, *cache, m, f, x, whole);
        if (!(hi < 2.0)) continue;
        ++bounded;
        // The part's means (as the lookup's bin and quarter are found), from x's grid.
        const bool fine = x <= 12.0 && m <= 5;
        const double per = fine ? 20.0 : 10.0;
        const double v = per * std::log(x) + 1.0, k = std::floor(v);
        const double j = whole ? 0.0 : std::min(3.0, std::floor((v - k) * 4.0));
        double lo_x = std::exp((k - 1.0 + j / 4.0) / per), hi_x = std::exp((k - 1.0 + (whole ? 4.0 : j + 1.0) / 4.0) / per);
        if (x <= 12.0) hi_x = std::min(hi_x, 12.0);
        else lo_x = std::max(lo_x, std::nextafter(12.0, 13.0)), hi_x = std::min(hi_x, 54.5);
        lo_x = std::max(lo_x, 1.0);
        for (int p = 0; p <= 50; ++p) {
          const double y = lo_x + (hi_x - lo_x) * p / 50;
          std::int64_t code = 0;
          const double c = tables::conflevnew(tables, m, y * f, y, code);
          EXPECT_LE(c, hi) << (deficit ? "deficit form: " : "") << "n " << n << " m " << m
                           << " x " << x << (whole ? " whole bin" : " quarter") << " at " << y;
        }
      }
    }
    EXPECT_GT(bounded, 200) << "deficit " << deficit;
  }
}

// The workspace's cache (problem_bounds) serves one list after another: the bins' and ratios'
// entries of the list before do not hold for the next, and answers are those of a fresh cache.
TEST(FupBound, AWorkspacesKeptBoundsServeEachNewListAsAFreshCache) {
  const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(true);
  std::mt19937_64 g(91);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  upperlim::detail::EngineState st;  // one workspace for all the lists
  int shown = 0, differ = 0;
  for (int l = 0; l < 30; ++l) {
    fill(st, 3 + (l * 7) % 30, g, 0.9, 1);
    upperlim::detail::BoundCache& kept = upperlim::detail::problem_bounds(tables, st.com);
    auto fresh = std::make_unique<upperlim::detail::BoundCache>();
    upperlim::detail::prepare_bounds(tables, st.com.cl1, st.com.if1, *fresh);
    for (int s = 0; s < 30; ++s) {
      // The same few bins for every list, so that a kept entry of one list would be read by the next.
      const double a = 5.0 + 20.0 * (s % 5) + 0.5 * u(g);
      const double b = std::min(a * (1.0 + 0.01 * u(g)), upperlim::detail::bound_stretch_end(a));
      upperlim::detail::interval_confidence(tables, st.com, a);
      for (const bool ex : {true, false}) {
        const bool want = upperlim::detail::certify_stretch(tables, st.com, *fresh, a, b, ex);
        differ += upperlim::detail::certify_stretch(tables, st.com, kept, a, b, ex) != want;
        shown += want;
      }
    }
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(shown, 100);
}

TEST(FupBound, DeclinesStretchesAcrossTheLookupsBreaks) {
  const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(false);
  upperlim::detail::EngineState st;
  std::mt19937_64 g(5);
  fill(st, 5, g, 0.9, 1);
  FupBound r;
  EXPECT_FALSE(upperlim::detail::fup_bound(tables, st.com, 11.9, 12.1, r));  // 12
  EXPECT_FALSE(upperlim::detail::fup_bound(tables, st.com, 54.0, 55.0, r));  // 54.5
  EXPECT_FALSE(upperlim::detail::fup_bound(tables, st.com, 0.5, 0.9, r));    // below 1
  // Across more than five nodes of the finer level table's grid, e^(k/20).
  EXPECT_FALSE(upperlim::detail::fup_bound(tables, st.com, 3.0, 3.0 * std::exp(0.3), r));
  EXPECT_EQ(upperlim::detail::bound_stretch_end(5.0), 12.0);
  EXPECT_EQ(upperlim::detail::bound_stretch_end(20.0), 54.5);
  // A background makes the interval table depend on the mean: no bound.
  upperlim::detail::EngineState bg;
  bg.reserve(2);
  const double fc[] = {0.0, 0.3, 0.6, 1.0}, fb[] = {0.0, 0.5, 0.8, 1.0};
  upperlim::detail::prepare_problem(bg, {2, fc, fb, 1.0, 0.9, 1, upperlim::Settings{}},
                                    upperlim::detail::Preparation::fup);
  EXPECT_FALSE(upperlim::detail::fup_bound(tables, bg.com, 3.0, 3.01, r));
}

// certify_stretch where the scan asks it, over the settings the tests above keep fixed: both
// level forms, every fmin index, cl on and off the level grids, lists of 1 to 40 events and some
// of 40 to 150 (the Poisson tail's sizes) of every kind of upperlim/test_lists.h. Stretches of
// relative length 1e-6 to 0.1 start at means where fup is within 0.03 of zero, on both sides of
// each crossing found by bisection and 0.1 % below it; each is asked for both sign classes, and
// every one shown keeps its class at 200 means (its ends, the doubles next to them, a regular
// grid and random means). Longer with UPPERLIM_SWEEP_SCALE (label long).
TEST(FupBound, ShownStretchesKeepTheirClassForEveryLevelFormClFminIndexAndKindOfList) {
  const int lists = 12 * upperlim::testing::sweep_scale();
  std::int64_t tried = 0, shown = 0;
  for (const bool deficit : {true, false}) {
    const upperlim::TableSet& tables = *upperlim::testing::shipped_tables(deficit);
    std::mt19937_64 rng(deficit ? 20270131 : 20270132);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int l = 0; l < lists; ++l) {
      const auto n = static_cast<std::int64_t>(l % 5 == 4 ? 40 + rng() % 110 : 1 + rng() % 40);
      const int kind = l % upperlim::testing::kListKinds;
      const std::vector<double> fs = upperlim::testing::sweep_list(rng, n, kind);
      const double cl = upperlim::testing::kSweepCls[rng() % std::size(upperlim::testing::kSweepCls)];
      const auto ifmin = static_cast<std::int64_t>(1 + rng() % 7);
      upperlim::detail::EngineState st;
      st.reserve(n);
      std::vector<double> fc(fs.size() + 2, 0.0);
      std::copy(fs.begin(), fs.end(), fc.begin() + 1);
      fc.back() = 1.0;
      upperlim::detail::prepare_problem(st, {n, fc.data(), fc.data(), 0.0, cl, ifmin, upperlim::Settings{}},
                                        upperlim::detail::Preparation::fup);
      FupCom& com = st.com;
      upperlim::detail::BoundCache& cols = upperlim::detail::problem_bounds(tables, com);
      auto fup = [&](double x) { return upperlim::detail::interval_confidence(tables, com, x); };
      std::vector<double> starts;
      const double hi = std::min(upperlim::kMeanMax, static_cast<double>(n) + 6.0 * std::sqrt(static_cast<double>(n)) + 8.0);
      double xp = 0.0, vp = 0.0;
      for (int k = 0; k < 600; ++k) {
        const double x = std::exp(k * std::log(hi) / 600.0);
        const double v = fup(x);
        if (std::fabs(v) < 3e-2 && u(rng) < 0.2) starts.push_back(x);
        if (k > 0 && (vp > 0.0) != (v > 0.0)) {
          double lo = xp, up = x;
          for (int j = 0; j < 50; ++j) {
            const double mid = 0.5 * (lo + up);
            ((fup(mid) > 0.0) == (v > 0.0) ? up : lo) = mid;
          }
          starts.insert(starts.end(), {lo, up, lo * (1.0 - 1e-3)});
        }
        xp = x;
        vp = v;
      }
      for (const double x0 : starts) {
        if (!(x0 >= 1.0)) continue;
        for (const double w : {1e-6, 1e-4, 1e-3, 1e-2, 3e-2, 0.1}) {
          const double b = std::min(x0 * (1.0 + w), upperlim::detail::bound_stretch_end(x0));
          if (!(b > x0)) continue;
          for (const bool ex : {false, true}) {
            fup(x0);  // the lead size, as the scan has it
            ++tried;
            if (!upperlim::detail::certify_stretch(tables, com, cols, x0, b, ex)) continue;
            ++shown;
            for (int j = 0; j <= 200; ++j) {
              double x = x0 + (b - x0) * (j % 2 == 1 ? u(rng) : j / 200.0);
              if (j == 1) x = std::nextafter(x0, b);
              if (j == 199) x = std::nextafter(b, x0);
              if (j == 200) x = b;
              const double v = fup(x);
              ASSERT_EQ(v > 0.0, ex) << (deficit ? "deficit" : "specified") << " list " << l << " n " << n
                                     << " kind " << kind << " cl " << cl << " fmin index " << ifmin
                                     << " [" << x0 << ", " << b << "] x " << x << " fup " << v;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(shown, tried / 5) << tried;
}

}  // namespace
