// Throughput of formatted table reading: "(10F9.5)" records of a 5 MB text, as the table loaders
// read them at start-up (whole file in memory, one read per 10 values), into doubles and floats.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "records/records.h"

namespace {

// About 5 MB of "(10F9.5)" records with values in [0, 1) like a confidence-level table.
const std::string& table_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string t;
    t.reserve(5'100'000);
    char field[32];
    while (t.size() < 5'000'000) {
      for (int i = 0; i < 10; ++i) {
        std::snprintf(field, sizeof field, "%9.5f", u(rng));
        t += field;
      }
      t += '\n';
    }
    return t;
  }();
  return text;
}

template <class T>
void BM_Read10F95(benchmark::State& state) {
  const std::string& text = table_text();
  const records::Format fmt("(10F9.5)");
  const std::size_t records_in_text = text.size() / 91;
  T row[10];
  T sum = 0;
  for (auto _ : state) {
    auto f = records::InputFile::from_text("bench", text);
    for (std::size_t r = 0; r < records_in_text; ++r) {
      f->read(fmt, {row});
      sum += row[9];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// The copy of the text into the file object alone, to separate it from the parsing.
void BM_CopyOnly(benchmark::State& state) {
  const std::string& text = table_text();
  for (auto _ : state) {
    auto f = records::InputFile::from_text("bench", text);
    benchmark::DoNotOptimize(f.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Read10F95, double)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read10F95, float)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
