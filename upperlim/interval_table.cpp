// Interval tables of an event list: f(m), the largest expected share of the whole range in an
// interval between two points of the list that holds exactly m events.

#include "upperlim/interval_table.h"

// The vector helpers are always inlined into their callers, so the calling convention of a
// vector argument or result never matters.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/work.h"
#include "upperlim/upperlim.h"

namespace {

// Four doubles as one value (GCC and clang vector extension). The code below is written with
// explicit vectors so that the compiler's own loop vectoriser has nothing left to rearrange: the
// same loop comes out of -O2 and -O3. With AVX2 a vector is one register; in the baseline build
// it is a pair of SSE2 registers.
using V4 = double __attribute__((vector_size(32)));
using I4 = std::int64_t __attribute__((vector_size(32)));  // comparisons of two V4

[[gnu::always_inline]] inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline V4 splat4(double x) { return V4{x, x, x, x}; }

// The kernels track drops e = fc[i] - fc[j] = -(fc[j] - fc[i]) and their minimum instead of the
// differences and their maximum: then the event list's value can be the second operand of the
// subtraction, read straight from memory. Negation is exact, so e and -d are the same double, and
// e < s ? e : s with s starting at -0 takes exactly the steps of d > r ? d : r with r starting at
// +0 (a NaN never enters, -0 never replaces +0); the table gets -s. x86's minimum instruction has
// exactly this rule.
[[gnu::always_inline]] inline V4 min4(V4 e, V4 s) { return e < s ? e : s; }

// Tiling of the (i, m) plane.
// - Sizes are taken in groups of kGroup; each group is one unit of work for a thread and keeps
//   its running minima (one vector per size) in memory between passes.
// - Within a group the start index i runs in chunks of kChunk, so that the stretches of the
//   event list a chunk reads (about 2 kChunk + kGroup doubles) stay in the first-level cache
//   while every size of the group passes over them.
// - Within a chunk, B neighbouring sizes are handled together: the lower operand fc[i .. i+3] is
//   loaded once into a register and shared by the B sizes, whose running minima stay in
//   registers for the whole chunk. One subtraction (with its operand from memory) and one
//   minimum per four differences.
constexpr std::int64_t kGroup = 240;  // a multiple of every B used below
constexpr std::int64_t kChunk = 1024;

// Drops fc[i] - fc[j] of the signal fractions alone.
struct PlainDrop {
  const double* fc;
  struct Low {
    V4 c;
  };
  [[gnu::always_inline]] Low low(std::int64_t i) const { return {load4(fc + i)}; }
  [[gnu::always_inline]] V4 drop(const Low& lo, std::int64_t j) const { return lo.c - load4(fc + j); }
  [[gnu::always_inline]] double scalar(std::int64_t i, std::int64_t j) const { return fc[i] - fc[j]; }
};

// Drops ws (fc[i] - fc[j]) + wb (fb[i] - fb[j]) of signal and background: each the exact negation
// of the difference ws (fc[j] - fc[i]) + wb (fb[j] - fb[i]) formed in this order of operations.
struct WeightedDrop {
  const double* fc;
  const double* fb;
  double ws;
  double wb;
  struct Low {
    V4 c, b, ws, wb;
  };
  [[gnu::always_inline]] Low low(std::int64_t i) const {
    return {load4(fc + i), load4(fb + i), splat4(ws), splat4(wb)};
  }
  [[gnu::always_inline]] V4 drop(const Low& lo, std::int64_t j) const {
    return lo.ws * (lo.c - load4(fc + j)) + lo.wb * (lo.b - load4(fb + j));
  }
  [[gnu::always_inline]] double scalar(std::int64_t i, std::int64_t j) const {
    return ws * (fc[i] - fc[j]) + wb * (fb[i] - fb[j]);
  }
};

// acc[b] = min(acc[b], e(i, i + m + 1 + b)) over i = lo .. hi - 1, for the B sizes m .. m + B - 1,
// every one of which has all these start points. Lane k takes the i with i - lo = k (mod 4); the
// last hi - lo (mod 4) start points go to lane 0.
template <int B, class Drop>
[[gnu::always_inline]] inline void run_sizes(const Drop& d, std::int64_t m, std::int64_t lo,
                                             std::int64_t hi, V4* acc) {
  V4 r[B];
#pragma GCC unroll 16
  for (int b = 0; b < B; ++b) r[b] = acc[b];
  const std::int64_t off = m + 1;
  std::int64_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    const auto low = d.low(i);
    // The upper operands of this step overlap those of the next one; hidden from the compiler,
    // so that it reads them again (cheap) instead of keeping them in the registers that the
    // running minima need.
    std::int64_t j = i + off;
    asm("" : "+r"(j));
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) r[b] = min4(d.drop(low, j + b), r[b]);
  }
  for (; i < hi; ++i) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) {
      const double e = d.scalar(i, i + off + b);
      r[b][0] = e < r[b][0] ? e : r[b][0];
    }
  }
