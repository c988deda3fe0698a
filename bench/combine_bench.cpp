// Cost of one combined limit of two data sets (upperlim/combine.h) on the shipped tables: the
// minimum method with 20,000 pseudo-experiments per strength on two threads, each limit with a
// fresh calibration (nothing simulated before), at total means 3 to 30, over six event draws
// per mean (the walk and so the cost depend on the draw); and the same limits with one
// calibration kept across the draws, as a scan or a study whose shares repeat does.
// Figures, not a test: run it as taskset -c 0,1 build/bin/combine_bench (docs/performance.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/random.h"
#include "upperlim/combine.h"

namespace {

const upperlim::TableSet& shipped() {
  static const auto load = upperlim::TableSet::load(BENCH_TABLES_DIR);
  return *load.tables;
}

// Two data sets of shares 0.6 / 0.4 drawn at total mean mu (draw number k).
struct Draw {
  std::vector<double> a, b;
  std::vector<upperlim::DataSet> sets() const {
    return {{"a", a, {}, 0.6, 0.0}, {"b", b, {}, 0.4, 0.0}};
  }
};

Draw draw(double mu, int k) {
  common::Xoshiro256 s(common::mix64(static_cast<std::uint64_t>(mu * 1000.0) * 31 + static_cast<std::uint64_t>(k)));
  auto poisson = [&](double m) {
    const double u = s.uniform();
    double p = std::exp(-m), sum = p;
    int n = 0;
    while (u >= sum) sum += (p *= m / ++n);
    return n;
  };
  Draw d;
  for (int i = poisson(0.6 * mu); i > 0; --i) d.a.push_back(s.uniform());
  for (int i = poisson(0.4 * mu); i > 0; --i) d.b.push_back(s.uniform());
  std::sort(d.a.begin(), d.a.end());
  std::sort(d.b.begin(), d.b.end());
  return d;
}

constexpr int kDraws = 6;

void BM_MinimumTwoDataSets(benchmark::State& state) {
  const double mu = static_cast<double>(state.range(0));
  std::vector<Draw> draws;
  for (int k = 0; k < kDraws; ++k) draws.push_back(draw(mu, k));
  std::int64_t points = 0;
  double slowest = 0.0;
  for (auto _ : state) {
    for (const Draw& d : draws) {
      const auto sets = d.sets();
      upperlim::CombineProblem p;
      p.datasets = sets;
      p.method = upperlim::CombineMethod::minimum;
      p.threads = 2;
      const auto t0 = std::chrono::steady_clock::now();
      const upperlim::CombineResult r = upperlim::combine_limit(shipped(), p);
      slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(r.limit);
      points += r.grid_points;
    }
  }
  state.counters["limits"] = benchmark::Counter(static_cast<double>(kDraws) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["grid_points"] = static_cast<double>(points) / static_cast<double>(kDraws * state.iterations());
  state.counters["slowest_s"] = slowest;
}
BENCHMARK(BM_MinimumTwoDataSets)->Arg(3)->Arg(10)->Arg(20)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MinimumTwoDataSetsOneCalibration(benchmark::State& state) {
  const double mu = static_cast<double>(state.range(0));
  std::vector<Draw> draws;
  for (int k = 0; k < kDraws; ++k) draws.push_back(draw(mu, k));
  for (auto _ : state) {
    upperlim::Calibration cal;
    for (const Draw& d : draws) {
      const auto sets = d.sets();
      upperlim::CombineProblem p;
      p.datasets = sets;
      p.method = upperlim::CombineMethod::minimum;
      p.threads = 2;
      upperlim::CombineResult r;
      upperlim::combine_limit(shipped(), p, r, &cal);
      benchmark::DoNotOptimize(r.limit);
    }
  }
  state.counters["limits"] = benchmark::Counter(static_cast<double>(kDraws) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MinimumTwoDataSetsOneCalibration)->Arg(10)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
