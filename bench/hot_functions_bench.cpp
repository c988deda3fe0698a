// The hot functions of a run on the shipped tables: lookups, special functions, fup, UpperLim
// and the interval table.
//
// Tables are read from $UPPERLIM_TABLES, else from the source tree's data/tables (the folder is
// entered as the working directory, since the lookups open their files by bare name). Every
// lookup benchmark cycles through 4096 argument sets spread over its region, and every UpperLim
// benchmark through 64 signal-only event lists drawn at a fixed seed, so the figures are averages
// over bins and over event lists rather than the cost of one lucky point.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "special/special.h"
#include "common/random.h"
#include "tables/tables.h"
#include "upperlim/engine.h"
#include "upperlim/upperlim.h"

namespace {

constexpr std::size_t kArgs = 4096;  // power of two
constexpr std::size_t kLists = 64;   // power of two

bool enter_tables() {
  static const bool ok = [] {
    const char* env = std::getenv("UPPERLIM_TABLES");
    const std::string dir = env ? env : BENCH_TABLES_DIR;
    if (::chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "cannot enter table folder %s\n", dir.c_str());
      return false;
    }
    std::int64_t s = 0;
    (void)CMaxinf(0.9, 1, 5.0);
    (void)ConfLevNew(1, 2.0, 5.0, s);
    (void)ConfLev(10, 5.0, 20.0, s);
    (void)Cinf(0.0, 0.5, s);
    (void)y_vs_CLf(0.9, 0.5, s);
    return true;
  }();
  return ok;
}

// Uniform numbers from the validation streams (seed 1, trial = index).
double uniform(std::uint64_t i, int k) {
  common::Stream s(1, common::kStudyFamily, i);
  double u = 0;
  for (int j = 0; j <= k; ++j) u = s.uniform();
  return u;
}

struct Arg3 {
  std::int64_t m;
  double a, b;
};

template <class Fill>
std::vector<Arg3> make_args(Fill fill) {
  std::vector<Arg3> v(kArgs);
  for (std::size_t i = 0; i < kArgs; ++i) v[i] = fill(i);
  return v;
}

// ---- Special functions ----

void BM_GAMDIS(benchmark::State& state) {
  // P(N > m) at mean mu: GAMDIS(mu, m + 1), mu in [1, 54.5], m below about mu + 3 sqrt(mu).
  const auto args = make_args([](std::size_t i) {
    const double mu = 1.0 + 53.5 * uniform(i, 0);
    const auto m = static_cast<std::int64_t>((mu + 3.0 * std::sqrt(mu)) * uniform(i, 1));
    return Arg3{m, mu, static_cast<double>(m + 1)};
  });
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = args[i++ & (kArgs - 1)];
    benchmark::DoNotOptimize(GAMDIS(a.a, a.b));
  }
}
BENCHMARK(BM_GAMDIS);

void BM_DGAUSN(benchmark::State& state) {
  const auto args = make_args([](std::size_t i) { return Arg3{0, 1e-6 + (1 - 2e-6) * uniform(i, 0), 0}; });
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DGAUSN(args[i++ & (kArgs - 1)].a));
}
BENCHMARK(BM_DGAUSN);

// ---- Lookups ----

void BM_ConfLevNew_FineTable(benchmark::State& state) {
  // m = 0 .. 5, mu in [1, 12], x in (0, mu].
  if (!enter_tables()) return state.SkipWithError("no tables");
  const auto args = make_args([](std::size_t i) {
    const double mu = 1.0 + 11.0 * uniform(i, 0);
    return Arg3{static_cast<std::int64_t>(6 * uniform(i, 1)), mu * (0.05 + 0.95 * uniform(i, 2)), mu};
  });
  std::size_t i = 0;
  std::int64_t s = 0;
  for (auto _ : state) {
    const auto& a = args[i++ & (kArgs - 1)];
    benchmark::DoNotOptimize(ConfLevNew(a.m, a.a, a.b, s));
  }
}
BENCHMARK(BM_ConfLevNew_FineTable);

void BM_ConfLev_CoarseTable(benchmark::State& state) {
  // m = 6 .. 50, mu in [12, 54.5], x in (0, mu] (through ConfLevNew's hand-over, as fup calls it).
  if (!enter_tables()) return state.SkipWithError("no tables");
  const auto args = make_args([](std::size_t i) {
    const double mu = 12.0 + 42.5 * uniform(i, 0);
    return Arg3{6 + static_cast<std::int64_t>(45 * uniform(i, 1)), mu * (0.05 + 0.95 * uniform(i, 2)), mu};
  });
  std::size_t i = 0;
  std::int64_t s = 0;
  for (auto _ : state) {
    const auto& a = args[i++ & (kArgs - 1)];
    benchmark::DoNotOptimize(ConfLevNew(a.m, a.a, a.b, s));
  }
}
BENCHMARK(BM_ConfLev_CoarseTable);

void BM_Cinf(benchmark::State& state) {
  // y in [-4, 3], f in [0.01, 1].
  if (!enter_tables()) return state.SkipWithError("no tables");
  const auto args = make_args([](std::size_t i) { return Arg3{0, -4.0 + 7.0 * uniform(i, 0), 0.01 + 0.99 * uniform(i, 1)}; });
  std::size_t i = 0;
  std::int64_t s = 0;
  for (auto _ : state) {
    const auto& a = args[i++ & (kArgs - 1)];
    benchmark::DoNotOptimize(Cinf(a.a, a.b, s));
  }
}
BENCHMARK(BM_Cinf);

