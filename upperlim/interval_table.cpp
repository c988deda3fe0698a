// Interval tables of an event list: f(m), the largest expected share of the whole range in an
// interval between two points of the list that holds exactly m events.

#include <algorithm>
#include <cstdint>

#include "upperlim.h"

namespace {

// Tiling of the (i, m) plane. Sizes are taken in blocks of kSizesPerBlock; within a block the
// start index i runs in chunks of kChunk, so the two stretches of the event list that a chunk
// reads (about 2 kChunk doubles) stay in the first-level cache while every size of the block
// passes over them. Each size keeps kLanes independent running maxima, which the compiler maps
// onto vector registers (two AVX2 registers, or four SSE2 ones).
constexpr int kLanes = 8;
constexpr int kSizesPerBlock = 32;
constexpr std::int64_t kChunk = 2048;

// Differences fc[j] - fc[i] of the signal fractions alone.
struct PlainDifference {
  const double* fc;
  // acc[k] = max(acc[k], d(i)) over i = lo .. lo + cnt - 1 with i = k (mod kLanes) from lo, where
  // d(i) = fc[i + offset] - fc[i]. A value replaces the maximum only if strictly greater.
  [[gnu::always_inline]] inline void run(std::int64_t lo, std::int64_t offset, std::int64_t cnt,
                                         double* acc) const {
    const double* a = fc + lo;
    const double* b = fc + lo + offset;
    double r[kLanes];
    for (int k = 0; k < kLanes; ++k) r[k] = acc[k];
    std::int64_t i = 0;
    for (; i + kLanes <= cnt; i += kLanes) {
      for (int k = 0; k < kLanes; ++k) {
        const double d = b[i + k] - a[i + k];
        r[k] = d > r[k] ? d : r[k];
      }
    }
    for (; i < cnt; ++i) {
      const double d = b[i] - a[i];
      r[0] = d > r[0] ? d : r[0];
    }
    for (int k = 0; k < kLanes; ++k) acc[k] = r[k];
  }
};

// Weighted differences ws (fc[j] - fc[i]) + wb (fb[j] - fb[i]) of signal and background.
struct WeightedDifference {
  const double* fc;
  const double* fb;
  double ws;
  double wb;
  [[gnu::always_inline]] inline void run(std::int64_t lo, std::int64_t offset, std::int64_t cnt,
                                         double* acc) const {
    const double* ca = fc + lo;
    const double* cb = fc + lo + offset;
    const double* ba = fb + lo;
    const double* bb = fb + lo + offset;
    double r[kLanes];
    for (int k = 0; k < kLanes; ++k) r[k] = acc[k];
    std::int64_t i = 0;
    for (; i + kLanes <= cnt; i += kLanes) {
      for (int k = 0; k < kLanes; ++k) {
        const double d = ws * (cb[i + k] - ca[i + k]) + wb * (bb[i + k] - ba[i + k]);
        r[k] = d > r[k] ? d : r[k];
      }
    }
    for (; i < cnt; ++i) {
      const double d = ws * (cb[i] - ca[i]) + wb * (bb[i] - ba[i]);
      r[0] = d > r[0] ? d : r[0];
    }
    for (int k = 0; k < kLanes; ++k) acc[k] = r[k];
  }
};

// f[m] = max(0, max over i = 0 .. n - m of d(i, i + m + 1)) for m = 0 .. n.
//
// The maximum of a set does not depend on the order in which it is taken, so the tiling and the
// lanes give bit for bit the value of the plain double loop (a NaN difference never enters, and
// -0 never replaces the starting +0, in both).
template <class Difference>
[[gnu::always_inline]] inline void tiled_interval_table(std::int64_t n, const Difference& diff,
                                                        double* f) {
  double acc[kSizesPerBlock][kLanes];
  for (std::int64_t m0 = 0; m0 <= n; m0 += kSizesPerBlock) {
    const int nb = static_cast<int>(std::min<std::int64_t>(kSizesPerBlock, n - m0 + 1));
    for (int b = 0; b < nb; ++b) {
      for (int k = 0; k < kLanes; ++k) acc[b][k] = 0.0;
    }
    const std::int64_t longest = n - m0 + 1;  // number of start points of the smallest size
    for (std::int64_t i0 = 0; i0 < longest; i0 += kChunk) {
      for (int b = 0; b < nb; ++b) {
        const std::int64_t m = m0 + b;
        const std::int64_t cnt = std::min<std::int64_t>(kChunk, (n - m + 1) - i0);
        if (cnt <= 0) break;  // larger sizes of the block have fewer start points still
        diff.run(i0, m + 1, cnt, acc[b]);
      }
    }
    for (int b = 0; b < nb; ++b) {
      double best = 0.0;
      for (int k = 0; k < kLanes; ++k) best = acc[b][k] > best ? acc[b][k] : best;
      f[m0 + b] = best;
    }
  }
}

}  // namespace

// One build for AVX2 and one for the baseline instruction set, chosen at load time. Only with
// GCC: clang 14 gives the dispatcher another symbol name, which callers in other
// sources do not find, so there the baseline build alone is made (same results, bit for bit).
#if defined(__GNUC__) && !defined(__clang__)
#define UPPERLIM_INTERVAL_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define UPPERLIM_INTERVAL_CLONES
#endif

// Interval table without background.
//
//   f(m) = max(0, max_{i = 0 .. n-m} (fc[i+m+1] - fc[i])),  m = 0 .. n.
//
// Domain: n >= 0; fc holds n + 2 entries (normally increasing from 0 to 1, but any values give the
// formula's result). Method: tiled and lane-parallel maximum of about n^2/2 differences, compiled
// for AVX2 and for the baseline instruction set, chosen at load time. No errors; n < 0 writes
// nothing.
UPPERLIM_INTERVAL_CLONES
void BuildIntervalTable(std::int64_t n, const double* fc, double* f) {
  tiled_interval_table(n, PlainDifference{fc}, f);
}

// Interval table with background.
//
//   f(m) = max(0, max_{i = 0 .. n-m} ws (fc[i+m+1] - fc[i]) + wb (fb[i+m+1] - fb[i])).
//
// Domain, method and errors as for BuildIntervalTable; each difference is formed in exactly this
// order of operations.
UPPERLIM_INTERVAL_CLONES
void BuildWeightedIntervalTable(std::int64_t n, const double* fc, const double* fb, double ws,
                                double wb, double* f) {
  tiled_interval_table(n, WeightedDifference{fc, fb, ws, wb}, f);
}