#pragma GCC unroll 16
  for (int b = 0; b < B; ++b) acc[b] = r[b];
}

// One group: f[m] for m = m0 .. m1 - 1, from the n + 2 points.
template <int B, class Drop>
[[gnu::always_inline]] inline void run_group(std::int64_t n, const Drop& d, std::int64_t m0,
                                             std::int64_t m1, double* f) {
  V4 acc[kGroup];
  for (std::int64_t k = 0; k < m1 - m0; ++k) acc[k] = splat4(-0.0);
  const std::int64_t longest = n - m0 + 1;  // start points of the smallest size of the group
  for (std::int64_t i0 = 0; i0 < longest; i0 += kChunk) {
    const std::int64_t i1 = i0 + kChunk;
    for (std::int64_t mb = m0; mb < m1; mb += B) {
      const std::int64_t nb = std::min<std::int64_t>(B, m1 - mb);
      V4* a = acc + (mb - m0);
      // Size m has the start points 0 .. n - m.
      const std::int64_t common = std::min(i1, n - (mb + nb - 1) + 1);
      if (nb == B && common > i0) {
        run_sizes<B>(d, mb, i0, common, a);
        for (std::int64_t b = 0; b + 1 < nb; ++b) {
          const std::int64_t end = std::min(i1, n - (mb + b) + 1);
          if (end > common) run_sizes<1>(d, mb + b, common, end, a + b);
        }
      } else {
        for (std::int64_t b = 0; b < nb; ++b) {
          const std::int64_t end = std::min(i1, n - (mb + b) + 1);
          if (end > i0) run_sizes<1>(d, mb + b, i0, end, a + b);
        }
      }
    }
  }
  for (std::int64_t k = 0; k < m1 - m0; ++k) {
    double least = -0.0;
    for (int l = 0; l < 4; ++l) least = acc[k][l] < least ? acc[k][l] : least;
    f[m0 + k] = -least;
  }
}

// The groups g = first, first + 1, ... taken from a shared counter until none is left.
template <int B, class Drop>
[[gnu::always_inline]] inline void run_groups(std::int64_t n, const Drop& d,
                                              std::atomic<std::int64_t>& next, double* f) {
  for (;;) {
    const std::int64_t g = next.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t m0 = g * kGroup;
    if (m0 > n) return;
    run_group<B>(n, d, m0, std::min(n + 1, m0 + kGroup), f);
  }
}

// The groups covering sizes m0 .. m1 - 1 only, in turn.
template <int B, class Drop>
[[gnu::always_inline]] inline void run_size_range(std::int64_t n, const Drop& d, std::int64_t m0,
                                                  std::int64_t m1, double* f) {
  for (std::int64_t g = m0; g < m1; g += kGroup) run_group<B>(n, d, g, std::min(m1, g + kGroup), f);
}

