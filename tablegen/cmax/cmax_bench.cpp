// Cost of one simulated experiment of the critical-value generator (event list, interval table,
// CMax for 1 or 7 minimum fractions through the engine's lookups), per mean. The figures size
// the trial budget of each table file. Run from anywhere: the interval tables are read from the
// shipped data/tables folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tablegen/cmax/cmax_commands.h"
#include "tablegen/cmax/cmax_sim.h"
#include "tables/grids.h"

namespace {

using namespace tablegen::cmax;

bool ready() {
  static const bool ok = load_interval_lookups(std::getenv("CMAX_TABLES") ? std::getenv("CMAX_TABLES") : CMAX_TABLES_DIR);
  return ok;
}

// Arguments: mean x 10, number of planes; plain: the whole interval table and the pass over every
// size even where the pruned pass would run (above mean 54.5, from 768 events).
void run_trials(benchmark::State& state, bool plain) {
  if (!ready()) {
    state.SkipWithError("interval tables missing");
    return;
  }
  const double mu = static_cast<double>(state.range(0)) / 10.0;
  const auto nplanes = static_cast<std::size_t>(state.range(1));
  const common::PoissonInverse inv(mu);
  const std::int64_t batch = 64;
  std::vector<Entry> out(static_cast<std::size_t>(batch) * nplanes);
  Workspace ws;
  ws.plain = plain;
  TrialCounts counts;
  // Trials cycle through every stratum of a column of 2^14 trials, so the event counts follow
  // the Poisson law as in a real column.
  std::int64_t t = 0;
  const std::int64_t trials = 1 << 14;
  for (auto _ : state) {
    simulate_trials(1, tablegen::FileId::CMaxfLow, trials, t, t + batch, inv,
                    std::span<const double>(kFmins, nplanes), out.data(), batch, ws, counts);
    t = (t + batch) % trials;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
void BM_Trial(benchmark::State& state) { run_trials(state, false); }
void BM_TrialPlain(benchmark::State& state) { run_trials(state, true); }
BENCHMARK(BM_Trial)
    ->ArgsProduct({{20, 60, 120}, {1}})
    ->ArgsProduct({{20, 120, 300, 545}, {7}})
    ->ArgsProduct({{546, 1000, 5000, 10000, 20000, 50000, 200000, 1000000}, {7}})
    ->Unit(benchmark::kMicrosecond);
// Several neighbouring columns at once (simulate_trials_shared): arguments first column of the
// low table (mean (k + 127) / 80) or of the medium table, number of columns, number of planes
// (1: low table, 7: medium table). Items are column-trials, comparable with BM_Trial's.
void BM_TrialsShared(benchmark::State& state) {
  if (!ready()) {
    state.SkipWithError("interval tables missing");
    return;
  }
  const auto first = static_cast<int>(state.range(0));
  const auto ncols = static_cast<std::size_t>(state.range(1));
  const auto nplanes = static_cast<std::size_t>(state.range(2));
  std::vector<std::unique_ptr<common::PoissonInverse>> inv;
  std::vector<const common::PoissonInverse*> pinvs;
  for (std::size_t c = 0; c < ncols; ++c) {
    const int k = first + static_cast<int>(c);
    inv.push_back(std::make_unique<common::PoissonInverse>(nplanes == 1 ? tables::grids::low_mean(k)
                                                                : tables::grids::medium_mean(k)));
    pinvs.push_back(inv.back().get());
  }
  const std::int64_t batch = 64;
  std::vector<std::vector<Entry>> out(ncols, std::vector<Entry>(static_cast<std::size_t>(batch) * nplanes));
  std::vector<Entry*> outs;
  for (auto& o : out) outs.push_back(o.data());
  Workspace ws;
  std::vector<TrialCounts> counts(ncols);
  std::int64_t t = 0;
  const std::int64_t trials = 1 << 14;
  for (auto _ : state) {
    simulate_trials_shared(1, tablegen::FileId::CMaxfLow, trials, t, t + batch, pinvs,
                           std::span<const double>(kFmins, nplanes), outs, batch, ws, counts);
    t = (t + batch) % trials;
    benchmark::DoNotOptimize(outs.data());
  }
  state.SetItemsProcessed(state.iterations() * batch * static_cast<std::int64_t>(ncols));
}
BENCHMARK(BM_TrialsShared)
    ->Args({600, 1, 1})
    ->Args({600, 8, 1})
    ->Args({400, 1, 7})
    ->Args({400, 4, 7})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_TrialPlain)
    ->ArgsProduct({{10000, 50000, 200000}, {7}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
