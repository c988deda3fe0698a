// Speed of the moving-window Monte Carlo: trials per second of one thread (items/s), and the
// normal generator alone.
#include <benchmark/benchmark.h>

#include <array>

#include "tablegen/brownian/slepian.h"

namespace bw = tablegen::brownian;

namespace {

void BM_SimulateTrial(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  auto buf = bw::make_trial_buffers();
  std::array<bw::WindowMin, bw::kColumns> out{};
  std::uint64_t t = 0;
  for (auto _ : state) {
    bw::simulate_trial(1, t++, steps, *buf, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulateTrial)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

void BM_Ziggurat(benchmark::State& state) {
  tablegen::Stream s(1, tablegen::FileId::Coverage, 0);
  const bw::Ziggurat& z = bw::ziggurat();
  for (auto _ : state) benchmark::DoNotOptimize(z(s));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ziggurat);

}  // namespace

BENCHMARK_MAIN();
