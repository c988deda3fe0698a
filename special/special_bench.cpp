// Cost of the special functions in the program's own use.
//   GAMDIS(mu, m + 1): every confidence-level lookup ends its list at this Poisson probability;
//   mu in [1, 55], m = 0 .. 50.
//   DGAUSN(p): the large-count quantiles, p across (0, 1).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "special/special.h"

namespace {

// mu = 1, 1.25, ..., 55 (217 means) for each m in [m_lo, m_hi].
void run_gamdis(benchmark::State& state, int m_lo, int m_hi) {
  std::vector<double> mus;
  for (int i = 0; i <= 216; ++i) mus.push_back(1.0 + 0.25 * i);
  std::int64_t calls = 0;
  for (auto _ : state) {
    for (int m = m_lo; m <= m_hi; ++m) {
      const double a = m + 1.0;
      for (const double mu : mus) benchmark::DoNotOptimize(GAMDIS(mu, a));
    }
    calls += static_cast<std::int64_t>(mus.size()) * (m_hi - m_lo + 1);
  }
  state.SetItemsProcessed(calls);
  state.counters["time_per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GAMDIS_all(benchmark::State& state) { run_gamdis(state, 0, 50); }
BENCHMARK(BM_GAMDIS_all);

// One order at a time, to show how the cost grows with m.
void BM_GAMDIS_m(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  run_gamdis(state, m, m);
}
BENCHMARK(BM_GAMDIS_m)->Arg(0)->Arg(5)->Arg(20)->Arg(50);

void BM_DGAUSN(benchmark::State& state) {
  std::vector<double> ps;
  for (int i = 1; i < 1000; ++i) ps.push_back(i * 0.001);
  std::int64_t calls = 0;
  for (auto _ : state) {
    for (const double p : ps) benchmark::DoNotOptimize(DGAUSN(p));
    calls += static_cast<std::int64_t>(ps.size());
  }
  state.SetItemsProcessed(calls);
  state.counters["time_per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DGAUSN);

}  // namespace
