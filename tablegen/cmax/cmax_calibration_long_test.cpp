// Calibration of the critical values at mean 100,000, where CMaxf.txt's last column (99,999.999)
// hands over to the asymptotic form: the share of signal-only experiments whose CMax lies at or
// below the lookup's critical value must be the level cl (ctest label "long": about 450
// thread-seconds, the pruned large-mean pass at about 22 ms per experiment).
//
// Experiments: 20,000 at mean 100,000, drawn as the generator draws them (stratified Poisson
// count, sorted uniform positions) from the streams of FileId::Coverage with a seed of their own
// (20270102), independent of every table's trials and of the validation studies; CMax of the
// seven fmin planes through the engine's interval table and lookups (simulate_trials). Tolerance:
// the binomial standard error sqrt(cl (1 - cl) / T) of the share (stratified counts only lower
// it); fmin index 1 (the default) must lie within 2 of them at cl 0.8, 0.9 and 0.95, the other
// planes are printed. The tables' own Monte Carlo error adds to the spread: the 160,000 trials
// of the last column give a level error of 1e-3 at cl 0.8 against the check's 2.8e-3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmax_sim.h"
#include "common/work.h"
#include "tables/lookups.h"
#include "tables/table_set.h"

namespace tablegen::cmax {
namespace {

TEST(CriticalValuesLong, AreCalibratedAtOneHundredThousandExpectedEvents) {
  const char* dir = std::getenv("CMAX_TABLES");
  const auto load = tables::TableSet::load(dir ? dir : CMAX_TABLES_DIR);
  ASSERT_TRUE(load) << load.error->message();
  ASSERT_TRUE(load_interval_lookups(dir ? dir : CMAX_TABLES_DIR));
  constexpr double kMu = 100000.0;
  constexpr std::int64_t kTrials = 20000;
  constexpr std::uint64_t kSeed = 20270102;
  const int jobs = 4;
  std::vector<std::vector<double>> cmax(static_cast<std::size_t>(kMaxPlanes),
                                        std::vector<double>(static_cast<std::size_t>(kTrials)));
  std::vector<std::int64_t> failed(static_cast<std::size_t>(jobs), 0);
  common::WorkCounter trials(kTrials);
  common::run_workers(jobs, [&](int w) {
    const PoissonInverse pinv(kMu);
    Workspace ws;
    TrialCounts counts;
    const std::span<const double> fmins(kFmins, kMaxPlanes);
    for (std::int64_t t; trials.next(t);) {
      Entry e[kMaxPlanes];
      simulate_trials(kSeed, FileId::Coverage, kTrials, t, t + 1, pinv, fmins, e, 1, ws, counts);
      for (int p = 0; p < kMaxPlanes; ++p) cmax[static_cast<std::size_t>(p)][static_cast<std::size_t>(t)] = e[p].cmax;
    }
    failed[static_cast<std::size_t>(w)] = counts.failed;
  });
  for (std::int64_t f : failed) EXPECT_EQ(f, 0);
  for (int p = 0; p < kMaxPlanes; ++p)
    for (double cl : {0.8, 0.9, 0.95}) {
      tables::CMaxinfError err = tables::CMaxinfError::none;
      const double crit = tables::cmaxinf(*load.tables, cl, p + 1, kMu, err);
      ASSERT_EQ(err, tables::CMaxinfError::none);
      const auto& c = cmax[static_cast<std::size_t>(p)];
      const auto below = std::count_if(c.begin(), c.end(), [&](double v) { return v <= crit; });
      const double level = static_cast<double>(below) / kTrials;
      const double se = std::sqrt(cl * (1 - cl) / kTrials);
      const double z = (level - cl) / se;
      std::printf("[ measured ] mu %g fmin index %d cl %.2f: CMaxbar %.5f, share at or below %.4f +- %.4f (z %+.2f)\n",
                  kMu, p + 1, cl, crit, level, se, z);
      if (p == 0) {
        EXPECT_LE(std::fabs(z), 2.0) << "cl " << cl;
      }
    }
}

}  // namespace
}  // namespace tablegen::cmax
