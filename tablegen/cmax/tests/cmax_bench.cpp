// Cost of one simulated experiment of the critical-value generator (event list, interval table,
// CMax for 1 or 7 minimum fractions through the engine's lookups), per mean. The figures size
// the trial budget of each table file. Run from anywhere: the interval tables are read from the
// shipped data/tables folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmax_commands.h"
#include "cmax_sim.h"

namespace {

using namespace tablegen::cmax;

bool ready() {
  static const bool ok = load_interval_lookups(std::getenv("CMAX_TABLES") ? std::getenv("CMAX_TABLES") : CMAX_TABLES_DIR);
  return ok;
}

// Arguments: mean x 10, number of planes.
void BM_Trial(benchmark::State& state) {
  if (!ready()) {
    state.SkipWithError("interval tables missing");
    return;
  }
  const double mu = static_cast<double>(state.range(0)) / 10.0;
  const auto nplanes = static_cast<std::size_t>(state.range(1));
  const PoissonInverse inv(mu);
  const std::int64_t batch = 64;
  std::vector<Entry> out(static_cast<std::size_t>(batch) * nplanes);
  Workspace ws;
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
BENCHMARK(BM_Trial)
    ->ArgsProduct({{20, 60, 120}, {1}})
    ->ArgsProduct({{20, 120, 300, 545}, {7}})
    ->ArgsProduct({{546, 1000, 5000, 20000, 50000}, {7}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
