// Threads on one table set: 1, 2 and 4 threads share a workload of 10,000 event lists of the
// batch's kind (confidence level 0.9, fmin index 1, no background, Poisson counts at true means
// 1 to 8, at most 40 events), each thread with its own workspace and its slice of the lists;
// with the specified root choice (the batch's) and with the last crossing.
// items_per_second is the whole workload's rate (lists per second of wall time); its ratio to the
// one-thread rate is the speed-up. Tables: the shipped ones (UPPERLIM_TABLES overrides).
//
//   engine_bench [--benchmark_repetitions=5 ...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "upperlim/engine.h"

namespace {

constexpr int kLists = 10000;

struct Workload {
  std::shared_ptr<const upperlim::TableSet> tables;
  std::vector<std::vector<double>> lists;
};

const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    const char* env = std::getenv("UPPERLIM_TABLES");
    const std::string dir = env != nullptr ? env : UPPERLIM_SOURCE_ROOT "/data/tables";
    auto load = upperlim::TableSet::load(dir);
    if (!load) {
      std::fprintf(stderr, "engine_bench: %s\n", load.error->message().c_str());
      std::exit(2);
    }
    w.tables = load.tables;
    std::uint64_t s = 2026;
    auto next = [&s] {
      std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    };
    for (int k = 0; k < kLists; ++k) {
      const double mu = 1.0 + (k % 8);
      int n = 0;
      double p = std::exp(-mu), cdf = p;
      const double u = next();
      while (u >= cdf && n < 40) {
        ++n;
        p *= mu / n;
        cdf += p;
      }
      std::vector<double> fc(static_cast<std::size_t>(n));
      for (auto& x : fc) x = next();
      std::sort(fc.begin(), fc.end());
      w.lists.push_back(std::move(fc));
    }
    return w;
  }();
  return w;
}

void run(benchmark::State& state, upperlim::RootChoice choice) {
  const Workload& w = workload();
  upperlim::Workspace ws;
  upperlim::Result r;
  upperlim::Problem p;
  p.settings.root_choice = choice;
  const int threads = state.threads();
  const int me = state.thread_index();
  for (auto _ : state) {
    for (int k = me; k < kLists; k += threads) {
      p.fc = w.lists[static_cast<std::size_t>(k)];
      upperlim::compute_limit(*w.tables, p, ws, r);
      benchmark::DoNotOptimize(r.limit);
    }
  }
  // Each thread reports its share; the counters are summed over the threads.
  const std::int64_t mine = (kLists - me + threads - 1) / threads;
  state.SetItemsProcessed(state.iterations() * mine);
}
// The batch's root choice (the specified rule) and the general interface's default.
void BM_TenThousandLists(benchmark::State& state) { run(state, upperlim::RootChoice::Specified); }
void BM_TenThousandListsLastCrossing(benchmark::State& state) { run(state, upperlim::RootChoice::LastCrossing); }
BENCHMARK(BM_TenThousandLists)->Threads(1)->Threads(2)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandListsLastCrossing)->Threads(1)->Threads(2)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
