// CMax of an event list on the shipped tables: the engine's pruned passes (sizes whose levels
// are bounded by the largest one so far are not looked up) against the plain pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "special/special.h"
#include "upperlim/engine.h"
#include "upperlim/fupcom.h"
#include "upperlim/interval_table.h"

namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The bound is above GAMDIS itself (the largest level it bounds) on a table of means and sizes
// around the pruned sizes: from just above the series branch's start (a > x + 0.25), through the
// region where the bound nears the levels (P of 0.5 to 1e-3) into the far tail (results below
// the normal range included), for means from 0.25 to the finite-mean top 54.5. GAMDIS is the
// code the levels are made of (rules 4 and 8).
TEST(PoissonTailBound, LiesAboveGamdisBeyondTheMean) {
  int checked = 0;
  for (double x : {0.25, 0.5, 0.99, 1.0, 2.3, 5.0, 11.9, 12.0, 12.1, 20.0, 33.3, 54.0, 54.5}) {
    for (double a = std::floor(x + 0.26) + 1.0; a < x + 400.0; a += 1.0) {
      const double p = GAMDIS(x, a);
      const double b = upperlim::detail::poisson_tail_bound(a, std::log(x), x);
      ASSERT_GE(b, p) << "x " << x << ", a " << a;
      ++checked;
      // Not uselessly loose where it matters: within a factor 3 sqrt(a) of P near the mean.
      if (p > 1e-3) {
        EXPECT_LT(b, 3.0 * std::sqrt(a) * p) << "x " << x << ", a " << a;
      }
    }
  }
  EXPECT_GT(checked, 5000);
}

// Random sorted lists of 40 to 400 events (uniform, and clustered near one end so that many sizes
// hold little of the range), at means over the whole finite range (both level tables, the fine
// one's top at 12, the coarse sizes' end at 50 events), every fmin index: the pruned passes (with
// and without the workspace's memo of the mean) give the plain pass's maximum, maximising size,
// status and verdict, bit for bit. The lists where the bound could prune are counted, so that
// the comparison covers them.
TEST(CMaxOfEvents, PrunedPassesGiveThePlainPassesMaximumSizeAndStatus) {
  const auto load = upperlim::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables");
  ASSERT_TRUE(load) << load.error->message();
  const auto& tables = *load.tables;
  std::mt19937_64 gen(3232);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int sizes[] = {40, 41, 45, 51, 60, 90, 150, 220, 400};
  const double fmins[] = {0.0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5};
  tables::LookupMemo memo;
  tables::LookupMemo::Hints hints{}, memo_hints{};
  int prunable = 0, compared = 0;
  for (int trial = 0; trial < 360; ++trial) {
    const int n = sizes[trial % 9];
    std::vector<double> fc(static_cast<std::size_t>(n) + 2, 0.0);
    const bool clustered = trial % 2 == 1;
    for (int i = 1; i <= n; ++i) {
      const double v = u(gen);
      fc[static_cast<std::size_t>(i)] = clustered ? v * v * v : v;
    }
    std::sort(fc.begin() + 1, fc.end() - 1);
    fc[static_cast<std::size_t>(n) + 1] = 1.0;
    std::vector<double> f(static_cast<std::size_t>(n) + 2, 0.0);
    upperlim::detail::IntervalTable(n, fc.data(), f.data(), 1);
    for (int k = 0; k < 12; ++k) {
      const double x = k < 11 ? 0.25 + 54.25 * std::pow(u(gen), 1.5) : 54.5;
      const double fmin[1] = {fmins[(trial + k) % 7]};
      double want[1] = {0.0}, got[1] = {0.0}, memo_got[1] = {0.0};
      std::int64_t want_m[1] = {-7}, got_m[1] = {-7}, memo_m[1] = {-7};
      std::int64_t want_s = -1, got_s = -1, memo_s = -1;
      const bool want_ok = upperlim::cmax_of_events(tables, x, n, f.data(), fmin, 54.5, want,
                                                    want_m, want_s);
      const bool got_ok = upperlim::detail::cmax_pruned(tables, nullptr, hints, x, n, f.data(),
                                                        fmin[0], got, got_m, got_s);
      tables::LookupMemo::Mean* at = nullptr;
      for (int seen = 0; seen < 3 && at == nullptr; ++seen) at = memo.find(tables, x);
      if (at == nullptr) {  // the memo is full: afresh
        memo.clear();
        for (int seen = 0; seen < 3 && at == nullptr; ++seen) at = memo.find(tables, x);
      }
      ASSERT_NE(at, nullptr);
      const bool memo_ok = upperlim::detail::cmax_pruned(tables, at, memo_hints, x, n, f.data(),
                                                         fmin[0], memo_got, memo_m, memo_s);
      ASSERT_EQ(got_ok, want_ok);
      ASSERT_EQ(memo_ok, want_ok);
      ASSERT_EQ(bits(got[0]), bits(want[0])) << "n " << n << ", x " << x;
      ASSERT_EQ(bits(memo_got[0]), bits(want[0])) << "n " << n << ", x " << x;
      ASSERT_EQ(got_m[0], want_m[0]);
      ASSERT_EQ(memo_m[0], want_m[0]);
      ASSERT_EQ(got_s, want_s);
      ASSERT_EQ(memo_s, want_s);
      ++compared;
      // Could the pass prune? The maximum is reached at want_m; any later size with its bound
      // at most the maximum, far enough from the end, lets it stop.
      for (std::int64_t m = want_m[0] + 1; want[0] > 0.0 && m + 16 <= n; ++m) {
        if (m + 1 > x + 0.25 && f[static_cast<std::size_t>(m)] > fmin[0] &&
            upperlim::detail::poisson_tail_bound(m + 1.0, std::log(x), x) <= want[0]) {
          ++prunable;
          break;
        }
      }
    }
  }
  EXPECT_EQ(compared, 360 * 12);
  EXPECT_GT(prunable, 500);
}

}  // namespace