// f(m) of one size: the n - m + 1 drops fc[i] - fc[i + m + 1] taken sixteen at a time into four
// independent running minima (one chain would wait on the latency of each minimum), then the rest
// one by one; the minima are combined by the same rule.
[[gnu::always_inline]] inline double run_one_size(std::int64_t n, const double* fc, std::int64_t m) {
  const std::int64_t count = n - m + 1;  // start points 0 .. n - m
  const double* hi = fc + m + 1;
  V4 r0 = splat4(-0.0), r1 = r0, r2 = r0, r3 = r0;
  std::int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    r0 = min4(load4(fc + i) - load4(hi + i), r0);
    r1 = min4(load4(fc + i + 4) - load4(hi + i + 4), r1);
    r2 = min4(load4(fc + i + 8) - load4(hi + i + 8), r2);
    r3 = min4(load4(fc + i + 12) - load4(hi + i + 12), r3);
  }
  for (; i + 4 <= count; i += 4) r0 = min4(load4(fc + i) - load4(hi + i), r0);
  double least = -0.0;
  for (; i < count; ++i) {
    const double e = fc[i] - hi[i];
    least = e < least ? e : least;
  }
  const V4 r = min4(min4(r0, r1), min4(r2, r3));
  for (int l = 0; l < 4; ++l) least = r[l] < least ? r[l] : least;
  return -least;
}

// The weighted table by bounds, for weights ws, wb >= 0 and non-decreasing fraction lists. The
// start points of size m are taken in aligned blocks of L = kLeaf 8^l start points (levels
// l = 0, 1, 2). Every interval starting in block k of level l (start points kL .. kL + L - 1)
// ends at or before point kL + L - 1 + m + 1 <= (k + q) L, q = 1 + ceil(m / L), so its share is
// at most
//     ub = ws (sc[k + q] - sc[k]) + wb (sb[k + q] - sb[k]),
// with sc[k] = fc[min(kL, n + 1)] and sb[k] = fb[min(kL, n + 1)]: the lists sampled every L
// points, held contiguously so that the bounds of neighbouring blocks come four to a vector. A
// block whose bound, plus the rounding margin below, lies below the largest share found so far
// holds no interval that could change the entry and is passed over; the others are searched by
// their kFan blocks one level down. A leaf (kLeaf start points lo .. hi - 1) is tested once more
// on its own bound, ws (fc[hi - 1 + m + 1] - fc[lo]) + wb (...), and then its drops are formed
// exactly as the full loop forms them. The leaf that held the largest share of size m - 1 is
// searched first for size m (the same start point with one more event inside), so the share to
// beat is close to the entry from the start; the first size of a group starts from the leaf of
// largest bound.
//
// Why a passed-over interval never matters. With u = 2^-53, eta = 2^-1075 (the absolute error of
// a product in the subnormal range) and M = ws max|fc| + wb max|fb|, the computed share
// v = fl(fl(ws fl(fc[j] - fc[i])) + fl(wb fl(fb[j] - fb[i]))) of an interval differs from the
// exact t = ws (fc[j] - fc[i]) + wb (fb[j] - fb[i]) by at most E = 6.01 u M + 3 eta: each
// difference d is within u |d| <= 2 u max|fc| of its value, each product adds
// u |w fl(d)| + eta <= 2 u w max|fc| + eta, and the sum adds u |p + q| <= 2 u M (1 + u)^2. The
// block's exact bound T = ws (fc[(k + q) L] - fc[kL]) + wb (...) (a leaf's likewise) is at
// least t for each of its intervals (the lists do not decrease, the weights are not negative),
// and the computed ub is
// within E of T (the same form), so v <= ub + 2 E. The test fl(ub + margin) < best, with
// margin = fl(32 u fl(M)) + 1e-300, holds only where ub + 2 E < best (fl(ub + margin) is at least
// ub + 32 u M (1 - 3u) - 2.02 u M + 1e-300 - tiny > ub + 12.02 u M + 6 eta), so every share passed
// over is strictly below one already taken (a share of the same size, or the starting +0). The
// entry is the largest of its shares, whatever the order they are taken in and whatever shares
// strictly below it are left out: it comes out bit for bit as from the full loop. An overflowing
// bound is infinite or NaN, for which the test fails and the block is searched.
constexpr int kLevels = 3;
constexpr std::int64_t kLeaf = 16;           // start points of a leaf (four vectors)
constexpr int kFanBits = 3;
constexpr std::int64_t kFan = 1 << kFanBits; // blocks of a level within one of the level above
constexpr std::int64_t kBoundedGroup = 256;  // sizes per unit of work of a thread
constexpr std::int64_t level_width(int l) { return kLeaf << (kFanBits * l); }

