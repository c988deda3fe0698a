// Monte Carlo of the moving-window process of a Brownian motion (see slepian.h).
#include "tablegen/brownian/slepian.h"

// The vector helpers are always inlined into their callers, so the calling convention of a
// vector argument or result never matters.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tablegen::brownian {

namespace {

// Ziggurat constants for 256 layers of equal area v under exp(-x^2/2), base at r
// (Marsaglia and Tsang, "The ziggurat method for generating random variables", JSS 5(8), 2000).
constexpr double kZigR = 3.6541528853610088;
constexpr double kZigV = 4.92867323399e-3;

// A cell whose bridge would have to fall this far (in units of -ln P) below the current minimum
// is skipped: P(min of the cell < x) = exp(-(a - x)(b - x)) < e^-36 = 2.3e-16.
constexpr double kSkipExponent = 36.0;

// Two doubles in a vector register (SSE2 on the baseline x86-64 target, NEON on AArch64).
using v2 = double __attribute__((vector_size(16)));
using v2i = long long __attribute__((vector_size(16)));

inline v2 load(const double* p) {
  v2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline v2 splat(double x) { return v2{x, x}; }
inline v2 vmin(v2 a, v2 b) { return a < b ? a : b; }
inline double hmin(v2 a) { return std::min(a[0], a[1]); }
inline bool any_less(v2 a, v2 b) {
  const v2i m = a < b;
  return (m[0] | m[1]) != 0;
}

// Four doubles (one AVX2 register in the AVX2 build of the window loop; never used elsewhere).
using v4 = double __attribute__((vector_size(32)));
using v4i = long long __attribute__((vector_size(32)));

template <class V>
struct Lanes;
template <>
struct Lanes<v2> {
  static constexpr int n = 2;
};
template <>
struct Lanes<v4> {
  static constexpr int n = 4;
};
template <class V>
[[gnu::always_inline]] inline V vload(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline V vsplat(double x) {
  V v;
  for (int k = 0; k < Lanes<V>::n; ++k) v[k] = x;
  return v;
}
[[gnu::always_inline]] inline v4 vmin(v4 a, v4 b) { return a < b ? a : b; }
[[gnu::always_inline]] inline double hmin(v4 a) {
  return std::min(std::min(a[0], a[1]), std::min(a[2], a[3]));
}
// Lanes folded by vector shuffles (one lane extracted at the end, not four).
[[gnu::always_inline]] inline bool any_less(v4 a, v4 b) {
  const v4i m = a < b;
  const v4i h = m | __builtin_shufflevector(m, m, 2, 3, 0, 1);
  const v4i q = h | __builtin_shufflevector(h, h, 1, 0, 3, 2);
  return q[0] != 0;
}
// Least of the eight differences hi[k] - lo[k], k = 0..7.
template <class V>
[[gnu::always_inline]] inline V block8_min(const double* hi, const double* lo) {
  if constexpr (Lanes<V>::n == 4) {
    return vmin(vload<V>(hi) - vload<V>(lo), vload<V>(hi + 4) - vload<V>(lo + 4));
  } else {
    const V d0 = vload<V>(hi) - vload<V>(lo);
    const V d1 = vload<V>(hi + 2) - vload<V>(lo + 2);
    const V d2 = vload<V>(hi + 4) - vload<V>(lo + 4);
    const V d3 = vload<V>(hi + 6) - vload<V>(lo + 6);
    return vmin(vmin(d0, d1), vmin(d2, d3));
  }
}

}  // namespace

Ziggurat::Ziggurat() {
  const auto f = [](double x) { return std::exp(-0.5 * x * x); };
  x_[0] = kZigV / f(kZigR);
  x_[1] = kZigR;
  for (int i = 1; i < 255; ++i) x_[i + 1] = std::sqrt(-2.0 * std::log(kZigV / x_[i] + f(x_[i])));
  x_[256] = 0.0;
  for (int i = 0; i <= 256; ++i) f_[i] = f(x_[i]);
  f_[0] = f(kZigR);  // the base strip's height (x_[0] is its width, not a point on the curve)
}

// Rejection part of the ziggurat. Layer 0 is the base strip: x beyond r is replaced by a draw
// from the normal tail beyond r (Marsaglia 1964: a = -ln(U1)/r, accepted when -2 ln U2 > a^2).
// Layers 1..255: the wedge between the layer's rectangle and the curve, accepted when a uniform
// height under the layer's top lies below exp(-x^2/2).
double Ziggurat::slow(Stream& s, unsigned i, double x) const {
  if (i == 0) {
    for (;;) {
      const double a = -std::log(s.uniform_open()) / kZigR;
      const double b = -std::log(s.uniform_open());
      if (b + b > a * a) return kZigR + a;
    }
  }
  const double height = f_[i] + s.uniform() * (f_[i + 1] - f_[i]);
  return height < std::exp(-0.5 * x * x) ? x : -1.0;
}

const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

std::unique_ptr<TrialBuffers> make_trial_buffers() { return std::make_unique<TrialBuffers>(); }

// Continuous minimum of D(t) = W(t + w dt) - W(t) over [0, n dt], W with unit variance per step.
//
// Formula: on the cell [i, i+1] D is a Brownian bridge from a = D_i to b = D_{i+1} with variance 2
// per step, so P(min < x) = exp(-(a - x)(b - x)) for x < min(a, b), and the minimum is drawn by
// inversion, m = (a + b - sqrt((a - b)^2 - 4 ln U)) / 2.
// Method: pass 1 finds the grid minimum g; pass 2 lists the cells with (a - g)(b - g) < 36 (only
// those can go below g with a probability above e^-36); the cells touching the grid minimum are
// drawn first, then the rest of the list, each only while it can still beat the running minimum.
// Domain: 1 <= w <= steps; n = steps - w cells (none when w = steps: one window, exact).
namespace {

// The body of window_minimum on vectors of type V (two or four doubles): pass 1 takes sixteen
// differences per step (four running minima), pass 2 tests blocks of eight points as before.
template <class V>
[[gnu::always_inline]] inline WindowMin window_minimum_on(std::span<const double> path, int steps,
                                                          int w, Stream& s,
                                                          std::span<std::int32_t> candidate) {
  const int n = steps - w;
  const double* lo = path.data();
  const double* hi = path.data() + w;
  const double scale = 1.0 / std::sqrt(static_cast<double>(w));

  // Pass 1: grid minimum of D_i = hi[i] - lo[i], i = 0..n, four vectors at a time. Subtraction
  // and minimum are exact IEEE operations, so the result is the same on any vector width.
  constexpr int L = Lanes<V>::n;
  V m0 = vsplat<V>(hi[0] - lo[0]), m1 = m0, m2 = m0, m3 = m0;
  int i = 0;
  for (; i + 4 * L <= n + 1; i += 4 * L) {
    m0 = vmin(m0, vload<V>(hi + i) - vload<V>(lo + i));
    m1 = vmin(m1, vload<V>(hi + i + L) - vload<V>(lo + i + L));
    m2 = vmin(m2, vload<V>(hi + i + 2 * L) - vload<V>(lo + i + 2 * L));
    m3 = vmin(m3, vload<V>(hi + i + 3 * L) - vload<V>(lo + i + 3 * L));
  }
  double g = hmin(vmin(vmin(m0, m1), vmin(m2, m3)));
  for (; i <= n; ++i) g = std::min(g, hi[i] - lo[i]);
  if (n == 0) return {g * scale, g * scale};

  // Pass 2: cells (k, k+1) with (D_k - g)(D_{k+1} - g) < 36. Such a cell has an end point below
  // g + 6, so blocks of eight points all at or above g + 6 are passed over with one test.
  const double thr = g + 6.0;
  const V vthr = vsplat<V>(thr);
  int count = 0;
  int next_cell = 0;  // cells below this index have been examined
  const auto scan = [&](int first_cell, int last_cell) {
    for (int k = std::max(first_cell, next_cell); k <= last_cell; ++k)
      if ((hi[k] - lo[k] - g) * (hi[k + 1] - lo[k + 1] - g) < kSkipExponent)
        candidate[static_cast<std::size_t>(count++)] = k;
    next_cell = std::max(next_cell, last_cell + 1);
  };
  for (i = 0; i + 8 <= n + 1; i += 8) {
    if (any_less(block8_min<V>(hi + i, lo + i), vthr))
      scan(std::max(i - 1, 0), std::min(i + 7, n - 1));
  }
  for (; i <= n; ++i)
    if (hi[i] - lo[i] < thr) scan(std::max(i - 1, 0), std::min(i, n - 1));

  // Draw the cells that touch the grid minimum (product 0) first, then the others while they can
  // still beat the running minimum x.
  const auto dval = [&](int k) { return hi[k] - lo[k]; };
  double x = g;
  const auto draw = [&](int cell) {
    const double da = dval(cell);
    const double db = dval(cell + 1);
    const double d = da - db;
    const double m = 0.5 * (da + db - std::sqrt(d * d - 4.0 * std::log(s.uniform_open())));
    x = std::min(x, m);
  };
  for (int k = 0; k < count; ++k) {
    const int cell = candidate[static_cast<std::size_t>(k)];
    if ((dval(cell) - g) * (dval(cell + 1) - g) == 0.0) draw(cell);
  }
  for (int k = 0; k < count; ++k) {
    const int cell = candidate[static_cast<std::size_t>(k)];
    if ((dval(cell) - g) * (dval(cell + 1) - g) == 0.0) continue;  // drawn above
    if ((dval(cell) - x) * (dval(cell + 1) - x) < kSkipExponent) draw(cell);
  }
  return {g * scale, x * scale};
}

}  // namespace

namespace {
[[gnu::noinline]] WindowMin window_minimum_base(std::span<const double> path, int steps, int w,
                                                Stream& s, std::span<std::int32_t> candidate) {
  return window_minimum_on<v2>(path, steps, w, s, candidate);
}
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TABLEGEN_HAVE_AVX2_PATH 1
[[gnu::target("avx2"), gnu::noinline]] WindowMin window_minimum_avx2(
    std::span<const double> path, int steps, int w, Stream& s, std::span<std::int32_t> candidate) {
  return window_minimum_on<v4>(path, steps, w, s, candidate);
}
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif
}  // namespace

// Every vector build takes the same minima and lists the same cells in the same order, so the
// draws and the result are the same bits whichever runs.
WindowMin window_minimum(std::span<const double> path, int steps, int w, Stream& s,
                         std::span<std::int32_t> candidate) {
#ifdef TABLEGEN_HAVE_AVX2_PATH
  if (have_avx2()) return window_minimum_avx2(path, steps, w, s, candidate);
#endif
  return window_minimum_base(path, steps, w, s, candidate);
}

void window_minima(std::span<const double> path, int steps, Stream& s, TrialBuffers& buf,
                   std::span<WindowMin, kColumns> out) {
  const int per_column = steps / kColumns;
  for (int c = 1; c <= kColumns; ++c)
    out[static_cast<std::size_t>(c - 1)] =
        window_minimum(path, steps, c * per_column, s, std::span<std::int32_t>(buf.candidate));
}

void simulate_trial(std::uint64_t seed, std::uint64_t trial, int steps, TrialBuffers& buf,
                    std::span<WindowMin, kColumns> out) {
  Stream s(seed, FileId::ymintable, trial);
  const Ziggurat& z = ziggurat();
  double* p = buf.path.data();
  p[0] = 0.0;
  double sum = 0.0;
  for (int j = 1; j <= steps; ++j) {
    sum += z(s);
    p[j] = sum;
  }
  window_minima(std::span<const double>(p, static_cast<std::size_t>(steps) + 1), steps, s, buf,
                out);
}

}  // namespace tablegen::brownian
