// The pruned CMax pass above the finite-mean range against the pass over every size of the whole
// interval table, on the shipped large-mean table and on a table of noise (no monotonicity at
// all, so only the bound's reading of the lookup keeps the two equal).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tablegen/cmax/cmax_prune.h"
#include "tablegen/cmax/cmax_sim.h"
#include "tables/grids.h"
#include "tables/lookups.h"
#include "tables/table_set.h"
#include "tables/testing.h"
#include "upperlim/engine.h"
#include "upperlim/interval_table.h"

namespace tablegen::cmax {
namespace {

std::shared_ptr<const tables::TableSet> load_set(const std::string& dir) {
  tables::TableOptions o;
  o.interval_levels_only = true;
  auto load = tables::TableSet::load(dir, o);
  EXPECT_TRUE(load.tables) << (load.error ? load.error->message() : std::string());
  return load.tables;
}

const tables::TableSet& shipped() {
  static const auto set = load_set(CMAX_TABLES_DIR);
  return *set;
}

// Interval tables of the simple closed forms, with a large-mean table of independent uniform
// noise in [0, 1] on the shipped grid (100 columns, 1400 rows).
const tables::TableSet& noisy() {
  static const auto set = [] {
    static tables::testing::ScopedTableDir dir;
    tables::testing::write_all_simple_tables(dir.path());
    std::mt19937_64 gen(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> v(100 * 1400);
    for (double& x : v) x = u(gen);
    tables::testing::write_ymintable(dir.path(), -8.0, 6.0, 100, 1400,
                                     [&](int k, int c) { return v[(c - 1) * 1400 + (k - 1)]; });
    return load_set(dir.path());
  }();
  return *set;
}

// Event lists of several shapes: uniform; with a hole (no events in a stretch, a large interval
// with few events, so CMax sits high); clustered (half the events in a narrow stretch); with
// repeated positions (equal points, zero-width gaps).
std::vector<double> events(std::int64_t n, int shape, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc(static_cast<std::size_t>(n + 2));
  for (std::int64_t i = 1; i <= n; ++i) {
    double x = u(gen);
    if (shape == 1) x = x < 0.5 ? 0.4 * x / 0.5 : 0.6 + 0.4 * (x - 0.5) / 0.5;  // hole 0.4 .. 0.6
    if (shape == 2 && i % 2 == 0) x = 0.3 + 0.05 * x;
    if (shape == 3) x = std::floor(x * 64.0) / 64.0;
    fc[static_cast<std::size_t>(i)] = x;
  }
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc.front() = 0.0;
  fc.back() = 1.0;
  return fc;
}

struct Pass {
  double cmax[kMaxPlanes];
  std::int64_t mmax[kMaxPlanes];
  std::int64_t whole;
};

Pass plain_pass(const tables::TableSet& t, double mu, const std::vector<double>& fc) {
  const auto n = static_cast<std::int64_t>(fc.size()) - 2;
  std::vector<double> f(static_cast<std::size_t>(n + 1));
  upperlim::detail::IntervalTable(n, fc.data(), f.data(), 1);
  Pass p{};
  p.whole = n;
  for (std::int64_t m = 0; m <= n; ++m)
    if (f[static_cast<std::size_t>(m)] >= 1.0) {
      p.whole = m;
      break;
    }
  for (auto& m : p.mmax) m = -1;
  std::int64_t istat = 0;
  upperlim::cmax_of_events(t, mu, n, f.data(), kFmins, kMeanMax, p.cmax, p.mmax, istat);
  return p;
}

Pass pruned_pass(const tables::TableSet& t, const CinfBound& b, double mu,
                 const std::vector<double>& fc, PruneScratch& s, PruneStats& stats) {
  const auto n = static_cast<std::int64_t>(fc.size()) - 2;
  std::vector<double> f(static_cast<std::size_t>(n + 1), -1.0);
  Pass p{};
  for (auto& m : p.mmax) m = -1;
  p.whole = large_mean_cmax(t, b, mu, n, fc.data(), f.data(), kFmins, p.cmax, p.mmax, s, &stats);
  return p;
}

TEST(CinfBound, IsAtOrAboveEveryLookupInsideItsBox) {
  // Boxes of sizes and fractions at means from 60 to 1e5, with points drawn inside each box
  // (its corners included); on the noise table as well, where nothing is monotone.
  for (const tables::TableSet* t : {&shipped(), &noisy()}) {
    const CinfBound b(t->cinf());
    ASSERT_TRUE(b.usable());
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::int64_t finite = 0;
    for (int box = 0; box < 4000; ++box) {
      const double mu = 60.0 * std::pow(1e5 / 60.0, u(gen));
      const double fa = std::pow(10.0, -4.0 * u(gen));
      const double fb = std::min(1.0, fa * (1.0 + 0.2 * u(gen)));
      const double mid = mu * fa * (1.0 + 0.3 * (u(gen) - 0.5));
      const auto a = static_cast<std::int64_t>(std::max(0.0, mid));
      const std::int64_t bb = a + static_cast<std::int64_t>(1 + 40 * u(gen));
      const double bound = b.over(mu, a, bb, fa, fb);
      if (std::isfinite(bound)) ++finite;
      for (int k = 0; k < 12; ++k) {
        const std::int64_t m = k == 0 ? a : k == 1 ? bb : a + static_cast<std::int64_t>(u(gen) * (bb - a + 1));
        const double fm = k == 0 ? fb : k == 1 ? fa : fa + (fb - fa) * u(gen);
        const double xm = mu * fm;
        std::int64_t istat = 0;
        const double c = tables::cinf(*t, (static_cast<double>(m) - xm) / std::sqrt(xm), fm, istat);
        ASSERT_LE(c, bound) << "mu " << mu << " m " << m << " f " << fm << " box " << a << ".." << bb
                            << " x " << fa << ".." << fb;
      }
    }
    EXPECT_GT(finite, 1000);  // the bound is not just +infinity
  }
}

TEST(LargeMeanCMax, EqualsThePassOverTheWholeIntervalTableInEveryPlane) {
  // Means from just above the finite-mean range to 20,000; four shapes of event list; both
  // tables. Every plane's CMax (bit for bit), its smallest maximising size and the whole-range
  // size must agree, so every atom flag agrees too.
  for (const tables::TableSet* t : {&shipped(), &noisy()}) {
    const CinfBound b(t->cinf());
    PruneScratch s;
    PruneStats stats;
    std::mt19937_64 gen(t == &shipped() ? 11 : 12);
    int lists = 0;
    for (double mu : {54.6, 97.0, 400.0, 1500.0, 6000.0, 20000.0}) {
      std::poisson_distribution<std::int64_t> pois(mu);
      const int reps = mu > 5000 ? 3 : mu > 1000 ? 12 : 60;
      for (int r = 0; r < reps; ++r)
        for (int shape = 0; shape < 4; ++shape) {
          std::int64_t n = pois(gen);
          if (r == 0 && shape == 0) n = static_cast<std::int64_t>(0.8 * mu);  // few events: atoms
          const auto fc = events(n, shape, gen);
          const Pass want = plain_pass(*t, mu, fc);
          const Pass got = pruned_pass(*t, b, mu, fc, s, stats);
          ++lists;
          ASSERT_EQ(got.whole, want.whole) << "mu " << mu << " n " << n << " shape " << shape;
          for (int j = 0; j < kMaxPlanes; ++j) {
            ASSERT_EQ(got.cmax[j], want.cmax[j])
                << "mu " << mu << " n " << n << " shape " << shape << " plane " << j + 1;
            ASSERT_EQ(got.mmax[j], want.mmax[j])
                << "mu " << mu << " n " << n << " shape " << shape << " plane " << j + 1;
          }
        }
    }
    EXPECT_EQ(stats.lists, lists);
  }
}

TEST(LargeMeanCMax, LooksAtFewSizesOfLargeUniformLists) {
  // The point of the pass: on the real table, signal-only lists of 20,000 events need the
  // levels of well under a quarter of their sizes (about 5 % when tuned).
  const CinfBound b(shipped().cinf());
  PruneScratch s;
  PruneStats stats;
  std::mt19937_64 gen(8);
  std::poisson_distribution<std::int64_t> pois(20000.0);
  for (int r = 0; r < 4; ++r) pruned_pass(shipped(), b, 20000.0, events(pois(gen), 0, gen), s, stats);
  EXPECT_LT(static_cast<double>(stats.evaluated), 0.25 * static_cast<double>(stats.sizes));
}

TEST(LargeMeanCMax, FindsTheWholeRangeWhenEventsSitOnTheEnds) {
  // Events at exactly 0 and 1 make intervals short of every event already the whole range: the
  // first size with f = 1 is then below n, and sizes beyond it do not count.
  std::mt19937_64 gen(3);
  const CinfBound b(shipped().cinf());
  PruneScratch s;
  PruneStats stats;
  for (int zeros : {0, 1, 3})
    for (int ones : {0, 2}) {
      auto fc = events(600, 0, gen);
      for (int k = 1; k <= zeros; ++k) fc[static_cast<std::size_t>(k)] = 0.0;
      for (int k = 0; k < ones; ++k) fc[fc.size() - 2 - static_cast<std::size_t>(k)] = 1.0;
      const Pass want = plain_pass(shipped(), 700.0, fc);
      const Pass got = pruned_pass(shipped(), b, 700.0, fc, s, stats);
      EXPECT_EQ(want.whole, 600 - zeros - ones);
      ASSERT_EQ(got.whole, want.whole) << zeros << " zeros, " << ones << " ones";
      for (int j = 0; j < kMaxPlanes; ++j) {
        EXPECT_EQ(got.cmax[j], want.cmax[j]) << "plane " << j + 1;
        EXPECT_EQ(got.mmax[j], want.mmax[j]) << "plane " << j + 1;
      }
    }
}

TEST(SimulateTrials, GivesTheSameEntriesWithAndWithoutPruning) {
  // The generator's own trials (the main table's stream) at three means above 54.5.
  ASSERT_TRUE(load_interval_lookups(CMAX_TABLES_DIR));
  for (double mu : {300.0, 700.0, 3000.0}) {
    const common::PoissonInverse inv(mu);
    const std::int64_t trials = mu > 1000 ? 40 : 400;
    std::vector<Entry> fast(static_cast<std::size_t>(trials * kMaxPlanes));
    std::vector<Entry> slow(fast.size());
    Workspace wf, ws;
    wf.prune_from = 64;  // every list of these means through the pruned pass
    ws.plain = true;
    TrialCounts cf, cs;
    simulate_trials(20261222, FileId::CMaxf, trials, 0, trials, inv, kFmins, fast.data(), trials,
                    wf, cf);
    simulate_trials(20261222, FileId::CMaxf, trials, 0, trials, inv, kFmins, slow.data(), trials,
                    ws, cs);
    for (std::size_t k = 0; k < fast.size(); ++k) {
      ASSERT_EQ(fast[k].cmax, slow[k].cmax) << "mu " << mu << " entry " << k;
      ASSERT_EQ(fast[k].atom, slow[k].atom) << "mu " << mu << " entry " << k;
    }
    EXPECT_GT(wf.stats.lists, 0) << "mu " << mu;  // the pruned pass ran
    EXPECT_EQ(ws.stats.lists, 0);
  }
}

TEST(SimulateTrialsShared, GivesEachColumnTheEntriesOfItsOwnRun) {
  // Groups of neighbouring columns of the low and medium tables (one plane and seven), one
  // across the end of the finite-mean range, and a group of means far apart (few shared
  // counts); a range of trials that does not start at 0.
  ASSERT_TRUE(load_interval_lookups(CMAX_TABLES_DIR));
  struct Group {
    std::vector<double> means;
    int nplanes;
  };
  std::vector<Group> cases;
  {
    Group low{{}, 1}, med{{}, kMaxPlanes}, edge{{}, kMaxPlanes};
    for (int k = 300; k < 308; ++k) low.means.push_back(tables::grids::low_mean(k));
    for (int k = 1; k <= 4; ++k) med.means.push_back(tables::grids::medium_mean(k));
    for (int k = 722; k <= 730; ++k) edge.means.push_back(tables::grids::medium_mean(k));
    cases = {low, med, edge, Group{{2.0, 9.0, 30.0}, kMaxPlanes}};
  }
  const std::int64_t trials = 4000, t0 = 1000, t1 = 2600;
  for (const Group& gr : cases) {
    const std::span<const double> fmins(kFmins, static_cast<std::size_t>(gr.nplanes));
    std::vector<std::unique_ptr<common::PoissonInverse>> inv;
    std::vector<const common::PoissonInverse*> pinvs;
    std::vector<std::vector<Entry>> shared(gr.means.size());
    std::vector<Entry*> outs;
    for (std::size_t c = 0; c < gr.means.size(); ++c) {
      inv.push_back(std::make_unique<common::PoissonInverse>(gr.means[c]));
      pinvs.push_back(inv.back().get());
      shared[c].assign(static_cast<std::size_t>(trials * gr.nplanes), Entry{-1.0, -7});
      outs.push_back(shared[c].data() + t0);
    }
    Workspace ws;
    std::vector<TrialCounts> counts(gr.means.size());
    simulate_trials_shared(3, FileId::CMaxfLow, trials, t0, t1, pinvs, fmins, outs, trials, ws, counts);
    for (std::size_t c = 0; c < gr.means.size(); ++c) {
      std::vector<Entry> own(shared[c].size(), Entry{-1.0, -7});
      Workspace w1;
      TrialCounts c1;
      simulate_trials(3, FileId::CMaxfLow, trials, t0, t1, *pinvs[c], fmins, own.data() + t0,
                      trials, w1, c1);
      EXPECT_EQ(counts[c].failed, c1.failed);
      for (std::size_t k = 0; k < own.size(); ++k) {
        ASSERT_EQ(shared[c][k].cmax, own[k].cmax) << "mean " << gr.means[c] << " entry " << k;
        ASSERT_EQ(shared[c][k].atom, own[k].atom) << "mean " << gr.means[c] << " entry " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tablegen::cmax