// Entries of the samples of one list at level l for n events: every index a search reads.
std::int64_t sample_count(std::int64_t n, int l) { return 2 * ((n + 1) / level_width(l)) + 16; }

// The sampled lists of the levels (see above).
struct Samples {
  const double* c[kLevels];
  const double* b[kLevels];
};

// min(least, drops e(i, i + off)) over i = lo .. hi - 1, in two independent vector minima, the
// rest one by one (no store into one lane of a vector).
[[gnu::always_inline]] inline double leaf_least(const WeightedDrop& d, std::int64_t off,
                                                std::int64_t lo, std::int64_t hi, double least) {
  V4 r0 = splat4(least), r1 = r0;
  std::int64_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    r0 = min4(d.drop(d.low(i), i + off), r0);
    r1 = min4(d.drop(d.low(i + 4), i + 4 + off), r1);
  }
  for (; i + 4 <= hi; i += 4) r0 = min4(d.drop(d.low(i), i + off), r0);
  for (; i < hi; ++i) {
    const double e = d.scalar(i, i + off);
    least = e < least ? e : least;
  }
  const V4 r = min4(r0, r1);
  for (int l = 0; l < 4; ++l) least = r[l] < least ? r[l] : least;
  return least;
}

// The search of one run of sizes: the sizes m whose leaves share q (16 c + 1 .. 16 c + 16, and
// m = 0 alone; cut at the group's ends). For the run's first size the leaf to start from is
// searched first; its share best0 (or +0) is a share every later size of the run reaches up to
// rounding (an interval of a larger size contains an interval of the smaller one: see the bound
// below). Then the leaves that can matter for any size of the run are listed once, by the
// descent above with the q of the run's last size on the upper levels (bounds that hold for every
// size of the run) and twice the margin; each size of the run then takes its start leaf and the
// listed leaves that its own share to beat leaves open.
//
// Why the list misses nothing. For sizes m <= m' of the run, some start point i' of m' has an
// interval containing that of i0 (the start point of best0 at m): i' = max(0, i0 + m - m') works,
// as i0 + m <= n. Its exact share is at least the smaller one's, so the entry of m' is at least
// best0 - 2 E. A block left out has fl(ub + 2 margin) < best0 with ub a bound for every size up to
// the run's last, so each of its shares at m' is at most ub + 2 E < best0 - 2 E (2 margin exceeds
// 4 E with room to spare, as above): below the entry.
struct RunSearch {
  const WeightedDrop& d;
  const Samples& s;
  double margin;
  std::int64_t* list;          // listed leaves (their block numbers), room for every leaf
  std::int64_t listed = 0;
  std::int64_t q[kLevels] = {};  // of the size being searched (level 0) or the run's last (above)
  std::int64_t blocks[kLevels] = {};
  std::int64_t count = 0;      // start points 0 .. n - m of the size being searched
  std::int64_t off = 0;        // m + 1
  double least = -0.0;         // the least drop so far (the entry negated)
  std::int64_t from = -1;      // the leaf that gave it
  std::int64_t computed = 0;   // start points whose drops were formed

  // Searches leaf lo .. lo + kLeaf - 1 (cut at count) unless its own bound rules it out.
  [[gnu::always_inline]] void leaf(std::int64_t lo) {
    const std::int64_t hi = std::min(lo + kLeaf, count);
    // The leaf's own bound, from its last interval's end rather than the next sample's.
    const double ub =
        d.ws * (d.fc[hi - 1 + off] - d.fc[lo]) + d.wb * (d.fb[hi - 1 + off] - d.fb[lo]);
    if (ub + margin < -least) return;
    const double e = leaf_least(d, off, lo, hi, least);
    computed += hi - lo;
    if (e < least) {
      least = e;
      from = lo;
    }
  }

