// One weighted interval table of a list of uniform events, for instruction counts
// (valgrind --tool=callgrind) and wall times of the two searches side by side.
//
//   weighted_table_cost N WB SEARCH KERNEL THREADS [REPEATS] [even]
//
// N sorted uniform signal fractions (std::mt19937_64, seed 32; with `even`, i / (N + 1): every
// interval of a size has the same signal share, the bounds' worst case) with the background fraction of
// each the square of its signal fraction (a background rising across the range), weights
// 1 - WB and WB; SEARCH is bounded or every (every interval), KERNEL best or baseline (valgrind
// 3.19 cannot run the AVX2 build of the loops, so instruction counts take the baseline's).
// Prints the wall time per table and a checksum of the table (the same for both searches).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "upperlim/interval_table.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: weighted_table_cost N WB bounded|every best|baseline THREADS [REPEATS]\n");
    return 2;
  }
  using upperlim::detail::IntervalKernel;
  using upperlim::detail::WeightedSearch;
  const std::int64_t n = std::atoll(argv[1]);
  const double wb = std::atof(argv[2]);
  const WeightedSearch search =
      std::strcmp(argv[3], "every") == 0 ? WeightedSearch::every_interval : WeightedSearch::bounded;
  const IntervalKernel kernel =
      std::strcmp(argv[4], "baseline") == 0 ? IntervalKernel::baseline : IntervalKernel::best;
  const int threads = std::atoi(argv[5]);
  const int repeats = argc > 6 ? std::atoi(argv[6]) : 1;
  if (n < 0 || repeats < 1) return 2;
  std::mt19937_64 gen(32);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2), fb(fc.size());
  const bool even = argc > 7 && std::strcmp(argv[7], "even") == 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    fc[static_cast<std::size_t>(i)] = even ? static_cast<double>(i) / static_cast<double>(n + 1) : u(gen);
  }
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc.back() = 1.0;
  for (std::size_t i = 0; i < fc.size(); ++i) fb[i] = fc[i] * fc[i];
  std::vector<double> f(static_cast<std::size_t>(n) + 1);
  upperlim::detail::WeightedScratch scratch;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    upperlim::detail::WeightedIntervalTable(n, fc.data(), fb.data(), 1.0 - wb, wb, f.data(),
                                            threads, kernel, search, &scratch);
  }
  const auto t1 = std::chrono::steady_clock::now();
  double sum = 0.0;
  for (double v : f) sum += v;
  std::printf("n %lld wb %g %s %s threads %d: %.6f s per table, sum of entries %.17g\n",
              static_cast<long long>(n), wb, argv[3], argv[4], threads,
              std::chrono::duration<double>(t1 - t0).count() / repeats, sum);
  return 0;
}
