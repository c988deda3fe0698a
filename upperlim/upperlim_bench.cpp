// Benchmarks of the engine: the interval table (about n^2/2 differences) and one UpperLim call
// for a hypothesis of the batch's kind (confidence level 0.9, fmin index 1, no background, 1 to
// 11 events) on fixture tables of the real layouts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tables/testing.h"
#include "upperlim/upperlim.h"

namespace {

std::vector<double> sorted_uniform_events(std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2);
  for (std::int64_t i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = u(gen);
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc.front() = 0.0;
  fc.back() = 1.0;
  return fc;
}

void BM_IntervalTable(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto fc = sorted_uniform_events(n, 42);
  std::vector<double> f(static_cast<std::size_t>(n) + 1);
  for (auto _ : state) {
    BuildIntervalTable(n, fc.data(), f.data());
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
  const double differences = 0.5 * static_cast<double>(n + 1) * static_cast<double>(n + 2);
  state.counters["differences/s"] =
      benchmark::Counter(differences, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IntervalTable)->Arg(11)->Arg(1000)->Arg(20000)->Arg(149999)->Unit(benchmark::kMillisecond);

void BM_WeightedIntervalTable(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto fc = sorted_uniform_events(n, 42);
  const auto fb = sorted_uniform_events(n, 43);
  std::vector<double> f(static_cast<std::size_t>(n) + 1);
  for (auto _ : state) {
    BuildWeightedIntervalTable(n, fc.data(), fb.data(), 0.8, 0.2, f.data());
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
  const double differences = 0.5 * static_cast<double>(n + 1) * static_cast<double>(n + 2);
  state.counters["differences/s"] =
      benchmark::Counter(differences, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WeightedIntervalTable)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The closed-form fixture set of the table helpers: level lists from the exact largest-gap level
// (m = 0) and P(N > m) x / mu (m >= 1), so every lookup does the real interpolation work (level
// lists, GAMDIS at the end point); critical value 0.95.
class SimpleTables {
 public:
  SimpleTables() {
    tables::testing::write_all_simple_tables(dir_.path(), 0.95);
    tables::testing::reset_all();
  }

 private:
  tables::testing::ScopedTableDir dir_;
};

SimpleTables& simple_tables() {
  static SimpleTables t;
  return t;
}

void BM_UpperLimBatchHypothesis(benchmark::State& state) {
  simple_tables();
  const std::int64_t n = state.range(0);
  const auto events = sorted_uniform_events(n, 7 + static_cast<std::uint64_t>(n));
  std::vector<double> fc(events), fb;
  const double cl = 0.9, mub = 0.0;
  const std::int64_t ifmin = 1;
  std::int64_t iflag = 0;
  benchmark::DoNotOptimize(UpperLim(cl, ifmin, n, fc, mub, fb, iflag));  // loads the tables
  double limit = 0.0;
  for (auto _ : state) {
    limit = UpperLim(cl, ifmin, n, fc, mub, fb, iflag);
    benchmark::DoNotOptimize(limit);
  }
  state.counters["limit"] = limit;
  state.counters["iflag"] = static_cast<double>(iflag);
}
BENCHMARK(BM_UpperLimBatchHypothesis)->Arg(1)->Arg(3)->Arg(6)->Arg(11)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
