// Cost per limit of the two root choices of the general interface, on the shipped tables: the
// specified rule (the main root, the 301-step scan for small limits) against the last crossing
// (an adaptive scan of the whole bracket). Each benchmark runs a fixed set of event lists
// through one workspace; "per limit" is the time per list.
//
//   root_choice_bench [--benchmark_filter=...]
//
// Lists: the batch's kind (1 to 11 uniform events, cl 0.9); 30 to 54 uniform events (the
// medium means, below the large-mean estimate's 55 events); a known background of 5 falling
// as e^(-5x) with a signal of 10.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "upperlim/engine.h"

namespace {

struct List {
  std::vector<double> fc, fb;
  double mub = 0.0;
};

std::vector<List> make_lists(int kind, int count) {
  std::mt19937_64 g(1000 + static_cast<std::uint64_t>(kind));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<List> out;
  const double norm = 1.0 - std::exp(-5.0);
  while (static_cast<int>(out.size()) < count) {
    List l;
    int ns = 0, nb = 0;
    if (kind == 0) ns = 1 + static_cast<int>(11.0 * u(g)) % 11;
    if (kind == 1) ns = 30 + static_cast<int>(25.0 * u(g)) % 25;
    if (kind == 2) {
      l.mub = 5.0;
      ns = std::poisson_distribution<int>(10.0)(g);
      nb = std::poisson_distribution<int>(5.0)(g);
    }
    std::vector<double> x;
    for (int i = 0; i < ns; ++i) x.push_back(u(g));
    for (int i = 0; i < nb; ++i) x.push_back(-std::log(1.0 - norm * u(g)) / 5.0);
    if (x.empty()) continue;
    std::sort(x.begin(), x.end());
    l.fc = x;
    if (l.mub > 0.0)
      for (const double v : x) l.fb.push_back((1.0 - std::exp(-5.0 * v)) / norm);
    out.push_back(std::move(l));
  }
  return out;
}

const upperlim::TableSet& tables() {
  static const auto load = upperlim::TableSet::load(BENCH_TABLES_DIR);
  if (!load) {
    std::fprintf(stderr, "%s\n", load.error->message().c_str());
    std::exit(2);
  }
  return *load.tables;
}

void BM_Limit(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto roots = state.range(1) == 0 ? upperlim::RootChoice::Specified : upperlim::RootChoice::LastCrossing;
  const std::vector<List> lists = make_lists(kind, kind == 0 ? 400 : 100);
  upperlim::Workspace ws;
  upperlim::Result r;
  double sum = 0.0;
  for (auto _ : state) {
    for (const List& l : lists) {
      upperlim::Problem p;
      p.fc = l.fc;
      p.fb = l.fb;
      p.mub = l.mub;
      p.settings.root_choice = roots;
      upperlim::compute_limit(tables(), p, ws, r);
      sum += r.limit;
    }
  }
  benchmark::DoNotOptimize(sum);
  // Seconds of CPU time per limit.
  state.counters["per_limit"] = benchmark::Counter(
      static_cast<double>(lists.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Limit)
    ->ArgNames({"lists", "last"})
    ->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