  // Lists the leaves among blocks k0 .. k1 - 1 of level L whose bounds reach best0.
  template <int L>
  [[gnu::always_inline]] void collect(std::int64_t k0, std::int64_t k1, double best0) {
    const double* sc = s.c[L];
    const double* sb = s.b[L];
    const std::int64_t qq = q[L];
    const V4 ws = splat4(d.ws), wb = splat4(d.wb), mg = splat4(2.0 * margin);
    for (std::int64_t k = k0; k < k1; k += 4) {
      const V4 t = ws * (load4(sc + k + qq) - load4(sc + k)) +
                   wb * (load4(sb + k + qq) - load4(sb + k)) + mg;
      // The lanes to search, as bits (few are, so the loop below runs over them alone).
      const I4 below = t < splat4(best0);
      unsigned searched = 0;
      for (int lane = 0; lane < 4; ++lane) searched |= below[lane] != 0 ? 0u : 1u << lane;
      for (; searched != 0; searched &= searched - 1) {
        const std::int64_t kb = k + __builtin_ctz(searched);
        if (kb >= k1) break;
        if constexpr (L == 0) {
          list[listed++] = kb;
        } else {
          collect<L - 1>(kb * kFan, std::min(kb * kFan + kFan, blocks[L - 1]), best0);
        }
      }
    }
  }

  // The first start point of the leaf of largest bound at level 0 (the first of them).
  [[gnu::always_inline]] std::int64_t widest_leaf() const {
    const double* sc = s.c[0];
    const double* sb = s.b[0];
    const std::int64_t qq = q[0];
    double top = -std::numeric_limits<double>::infinity();
    std::int64_t at = 0;
    for (std::int64_t k = 0; k < blocks[0]; ++k) {
      const double ub = d.ws * (sc[k + qq] - sc[k]) + d.wb * (sb[k + qq] - sb[k]);
      if (ub > top) {
        top = ub;
        at = k;
      }
    }
    return at * kLeaf;
  }

  // Starts size m: its start leaf (seed, or the widest leaf where seed is -1 or past the last
  // start point) searched first; seed is set to the leaf taken.
  [[gnu::always_inline]] void start(std::int64_t n, std::int64_t m, std::int64_t& seed) {
    count = n - m + 1;
    off = m + 1;
    q[0] = 1 + (m + kLeaf - 1) / kLeaf;
    blocks[0] = (count + kLeaf - 1) / kLeaf;
    least = -0.0;
    computed = 0;
    if (seed < 0 || seed >= count) seed = widest_leaf();
    const std::int64_t hi = std::min(seed + kLeaf, count);
    least = leaf_least(d, off, seed, hi, least);
    computed += hi - seed;
    from = seed;
  }

  // The listed leaves for the size started, beyond its start leaf.
  [[gnu::always_inline]] void search_listed(std::int64_t seed) {
    const double* sc = s.c[0];
    const double* sb = s.b[0];
    const std::int64_t qq = q[0];
    for (std::int64_t e = 0; e < listed; ++e) {
      const std::int64_t k = list[e];
      const std::int64_t lo = k * kLeaf;
      if (lo >= count) break;  // listed in increasing order
      if (lo == seed) continue;
      const double ub = d.ws * (sc[k + qq] - sc[k]) + d.wb * (sb[k + qq] - sb[k]);
      if (ub + margin < -least) continue;
      leaf(lo);
    }
  }
};

