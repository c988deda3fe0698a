// Simulation rate of the interval-level generator: trials of F_m | n per second, for the event
// counts that dominate each table's cost.
#include <benchmark/benchmark.h>

#include "tablegen/cltables/cltables.h"

namespace {

using tablegen::cltables::Histograms;
using tablegen::cltables::kBins;

void simulate(benchmark::State& state, const tablegen::cltables::Layout& lay) {
  Histograms h;
  h.n = static_cast<int>(state.range(0));
  h.mcount = std::min(lay.mmax + 1, h.n);
  h.counts.assign(static_cast<std::size_t>(h.mcount) * kBins, 0);
  std::int64_t t = 0;
  const std::int64_t batch = 1024;
  for (auto _ : state) {
    tablegen::cltables::simulate_block(lay, 1, t, t + batch, h);
    t += batch;
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_CLtableNewTrials(benchmark::State& s) { simulate(s, tablegen::cltables::cltablenew_layout()); }
void BM_CLtableTrials(benchmark::State& s) { simulate(s, tablegen::cltables::cltable_layout()); }

}  // namespace

BENCHMARK(BM_CLtableNewTrials)->Arg(6)->Arg(12)->Arg(30);
BENCHMARK(BM_CLtableTrials)->Arg(12)->Arg(55)->Arg(110);