void BM_y_vs_CLf(benchmark::State& state) {
  // cl in [0.8, 0.999], f in [0.01, 1].
  if (!enter_tables()) return state.SkipWithError("no tables");
  const auto args = make_args([](std::size_t i) { return Arg3{0, 0.8 + 0.199 * uniform(i, 0), 0.01 + 0.99 * uniform(i, 1)}; });
  std::size_t i = 0;
  std::int64_t s = 0;
  for (auto _ : state) {
    const auto& a = args[i++ & (kArgs - 1)];
    benchmark::DoNotOptimize(y_vs_CLf(a.a, a.b, s));
  }
}
BENCHMARK(BM_y_vs_CLf);

void BM_CMaxinf(benchmark::State& state) {
  // One road per argument: 0 low means [1.6, 12], 1 medium (12, 54.5], 2 large [54.6, 5000].
  if (!enter_tables()) return state.SkipWithError("no tables");
  const auto road = state.range(0);
  const auto args = make_args([road](std::size_t i) {
    const double u = uniform(i, 0);
    const double mu = road == 0 ? 1.6 + 10.4 * u : road == 1 ? 12.0 + 42.5 * u : 54.6 * std::pow(5000.0 / 54.6, u);
    return Arg3{1 + static_cast<std::int64_t>(7 * uniform(i, 1)) * (road == 0 ? 0 : 1), 0.8 + 0.19 * uniform(i, 2), mu};
  });
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = args[i++ & (kArgs - 1)];
    benchmark::DoNotOptimize(CMaxinf(a.a, a.m, a.b));
  }
}
BENCHMARK(BM_CMaxinf)->ArgName("road")->Arg(0)->Arg(1)->Arg(2);

// ---- Engine ----

// Signal-only event lists with n events each (uniform positions, sorted, end points set).
std::vector<std::vector<double>> event_lists(std::int64_t n) {
  std::vector<std::vector<double>> lists(kLists);
  for (std::size_t l = 0; l < kLists; ++l) {
    common::Stream s(2 + static_cast<std::uint64_t>(n), common::kStudyFamily, l);
    auto& fc = lists[l];
    fc.resize(static_cast<std::size_t>(n) + 2);
    for (std::int64_t i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = s.uniform();
    std::sort(fc.begin() + 1, fc.begin() + n + 1);
    fc.front() = 0.0;
    fc.back() = 1.0;
  }
  return lists;
}

void BM_UpperLim(benchmark::State& state) {
  // cl 0.9, fmin index 1, no background; n events (the batch program's kind for n <= 11; from 55
  // on the large-mean estimate).
  if (!enter_tables()) return state.SkipWithError("no tables");
  const std::int64_t n = state.range(0);
  auto lists = event_lists(n);
  std::size_t i = 0;
  std::int64_t iflag = 0;
  for (auto _ : state) {
    auto& fc = lists[i++ & (kLists - 1)];
    benchmark::DoNotOptimize(UpperLim(0.9, 1, n, std::span<double>(fc), 0.0, {}, iflag));
  }
  state.SetLabel("event lists of n uniform events");
}
BENCHMARK(BM_UpperLim)->ArgName("n")->Arg(0)->Arg(1)->Arg(3)->Arg(5)->Arg(10)->Arg(30)->Arg(54)->Arg(55)
    ->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_fup(benchmark::State& state) {
  // One evaluation of fup at the limit of its event list (the point where the root finder spends
  // its last evaluations); the list is set up by one UpperLim call outside the timing. Only below
  // 55 events: from 55 on UpperLim settles the limit by the large-mean estimate and does not hand
  // the event count to fup, so BM_CMaxOfEvents measures that range.
  if (!enter_tables()) return state.SkipWithError("no tables");
  const std::int64_t n = state.range(0);
  auto lists = event_lists(n);
  std::int64_t iflag = 0;
  const double x = UpperLim(0.9, 1, n, std::span<double>(lists[0]), 0.0, {}, iflag);
  const std::int32_t one = 1;
  for (auto _ : state) benchmark::DoNotOptimize(fup(x, one));
  state.counters["x"] = x;
}
BENCHMARK(BM_fup)->ArgName("n")->Arg(3)->Arg(10)->Arg(30)->Arg(54)->Unit(benchmark::kMicrosecond);

void BM_CMaxOfEvents(benchmark::State& state) {
  // CMax of one event list at total mean x = 1.1 n (above 54.5: the Cinf road), fmin 0: the core
  // of fup for large event counts.
  if (!enter_tables()) return state.SkipWithError("no tables");
  const std::int64_t n = state.range(0);
  auto lists = event_lists(n);
  std::vector<double> f(static_cast<std::size_t>(n) + 1);
  BuildIntervalTable(n, lists[0].data(), f.data());
  const double fmins[1] = {0.0};
  double cmax[1];
  std::int64_t mmax[1], istat = 0;
  const double x = 1.1 * static_cast<double>(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(upperlim::cmax_of_events(upperlim::default_tables(), x, n, f.data(), fmins, 54.5, cmax, mmax, istat));
    benchmark::DoNotOptimize(cmax[0]);
  }
}
BENCHMARK(BM_CMaxOfEvents)->ArgName("n")->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_IntervalTable(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto lists = event_lists(n);
  std::vector<double> f(static_cast<std::size_t>(n) + 1);
  for (auto _ : state) {
    BuildIntervalTable(n, lists[0].data(), f.data());
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
  state.counters["differences/s"] = benchmark::Counter(
      0.5 * static_cast<double>(n + 1) * static_cast<double>(n + 2), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IntervalTable)->ArgName("n")->Arg(1000)->Arg(20000)->Arg(149999)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