// Groups of kBoundedGroup sizes taken from a shared counter, run by run as above. Where the
// bounds fail (intervals of nearly equal shares, or the shortest sizes: more than half of a run's
// start points formed), the full loop is faster: the next run goes through it, then 2, 4, .. 64
// runs while the bounded runs tried in between keep failing (one that succeeds starts over at 1).
// list: room for every leaf of the group's first size.
template <int B>
[[gnu::always_inline]] inline void bounded_groups(std::int64_t n, const WeightedDrop& d,
                                                  const Samples& samples, double margin,
                                                  std::int64_t* list,
                                                  std::atomic<std::int64_t>& next, double* f) {
  for (;;) {
    const std::int64_t g = next.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t m0 = g * kBoundedGroup;
    if (m0 > n) return;
    const std::int64_t m1 = std::min(n + 1, m0 + kBoundedGroup);
    RunSearch r{d, samples, margin, list};
    std::int64_t seed = -1, skip = 0, backoff = 1;
    for (std::int64_t m = m0; m < m1;) {
      const std::int64_t last = m == 0 ? 0 : std::min(m1 - 1, (m + kLeaf - 1) / kLeaf * kLeaf);
      if (skip > 0) {
        run_size_range<B>(n, d, m, last + 1, f);
        --skip;
        seed = -1;
        m = last + 1;
        continue;
      }
      r.start(n, m, seed);
      std::int64_t computed = r.computed, total = r.count;
      // The upper levels' bounds for every size of the run: q of its last size, blocks of its
      // first (the most start points).
      for (int l = 1; l < kLevels; ++l) {
        const std::int64_t w = level_width(l);
        r.q[l] = 1 + (last + w - 1) / w;
        r.blocks[l] = (r.count + w - 1) / w;
      }
      r.listed = 0;
      r.collect<kLevels - 1>(0, r.blocks[kLevels - 1], -r.least);
      for (std::int64_t mm = m; mm <= last; ++mm) {
        if (mm > m) {
          r.start(n, mm, seed);
          computed += r.computed;
          total += r.count;
        }
        const std::int64_t before = r.computed;
        r.search_listed(seed);
        computed += r.computed - before;
        f[mm] = -r.least;
        seed = r.from;
      }
      if (2 * computed > total) {
        skip = backoff;
        backoff = std::min<std::int64_t>(2 * backoff, 64);
      } else {
        backoff = 1;
      }
      m = last + 1;
    }
  }
}

// Leaves of the first size (the most): the room a thread's list needs.
std::int64_t list_room(std::int64_t n) { return (n + 1 + kLeaf - 1) / kLeaf + 4; }

// The margin of the bounded search (see above), or false where it does not apply: a negative or
// not finite weight, a fraction that is not finite, or a list that decreases somewhere.
bool bounded_margin(std::int64_t n, const double* fc, const double* fb, double ws, double wb,
                    double& margin) {
  if (!(ws >= 0.0 && wb >= 0.0 && std::isfinite(ws) && std::isfinite(wb))) return false;
  for (std::int64_t k = 0; k <= n + 1; ++k) {
    if (!std::isfinite(fc[k]) || !std::isfinite(fb[k])) return false;
    if (k > 0 && !(fc[k - 1] <= fc[k] && fb[k - 1] <= fb[k])) return false;
  }
  // Non-decreasing lists: the largest magnitudes are at the ends.
  const double mc = std::max(std::fabs(fc[0]), std::fabs(fc[n + 1]));
  const double mb = std::max(std::fabs(fb[0]), std::fabs(fb[n + 1]));
  margin = 16.0 * DBL_EPSILON * (ws * mc + wb * mb) + 1e-300;
  return true;
}

// The samples of both lists at every level, in one buffer.
Samples sample_lists(std::int64_t n, const double* fc, const double* fb, std::vector<double>& buf) {
  std::int64_t total = 0;
  for (int l = 0; l < kLevels; ++l) total += 2 * sample_count(n, l);
  if (buf.size() < static_cast<std::size_t>(total)) buf.resize(static_cast<std::size_t>(total));
  Samples s{};
  double* p = buf.data();
  for (int l = 0; l < kLevels; ++l) {
    const std::int64_t len = sample_count(n, l), w = level_width(l);
    for (int list = 0; list < 2; ++list) {
      const double* src = list == 0 ? fc : fb;
      for (std::int64_t k = 0; k < len; ++k) p[k] = src[std::min(k * w, n + 1)];
      (list == 0 ? s.c[l] : s.b[l]) = p;
      p += len;
    }
  }
  return s;
}

