// The general interface's default level rule (TableOptions::deficit_levels) on the shipped tables,
// against the rule as specified: where the two differ, and whether the critical values computed
// through the deficit levels (data/tables/deficit/) are calibrated for the CMax of those levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tables/lookups.h"
#include "upperlim/engine.h"
#include "upperlim/upperlim.h"

namespace {

using upperlim::Problem;
using upperlim::Result;
using upperlim::RootChoice;
using upperlim::Status;
using upperlim::TableOptions;
using upperlim::TableSet;

const std::string kShipped = std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables";

std::shared_ptr<const TableSet> shipped(bool deficit) {
  static const auto with = TableSet::load(kShipped);
  static const auto without = TableSet::load(kShipped, TableOptions{.deficit_levels = false});
  const auto& load = deficit ? with : without;
  if (!load) ADD_FAILURE() << load.error->message();
  return load.tables;
}

Result limit_of(const std::vector<double>& fc, bool deficit, RootChoice roots = RootChoice::LastCrossing) {
  Problem p;
  p.fc = fc;
  p.cl = 0.9;
  p.fmin_index = 1;
  p.settings.root_choice = roots;
  return upperlim::compute_limit(*shipped(deficit), p);
}

// CMax of sorted fractions fc at mean mu (fmin 0).
double cmax_of(const TableSet& t, const std::vector<double>& fc, double mu) {
  const auto n = static_cast<std::int64_t>(fc.size());
  std::vector<double> x(fc.size() + 2, 0.0), f(fc.size() + 1, 0.0);
  std::copy(fc.begin(), fc.end(), x.begin() + 1);
  x.back() = 1.0;
  BuildIntervalTable(n, x.data(), f.data());
  const double fmin[1] = {0.0};
  double cmax[1] = {0.0};
  std::int64_t mmax[1] = {-1}, istat = 0;
  EXPECT_TRUE(upperlim::cmax_of_events(t, mu, n, f.data(), fmin, upperlim::kMeanMax, cmax, mmax, istat));
  return cmax[0];
}

// A list of 21 events whose optimum interval holds 18 of them (f = 0.980655 at mean 28.92), where
// the rule as specified made C_18 high: an independent simulation with 4e6 experiments gives
// C_18(28.92 f, 28.92) = 0.968944 +- 0.000087, and an independent implementation's limit is
// 28.98175 (with its own critical values).
TEST(DeficitLevels, MendCMaxOfTheListWhoseWholeRangeIntervalDecidesAndRaiseItsLimit) {
  const std::vector<double> fc = {0.002915, 0.011551, 0.019345, 0.048703, 0.130653, 0.131221, 0.231546,
                                  0.244151, 0.253646, 0.370587, 0.397765, 0.443172, 0.493427, 0.518592,
                                  0.568835, 0.613837, 0.655113, 0.686625, 0.831537, 0.906443, 0.964920};
  const double c_specified = cmax_of(*shipped(false), fc, 28.92);
  const double c_deficit = cmax_of(*shipped(true), fc, 28.92);
  std::printf("[ measured ] CMax at 28.92: %.6f as specified, %.6f deficit (simulated 0.968944 +- 0.000087)\n",
              c_specified, c_deficit);
  EXPECT_GT(c_specified - 0.968944, 10 * 0.000087);  // the fault: 15 standard errors high
  EXPECT_LT(std::fabs(c_deficit - 0.968944), 3 * 0.000087);

  const Result specified = limit_of(fc, false, RootChoice::Specified);
  ASSERT_EQ(specified.status, Status::ok) << specified.message;
  const Result deficit = limit_of(fc, true);
  ASSERT_EQ(deficit.status, Status::ok) << deficit.message;
  std::printf("[ measured ] limit %.5f with the rule as specified, %.5f with the deficit levels (28.98175)\n",
              specified.limit, deficit.limit);
  // The batch program's rule and tables: 28.9056 (28.90434 with the tables of an earlier
  // generation).
  EXPECT_NEAR(specified.limit, 28.9056, 1e-4);
  // The critical value fell with CMax (by 1.0e-3 of the 1.27e-3 at this mean: it is calibrated
  // for the mended CMax), so the limit rises by a quarter of the way to the independent one:
  // 28.9275.
  EXPECT_GT(deficit.limit, specified.limit + 0.015);
  EXPECT_LT(deficit.limit, 28.98175);
  ASSERT_TRUE(deficit.optimum.valid);
  EXPECT_EQ(deficit.optimum.high_index - deficit.optimum.low_index - 1, 18);
}

// Event lists of n uniform fractions (a fixed seed).
std::vector<std::vector<double>> lists(int count, int low, int high, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> out;
  for (int k = 0; k < count; ++k) {
    std::vector<double> fc(static_cast<std::size_t>(low + k % (high - low + 1)));
    for (double& x : fc) x = u(g);
    std::sort(fc.begin(), fc.end());
    out.push_back(fc);
  }
  return out;
}

TEST(DeficitLevels, LeaveLimitsAboveTheMeanBoundaryBitForBit) {
  // Above 54.5 neither the levels nor the critical values below it are read: the limits of both
  // rules are the same bits wherever the search stays above (lists of 80 to 200 events).
  int compared = 0;
  for (const auto& fc : lists(40, 80, 200, 11)) {
    const Result a = limit_of(fc, false), b = limit_of(fc, true);
    ASSERT_EQ(a.status, Status::ok);
    ASSERT_EQ(b.status, Status::ok);
    if (a.limit < 60.0) continue;
    ++compared;
    EXPECT_EQ(a.limit, b.limit) << "n " << fc.size();
    EXPECT_EQ(a.flags, b.flags) << "n " << fc.size();
  }
  EXPECT_GT(compared, 30);
}

TEST(DeficitLevels, MoveLimitsBelowTheBoundaryByLittleAndWithoutABiasEitherWay) {
  // Below 54.5 nearly every limit moves: the deficit form takes over wherever a level lies
  // within 0.3 of its list's end P(N > m) (for sizes well below the mean that is every level near
  // a critical value), and the critical values were computed again through it (the same trials;
  // at cl 0.9 CMaxbar fell by about 1e-3, as CMax did). The rule as specified was high in the
  // middle of a mean bin and exact at the tabulated means, so where it erred a list's limit rises
  // or falls with its mean's place in the bin, while the critical values, calibrated over all
  // lists, follow the mean error: the limits move by up to about 1 %, but not on average (the
  // coverage stays; see DeficitCriticalValues). Groups: lists whose interval that decides holds
  // all but at most 3 events under both rules, and the rest.
  struct Group {
    int count = 0, moved = 0;
    double sum = 0.0, worst = 0.0;
    void add(double rel) {
      ++count;
      moved += rel != 0.0;
      sum += rel;
      worst = std::max(worst, std::fabs(rel));
    }
    double mean() const { return count > 0 ? sum / count : 0.0; }
  } near, rest;
  for (const auto& fc : lists(600, 2, 45, 29)) {
    const Result a = limit_of(fc, false), b = limit_of(fc, true);
    ASSERT_EQ(a.status, Status::ok);
    ASSERT_EQ(b.status, Status::ok);
    if (a.limit > 54.0) continue;
    const double rel = (b.limit - a.limit) / a.limit;
    const auto n = static_cast<std::int64_t>(fc.size());
    const auto size = [](const Result& r) { return r.optimum.high_index - r.optimum.low_index - 1; };
    const bool whole = a.optimum.valid && b.optimum.valid && size(a) >= n - 3 && size(b) >= n - 3;
    (whole ? near : rest).add(rel);
    // About what 2e-3 in C costs where CMax rises slowest with the mean.
    EXPECT_LE(std::fabs(rel), 0.015) << "n " << n << ": " << a.limit << " -> " << b.limit;
  }
  std::printf("[ measured ] near the whole range: %d lists (%d moved), mean change %+.2e, largest %.2e; "
              "the rest: %d lists (%d moved), mean %+.2e, largest %.2e\n",
              near.count, near.moved, near.mean(), near.worst, rest.count, rest.moved, rest.mean(), rest.worst);
  ASSERT_GT(near.count, 100);
  ASSERT_GT(rest.count, 300);
  // The mend acts on most lists of both groups ...
  EXPECT_GT(near.moved, near.count / 2);
  EXPECT_GT(rest.moved, rest.count / 2);
  // ... without a bias: the mean relative change of each group stays within 5e-4 of zero (its
  // standard error over these lists is about 1.5e-4).
  EXPECT_LT(std::fabs(near.mean()), 5e-4);
  EXPECT_LT(std::fabs(rest.mean()), 5e-4);
}

// Calibration of the critical values of deficit/ for the CMax of the deficit levels: the share
// of signal-only pseudo-experiments at mean mu with CMax at or below CMaxinf(0.9, 1, mu) is 0.9.
// 20,000 experiments per mean, from a fixed seed; the binomial standard error of the share is
// sqrt(0.9 * 0.1 / 20000) = 2.1e-3, and the table's own Monte Carlo error (1e6 trials per
// column: 3e-4) adds little, so the share must lie within 4 standard errors of 0.9 (an atom of
// the whole-range interval could only raise it, which these means, off the atoms' stretches,
// do not show).
TEST(DeficitCriticalValues, AreCalibratedForTheCMaxOfTheDeficitLevels) {
  const auto tables = shipped(true);
  ASSERT_TRUE(tables);
  constexpr int kTrials = 20000;
  const double se = std::sqrt(0.9 * 0.1 / kTrials);
  std::mt19937_64 g(30301);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc, f;
  for (const double mu : {10.0, 29.0, 50.0}) {
    tables::CMaxinfError error = tables::CMaxinfError::none;
    const double c = tables::cmaxinf(*tables, 0.9, 1, mu, error);
    ASSERT_EQ(error, tables::CMaxinfError::none);
    std::poisson_distribution<std::int64_t> count(mu);
    int below = 0;
    for (int t = 0; t < kTrials; ++t) {
      const std::int64_t n = count(g);
      fc.assign(static_cast<std::size_t>(n + 2), 0.0);
      for (std::int64_t i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = u(g);
      std::sort(fc.begin() + 1, fc.begin() + 1 + n);
      fc[static_cast<std::size_t>(n + 1)] = 1.0;
      f.assign(static_cast<std::size_t>(n + 1), 0.0);
      BuildIntervalTable(n, fc.data(), f.data());
      const double fmin[1] = {0.0};
      double cmax[1] = {0.0};
      std::int64_t mmax[1] = {-1}, istat = 0;
      ASSERT_TRUE(upperlim::cmax_of_events(*tables, mu, n, f.data(), fmin, upperlim::kMeanMax, cmax, mmax, istat));
      if (cmax[0] <= c) ++below;
    }
    const double share = static_cast<double>(below) / kTrials;
    std::printf("[ measured ] mu %g: CMaxbar %.5f, share at or below %.4f (z %+.2f)\n", mu, c, share,
                (share - 0.9) / se);
    EXPECT_NEAR(share, 0.9, 4 * se) << "mu " << mu;
  }
}

}  // namespace
