// Benchmarks of the figures the engine is tuned for (Google Benchmark; figures, not tests):
// - the batch program's kind of hypotheses, the 10,000 of bench/make_ulinput, through one
//   workspace as a batch run goes (a fresh workspace per run, so its lookup memo starts empty):
//   mean and median time per hypothesis, with the batch program's root choice (specified:1)
//   and with the general interface's default, the last crossing (specified:0);
// - loading the seven shipped tables into a table set (the batch program's start-up reads five),
//   and the four files of the batch program's first hypothesis as its default set loads them;
// - the interval table of 149,999 events on 1, 2 and 4 threads.
//
//   build/bin/speed_bench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// UPPERLIM_TABLES selects another table folder. Pin the process (taskset) for the thread counts
// to mean cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/ulinput_gen.h"
#include "tables/table_set.h"
#include "tables/testing.h"
#include "upperlim/engine.h"
#include "upperlim/interval_table.h"

namespace {

std::string tables_folder() {
  const char* env = std::getenv("UPPERLIM_TABLES");
  return env != nullptr ? env : BENCH_TABLES_DIR;
}

const upperlim::TableSet& shipped() {
  static const auto load = upperlim::TableSet::load(tables_folder());
  if (!load) {
    std::fprintf(stderr, "speed_bench: %s\n", load.error->message().c_str());
    std::exit(2);
  }
  return *load.tables;
}

// The hypotheses of bench/make_ulinput N, as the batch program reads them: the same draws, each
// fraction rounded to the six decimals of the file.
std::vector<std::vector<double>> batch_hypotheses(long count) {
  std::vector<std::vector<double>> out;
  for (long h = 0; h < count; ++h) {
    std::vector<double> fc = ulinput_gen::bench_fractions(h);
    for (auto& x : fc) {
      char text[32];
      std::snprintf(text, sizeof text, "%.6f", x);
      x = std::strtod(text, nullptr);
    }
    out.push_back(std::move(fc));
  }
  return out;
}

// state.range(0): 1 the batch program's root choice (Specified), 0 the general interface's
// default (LastCrossing).
void BM_BatchHypotheses(benchmark::State& state) {
  const auto& tables = shipped();
  const auto choice =
      state.range(0) == 1 ? upperlim::RootChoice::Specified : upperlim::RootChoice::LastCrossing;
  static const auto hyps = batch_hypotheses(10000);
  upperlim::Result r;
  std::vector<double> each(hyps.size());
  double total = 0.0;
  for (auto _ : state) {
    upperlim::Workspace ws(11);
    for (std::size_t h = 0; h < hyps.size(); ++h) {
      const auto t0 = std::chrono::steady_clock::now();
      upperlim::Problem p;
      p.fc = hyps[h];
      p.settings.root_choice = choice;
      upperlim::compute_limit(tables, p, ws, r);
      benchmark::DoNotOptimize(r.limit);
      each[h] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += each[h];
    }
  }
  std::nth_element(each.begin(), each.begin() + static_cast<long>(each.size() / 2), each.end());
  // Mean over every run, and the median hypothesis of the last run, in microseconds.
  state.counters["mean_us"] =
      total * 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(hyps.size()));
  state.counters["median_us"] = each[each.size() / 2] * 1e6;
}
BENCHMARK(BM_BatchHypotheses)->ArgName("specified")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_LoadTableSet(benchmark::State& state) {
  const std::string folder = tables_folder();
  for (auto _ : state) {
    auto load = upperlim::TableSet::load(folder);
    if (!load) state.SkipWithError("table set not loaded");
    benchmark::DoNotOptimize(load.tables.get());
  }
}
BENCHMARK(BM_LoadTableSet)->Unit(benchmark::kMillisecond);

// The families the batch program's first hypothesis loads ("CMaxf.txt", "CMaxfLow.txt",
// "CMaxflowNew.txt", "CLtableNew.txt"), loaded as its default set loads them: without hashing.
void BM_LoadBatchFamilies(benchmark::State& state) {
  const std::string folder = tables_folder();
  if (!tables::set_default_table_folder(folder) && tables::default_table_folder() != folder) {
    state.SkipWithError("the default set already reads another folder");
    return;
  }
  for (auto _ : state) {
    tables::testing::reset_CMaxinf();
    tables::testing::reset_ConfLevNew();
    benchmark::DoNotOptimize(&tables::default_tables().cmax());
    benchmark::DoNotOptimize(&tables::default_tables().conflevnew());
  }
}
BENCHMARK(BM_LoadBatchFamilies)->Unit(benchmark::kMillisecond);

void BM_IntervalTableThreads(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2), f(static_cast<std::size_t>(n) + 1);
  for (std::int64_t i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = u(gen);
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc.back() = 1.0;
  for (auto _ : state) {
    upperlim::detail::IntervalTable(n, fc.data(), f.data(), threads);
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
  const double differences = 0.5 * static_cast<double>(n + 1) * static_cast<double>(n + 2);
  state.counters["differences/s"] =
      benchmark::Counter(differences, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IntervalTableThreads)
    ->ArgNames({"n", "threads"})
    ->Args({149999, 1})
    ->Args({149999, 2})
    ->Args({149999, 4})
    ->Args({20000, 1})
    ->Args({20000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