// Register blocks: twelve sizes (plain) or eight (weighted) with AVX2's sixteen vector
// registers; six and four with the baseline's sixteen SSE2 registers holding half a vector each.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UPPERLIM_HAVE_AVX2_PATH 1
[[gnu::target("avx2"), gnu::noinline]] void plain_groups_avx2(std::int64_t n, const double* fc,
                                                               std::atomic<std::int64_t>& next,
                                                               double* f) {
  run_groups<12>(n, PlainDrop{fc}, next, f);
}
[[gnu::target("avx2"), gnu::noinline]] void weighted_groups_avx2(
    std::int64_t n, const double* fc, const double* fb, double ws, double wb,
    std::atomic<std::int64_t>& next, double* f) {
  run_groups<8>(n, WeightedDrop{fc, fb, ws, wb}, next, f);
}
[[gnu::target("avx2"), gnu::noinline]] void weighted_bounded_avx2(
    std::int64_t n, const double* fc, const double* fb, double ws, double wb,
    const Samples& samples, double margin, std::int64_t* list, std::atomic<std::int64_t>& next,
    double* f) {
  bounded_groups<8>(n, WeightedDrop{fc, fb, ws, wb}, samples, margin, list, next, f);
}
[[gnu::target("avx2"), gnu::noinline]] void plain_sizes_avx2(std::int64_t n, const double* fc,
                                                              std::int64_t m0, std::int64_t m1,
                                                              double* f) {
  run_size_range<12>(n, PlainDrop{fc}, m0, m1, f);
}
[[gnu::target("avx2"), gnu::noinline]] double one_size_avx2(std::int64_t n, const double* fc,
                                                            std::int64_t m) {
  return run_one_size(n, fc, m);
}
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

[[gnu::noinline]] void plain_groups_base(std::int64_t n, const double* fc,
                                         std::atomic<std::int64_t>& next, double* f) {
  run_groups<6>(n, PlainDrop{fc}, next, f);
}
[[gnu::noinline]] void weighted_groups_base(std::int64_t n, const double* fc, const double* fb,
                                            double ws, double wb, std::atomic<std::int64_t>& next,
                                            double* f) {
  run_groups<4>(n, WeightedDrop{fc, fb, ws, wb}, next, f);
}

[[gnu::noinline]] void weighted_bounded_base(std::int64_t n, const double* fc, const double* fb,
                                           double ws, double wb, const Samples& samples,
                                           double margin, std::int64_t* list,
                                           std::atomic<std::int64_t>& next, double* f) {
  bounded_groups<4>(n, WeightedDrop{fc, fb, ws, wb}, samples, margin, list, next, f);
}

[[gnu::noinline]] void plain_sizes_base(std::int64_t n, const double* fc, std::int64_t m0,
                                        std::int64_t m1, double* f) {
  run_size_range<6>(n, PlainDrop{fc}, m0, m1, f);
}
[[gnu::noinline]] double one_size_base(std::int64_t n, const double* fc, std::int64_t m) {
  return run_one_size(n, fc, m);
}

// Runs body(next) on `threads` workers (common::run_workers: the caller's thread included)
// sharing one group counter.
template <class Body>
void run_threads(int threads, Body body) {
  std::atomic<std::int64_t> next{0};
  common::run_workers(threads, [&](int) { body(next); });
}

int threads_for(std::int64_t n, int requested, std::int64_t group = kGroup) {
  if (n < upperlim::detail::kIntervalThreadsFrom) return 1;
  const int groups = static_cast<int>(n / group + 1);
  int t = requested > 0 ? requested : upperlim::detail::AvailableCores();
  return std::clamp(t, 1, groups);
}

}  // namespace

