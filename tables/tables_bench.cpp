// Cost of the table lookups per call, and of loading files of the real sizes.
//
// The tables are fixture files of the real layouts and sizes written by tables_testing into a
// temporary folder (CMaxfLow.txt with 730 columns of 40 levels and 7 planes is about 2 MB).
// Each lookup benchmark cycles through 4096 precomputed argument sets spread over its region, so
// the figure is an average over bins (and, for ConfLevNew, over level-list positions).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "tables/tables.h"
#include "tables/testing.h"

namespace {

namespace tt = tables::testing;

// Times the table lookups on fixture files and, separately, the cost of loading those files. A
// lookup benchmark draws its arguments with make_args() and hands them to run(), which creates the
// shared folder on first use, makes one untimed call and then cycles through the set. A load
// benchmark goes through load(), which calls a module reset in each iteration so that the next
// lookup reads its files again. All of them depend on g_dir, whose constructor changes the working
// directory, so ensure_tables() must run before the first lookup.
constexpr std::size_t kArgs = 4096;  // power of two

struct Arg {
  std::int64_t m;
  double a, b;
};

std::unique_ptr<tt::ScopedTableDir> g_dir;

// The files are written before the reset, so a family loaded earlier is dropped and the next
// lookup finds the complete set. Later calls return at once and keep whatever is loaded.
void ensure_tables() {
  if (g_dir) return;
  g_dir = std::make_unique<tt::ScopedTableDir>();
  tt::write_all_simple_tables(g_dir->path());
  tt::reset_all();
}

template <class Make>
std::vector<Arg> make_args(Make make) {
  // The fixed seed repeats the same draws in each run of one build, which keeps timings
  // comparable.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Arg> v(kArgs);
  for (auto& a : v) a = make(u(rng), u(rng), u(rng));
  return v;
}

template <class Call>
void run(benchmark::State& state, const std::vector<Arg>& args, Call call) {
  ensure_tables();
  // Without this call the file reading would be charged to the first timed iteration.
  call(args[0]);  // loads
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(args[i]));
    // The mask replaces a division and works only for a power of two: 4095 + 1 = 4096, and 4096 &
    // 4095 = 0.
    i = (i + 1) & (kArgs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConfLevNew_FineTable(benchmark::State& state) {
  const auto args = make_args([](double p, double q, double r) {
    const double mu = 1.0 + 11.0 * q;
    // Truncating 6p gives m = 0..5, the interval sizes that the fine table holds. x lies between
    // 5% and 95% of the mean, away from both ends of its range.
    return Arg{static_cast<std::int64_t>(6 * p), mu * (0.05 + 0.9 * r), mu};
  });
  run(state, args, [](const Arg& g) {
    std::int64_t s;
    return ConfLevNew(g.m, g.a, g.b, s);
  });
}
BENCHMARK(BM_ConfLevNew_FineTable);

void BM_ConfLevNew_HandOverToConfLev(benchmark::State& state) {
  const auto args = make_args([](double p, double q, double r) {
    // Means run from 12.01 to 54.01, below the last coarse grid mean e^4 = 54.598, and m covers
    // 0..50.
    const double mu = 12.01 + 42.0 * q;
    return Arg{static_cast<std::int64_t>(51 * p), mu * (0.05 + 0.9 * r), mu};
  });
  run(state, args, [](const Arg& g) {
    std::int64_t s;
    return ConfLevNew(g.m, g.a, g.b, s);
  });
}
BENCHMARK(BM_ConfLevNew_HandOverToConfLev);

Arg cmax_arg(double p, double q, double lo, double hi, bool log_spaced) {
  // Log spacing gives each decade equal weight: for 54.6 to 4999, q = 0.5 gives about 522, where
  // linear spacing would give about 2527.
  const double mu = log_spaced ? lo * std::pow(hi / lo, q) : lo + (hi - lo) * q;
  // Level and index both follow p: p = 0.5 gives index 1 + 3 = 4 and level 0.895. The remainder
  // holds the index in 1..7 even if p reached 1.
  return Arg{1 + static_cast<std::int64_t>(7 * p) % 7, 0.8 + 0.19 * p, mu};
}

void BM_CMaxinf(benchmark::State& state, double lo, double hi, bool log_spaced) {
  const auto args = make_args([=](double p, double q, double) { return cmax_arg(p, q, lo, hi, log_spaced); });
  run(state, args, [](const Arg& g) { return CMaxinf(g.a, g.m, g.b); });
}
BENCHMARK_CAPTURE(BM_CMaxinf, LowMean_1_6_to_12, 1.6, 12.0, false);
BENCHMARK_CAPTURE(BM_CMaxinf, MediumMean_12_to_54_5, 12.01, 54.5, false);
BENCHMARK_CAPTURE(BM_CMaxinf, MainTable_54_6_to_5000, 54.6, 4999.0, true);
BENCHMARK_CAPTURE(BM_CMaxinf, Asymptotic_above_5000, 5001.0, 1e6, true);

void BM_Cinf(benchmark::State& state) {
  const auto args = make_args([](double, double q, double r) {
    return Arg{0, -3.0 + 4.0 * q, 0.01 + 0.99 * r};
  });
  run(state, args, [](const Arg& g) {
    std::int64_t s;
    return Cinf(g.a, g.b, s);
  });
}
BENCHMARK(BM_Cinf);

void BM_y_vs_CLf(benchmark::State& state) {
  const auto args = make_args([](double, double q, double r) {
    // Levels stay between 0.8 and 0.9998, inside the table's grid, which ends at 0.9999.
    return Arg{0, 0.8 + 0.1998 * q, 0.01 + 0.99 * r};
  });
  run(state, args, [](const Arg& g) {
    std::int64_t s;
    return y_vs_CLf(g.a, g.b, s);
  });
}
BENCHMARK(BM_y_vs_CLf);

// Loading: a module reset, then the first call, which reads and parses the file(s).
template <class Call>
void load(benchmark::State& state, void (*reset)(), Call call, std::initializer_list<const char*> files) {
  ensure_tables();
  std::uintmax_t bytes = 0;
  // The list only feeds the byte count and does not choose what is loaded, so it must name the
  // files that the call reads. The sizes can be taken only after ensure_tables() has written them.
  for (const char* f : files) bytes += std::filesystem::file_size(g_dir->path() + "/" + f);
  for (auto _ : state) {
    // The reset is part of the timed work. Without it only the first iteration would read files.
    reset();
    benchmark::DoNotOptimize(call());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_Load_CMaxinf_ThreeFiles(benchmark::State& state) {
  load(state, tt::reset_CMaxinf, [] { return CMaxinf(0.9, 1, 5.0); },
       {"CMaxf.txt", "CMaxfLow.txt", "CMaxflowNew.txt"});
}
BENCHMARK(BM_Load_CMaxinf_ThreeFiles)->Unit(benchmark::kMillisecond);

void BM_Load_CLtable(benchmark::State& state) {
  load(state, tt::reset_ConfLev, [] {
    std::int64_t s;
    return ConfLev(0, 1.0, 5.0, s);
  }, {"CLtable.txt"});
}
BENCHMARK(BM_Load_CLtable)->Unit(benchmark::kMillisecond);

void BM_Load_CLtableNew(benchmark::State& state) {
  load(state, tt::reset_ConfLevNew, [] {
    std::int64_t s;
    return ConfLevNew(0, 1.0, 5.0, s);
  }, {"CLtableNew.txt"});
}
BENCHMARK(BM_Load_CLtableNew)->Unit(benchmark::kMillisecond);

void BM_Load_ymintable(benchmark::State& state) {
  load(state, tt::reset_Cinf, [] {
    std::int64_t s;
    return Cinf(0.0, 0.5, s);
  }, {"ymintable.txt"});
}
BENCHMARK(BM_Load_ymintable)->Unit(benchmark::kMillisecond);

void BM_Load_y_vs_CLf(benchmark::State& state) {
  load(state, tt::reset_y_vs_CLf, [] {
    std::int64_t s;
    return y_vs_CLf(0.9, 0.5, s);
  }, {"y_vs_CLf.txt"});
}
BENCHMARK(BM_Load_y_vs_CLf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
