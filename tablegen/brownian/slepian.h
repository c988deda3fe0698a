// Monte Carlo of the moving-window (Slepian) process of a standard Brownian motion.
//
// For a window fraction f the process is Z_f(t) = (W(t+f) - W(t)) / sqrt(f), 0 <= t <= 1-f, and
// the large-mean confidence level is Cinf(y, f) = P(min_t Z_f(t) > y). One trial draws W on a
// grid of K steps (K a multiple of 100, so every window f = c/100 is a whole number of steps) and
// returns, for all 100 windows from the same path, a draw of the continuous minimum of Z_f.
//
// The grid minimum lies above the continuous one (by about 0.58 sqrt(2 dt / f)). That bias is
// removed exactly: given the grid values, W on each grid cell is a Brownian bridge, independent
// of the other cells, so Z_f on a cell [t_i, t_i + dt] is the difference of two independent
// bridges (the cells of W under t and under t + f): a Brownian bridge with variance rate 2/f
// between the grid values. The minimum of such a bridge from a to b has the closed-form law
// P(min < x) = exp(-2 (a - x)(b - x) / (sigma^2 dt)) for x < min(a, b), which is sampled by
// inversion for every cell that can reach below the current minimum (the others have a
// probability below e^-36 of doing so). The only approximation left is that the Z cells at t and
// t + f share one cell of W and are treated as independent; the error this leaves falls with the
// grid step and is measured by the study program (compare K and 4K on the same paths).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "tablegen/common/rng.h"

namespace tablegen::brownian {

constexpr int kColumns = 100;       // nf: column c holds f = c / 100
constexpr int kMaxSteps = 160000;   // largest grid (K) a trial buffer holds

// Standard normal deviates by the ziggurat method of Marsaglia and Tsang (2000), 256 layers, one
// 64-bit draw per deviate in the common case (8 bits for the layer, 1 for the sign, 53 for the
// abscissa). The layer tables are computed once, at static initialisation; the method is exact
// (rejection), so the deviates are N(0, 1) up to the 53-bit resolution of the abscissa.
class Ziggurat {
 public:
  Ziggurat();
  double operator()(Stream& s) const {
    for (;;) {
      const std::uint64_t u = s.next();
      const unsigned i = static_cast<unsigned>(u & 0xffU);
      const double x = static_cast<double>(u >> 11) * 0x1.0p-53 * x_[i];
      const bool negative = (u & 0x100U) != 0;
      if (x < x_[i + 1]) return negative ? -x : x;
      const double r = slow(s, i, x);
      if (r >= 0.0) return negative ? -r : r;
    }
  }
  const std::array<double, 257>& abscissae() const { return x_; }

 private:
  // Base-strip tail or wedge test; a negative result means "rejected, draw again".
  double slow(Stream& s, unsigned i, double x) const;
  std::array<double, 257> x_{};  // x_[0] = v / f(r), x_[1] = r, ..., x_[256] = 0
  std::array<double, 257> f_{};  // exp(-x^2 / 2) at x_
};

const Ziggurat& ziggurat();

// Per-thread work space for trials with up to kMaxSteps grid steps (allocated once per thread).
struct TrialBuffers {
  std::array<double, kMaxSteps + 1> path{};         // partial sums of the unit-variance steps
  std::array<std::int32_t, kMaxSteps> candidate{};  // cells that may hold the continuous minimum
};
std::unique_ptr<TrialBuffers> make_trial_buffers();

// Result of one column of one trial.
struct WindowMin {
  double grid = 0.0;        // grid minimum of Z_f
  double continuous = 0.0;  // bridge-corrected draw of the continuous minimum of Z_f
};

// One trial on a grid of `steps` steps (a multiple of 100, at most kMaxSteps): fills out[c-1]
// with the minima of Z_f for f = c/100, c = 1..100, for the path drawn from trial `trial`'s stream
// (seed, ymintable file id, trial). Every draw comes from that stream in a fixed order, so the
// result depends only on (seed, trial, steps).
void simulate_trial(std::uint64_t seed, std::uint64_t trial, int steps, TrialBuffers& buf,
                    std::span<WindowMin, kColumns> out);

// The same from a given path: path[0..steps] partial sums of unit-variance steps (path[0] = 0);
// bridge draws come from `s`. Exposed for the study of the grid step (one fine path, subsampled).
void window_minima(std::span<const double> path, int steps, Stream& s, TrialBuffers& buf,
                   std::span<WindowMin, kColumns> out);

// Minimum of Z over all windows of w steps (1 <= w <= steps) of a path of `steps` steps, grid and
// bridge-corrected; `candidate` holds at least steps - w entries of scratch space.
WindowMin window_minimum(std::span<const double> path, int steps, int w, Stream& s,
                         std::span<std::int32_t> candidate);

}  // namespace tablegen::brownian
