// Interval tables with an explicit thread count, for the tests and benchmarks of the engine.
// Callers use BuildIntervalTable and BuildWeightedIntervalTable (upperlim.h), which take every
// core the process may run on.
#pragma once

#include <cstdint>
#include <vector>

namespace upperlim::detail {

// Event counts from which the interval tables are shared out over threads (below, one thread:
// about 3e7 differences, a few milliseconds, against some tens of microseconds to start a thread).
inline constexpr std::int64_t kIntervalThreadsFrom = 8192;

// Number of cores the process may run on (its affinity mask; at least 1).
int AvailableCores();

// Which build of the loops runs: the best one the processor supports (AVX2 where available), or
// the baseline instruction set's whatever the processor.
enum class IntervalKernel { best, baseline };

// BuildIntervalTable and BuildWeightedIntervalTable on `threads` threads (0: AvailableCores()),
// never more than one per group of sizes, and one below kIntervalThreadsFrom events. The result
// does not depend on the thread count or the kernel, bit for bit.
void IntervalTable(std::int64_t n, const double* fc, double* f, int threads,
                   IntervalKernel kernel = IntervalKernel::best);
// How the weighted table is searched: by bounds on blocks of intervals where both fraction lists
// are non-decreasing and finite (`bounded`; `automatic` from kWeightedBoundsFrom events on), or
// every interval (`every_interval`, and wherever the bounds do not apply). The same bits either
// way.
// The bounded search keeps about n / 3 doubles and n / 16 indices per thread in *scratch (grown
// only when too short; nullptr: buffers of the call's own), so that a caller that reuses it
// allocates nothing per call.
enum class WeightedSearch { automatic, bounded, every_interval };
struct WeightedScratch {
  std::vector<double> samples;      // the lists sampled every 16, 128, 1024 points
  std::vector<std::int64_t> lists;  // each thread's listed leaves
};
inline constexpr std::int64_t kWeightedBoundsFrom = 64;

void WeightedIntervalTable(std::int64_t n, const double* fc, const double* fb, double ws,
                           double wb, double* f, int threads,
                           IntervalKernel kernel = IntervalKernel::best,
                           WeightedSearch search = WeightedSearch::automatic,
                           WeightedScratch* scratch = nullptr);

// Parts of IntervalTable's result, on the calling thread, for callers that need only some sizes
// (0 <= m0 <= m1 <= n + 1, 0 <= m <= n): f[m0 .. m1 - 1], and f(m) of one size. The same bits as
// IntervalTable's entries.
void IntervalTableSizes(std::int64_t n, const double* fc, std::int64_t m0, std::int64_t m1,
                        double* f, IntervalKernel kernel = IntervalKernel::best);
double IntervalOfSize(std::int64_t n, const double* fc, std::int64_t m,
                      IntervalKernel kernel = IntervalKernel::best);

}  // namespace upperlim::detail