namespace upperlim::detail {

int AvailableCores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int c = CPU_COUNT(&set);
    if (c > 0) return c;
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void IntervalTable(std::int64_t n, const double* fc, double* f, int threads,
                   IntervalKernel kernel) {
  if (n < 0) return;
  static_cast<void>(kernel);  // one kernel only without the AVX2 build
  run_threads(threads_for(n, threads), [&](std::atomic<std::int64_t>& next) {
#ifdef UPPERLIM_HAVE_AVX2_PATH
    if (kernel == IntervalKernel::best && have_avx2()) return plain_groups_avx2(n, fc, next, f);
#endif
    plain_groups_base(n, fc, next, f);
  });
}

void WeightedIntervalTable(std::int64_t n, const double* fc, const double* fb, double ws,
                           double wb, double* f, int threads, IntervalKernel kernel,
                           WeightedSearch search, WeightedScratch* scratch) {
  if (n < 0) return;
  static_cast<void>(kernel);  // one kernel only without the AVX2 build
  double margin = 0.0;
  if (search != WeightedSearch::every_interval &&
      (search == WeightedSearch::bounded || n >= kWeightedBoundsFrom) &&
      bounded_margin(n, fc, fb, ws, wb, margin)) {
    WeightedScratch own;
    WeightedScratch& use = scratch != nullptr ? *scratch : own;
    const Samples samples = sample_lists(n, fc, fb, use.samples);
    const int workers = threads_for(n, threads, kBoundedGroup);
    const std::int64_t room = list_room(n);
    const auto lists = static_cast<std::size_t>(room) * static_cast<std::size_t>(workers);
    if (use.lists.size() < lists) use.lists.resize(lists);
    std::atomic<std::int64_t> next{0};
    common::run_workers(workers, [&](int slot) {
      std::int64_t* list = use.lists.data() + room * slot;
#ifdef UPPERLIM_HAVE_AVX2_PATH
      if (kernel == IntervalKernel::best && have_avx2())
        return weighted_bounded_avx2(n, fc, fb, ws, wb, samples, margin, list, next, f);
#endif
      weighted_bounded_base(n, fc, fb, ws, wb, samples, margin, list, next, f);
    });
    return;
  }
  run_threads(threads_for(n, threads), [&](std::atomic<std::int64_t>& next) {
#ifdef UPPERLIM_HAVE_AVX2_PATH
    if (kernel == IntervalKernel::best && have_avx2()) return weighted_groups_avx2(n, fc, fb, ws, wb, next, f);
#endif
    weighted_groups_base(n, fc, fb, ws, wb, next, f);
  });
}

void IntervalTableSizes(std::int64_t n, const double* fc, std::int64_t m0, std::int64_t m1,
                        double* f, IntervalKernel kernel) {
  m1 = std::min(m1, n + 1);
  if (n < 0 || m0 < 0 || m0 >= m1) return;
  static_cast<void>(kernel);
#ifdef UPPERLIM_HAVE_AVX2_PATH
  if (kernel == IntervalKernel::best && have_avx2()) return plain_sizes_avx2(n, fc, m0, m1, f);
#endif
  plain_sizes_base(n, fc, m0, m1, f);
}

double IntervalOfSize(std::int64_t n, const double* fc, std::int64_t m, IntervalKernel kernel) {
  static_cast<void>(kernel);
#ifdef UPPERLIM_HAVE_AVX2_PATH
  if (kernel == IntervalKernel::best && have_avx2()) return one_size_avx2(n, fc, m);
#endif
  return one_size_base(n, fc, m);
}

}  // namespace upperlim::detail

// Interval table without background.
//
//   f(m) = max(0, max_{i = 0 .. n-m} (fc[i+m+1] - fc[i])),  m = 0 .. n.
//
// Domain: n >= 0; fc holds n + 2 entries (normally increasing from 0 to 1, but any values give the
// formula's result). Method: tiled and lane-parallel maximum of about n^2/2 differences, for AVX2
// or the baseline instruction set (chosen at run time), on every available core from
// kIntervalThreadsFrom events on. The maximum of a set does not depend on the order in which it
// is taken, so every tiling, lane split and thread count gives bit for bit the value of the plain
// double loop (a NaN difference never enters, and -0 never replaces the starting +0, in both).
// No errors; n < 0 writes nothing.
void BuildIntervalTable(std::int64_t n, const double* fc, double* f) {
  upperlim::detail::IntervalTable(n, fc, f, 0);
}

// Interval table with background.
//
//   f(m) = max(0, max_{i = 0 .. n-m} ws (fc[i+m+1] - fc[i]) + wb (fb[i+m+1] - fb[i])).
//
// Domain and errors as for BuildIntervalTable; each difference is formed in exactly this order of
// operations. Method: from kWeightedBoundsFrom events on, where both lists are non-decreasing and
// finite and the weights not negative, the search by bounds above (most intervals are passed over
// by a bound below the size's best share; about the full loop's cost only where all shares of a
// size are nearly equal; bit for bit the full loop's result);
// elsewhere the full tiled loop of BuildIntervalTable.
void BuildWeightedIntervalTable(std::int64_t n, const double* fc, const double* fb, double ws,
                                double wb, double* f) {
  upperlim::detail::WeightedIntervalTable(n, fc, fb, ws, wb, f, 0);
}
