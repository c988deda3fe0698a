// Tests of the moving-window Monte Carlo: the normal deviates, the bridge-corrected minimum
// against the exact laws at f = 1/2 and f = 1, and the independence of the grid step.
//
// Statistical tests use fixed seeds. Each compares a share p_hat of n trials with a reference p
// and allows 5 standard errors, sqrt(p (1 - p) / n) (paired differences: sqrt(discordant) / n);
// with at most a few dozen comparisons per test a correct implementation fails with a
// probability below 1e-5, while the faults they guard against move the shares by many errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <vector>

#include "tablegen/brownian/slepian.h"

namespace bw = tablegen::brownian;

namespace {

// References: Phi through the C library's erfc; Cinf(y, 1/2) from the closed form
// Phi(-y)^2 + phi(y) (y Phi(-y) - phi(y)) (Shepp's law of the moving window at f = 1/2).
double upper(double y) { return 0.5 * std::erfc(y / std::sqrt(2.0)); }
double density(double y) { return std::exp(-0.5 * y * y) / std::sqrt(2.0 * M_PI); }
double cinf_half(double y) { return upper(y) * upper(y) + density(y) * (y * upper(y) - density(y)); }

// y with cinf_half(y) = p, by bisection (cinf_half falls with y).
double half_quantile(double p) {
  double lo = -10.0, hi = 10.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (cinf_half(mid) > p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

double se(double p, double n) { return std::sqrt(p * (1.0 - p) / n); }

// Path of `steps` unit-variance steps from a stream.
void draw_path(tablegen::Stream& s, int steps, std::vector<double>& path) {
  path.assign(static_cast<std::size_t>(steps) + 1, 0.0);
  for (int j = 1; j <= steps; ++j)
    path[static_cast<std::size_t>(j)] = path[static_cast<std::size_t>(j - 1)] + bw::ziggurat()(s);
}

TEST(Ziggurat, DeviatesFollowTheStandardNormalLawInTheBodyTheWedgesAndTheTail) {
  // Bin edges cover the rectangles, the wedge region near the layer edges and the tail beyond
  // r = 3.654 (drawn by the separate tail method).
  const std::vector<double> edges = {-1e9, -4.0, -3.6541528853610088, -3.0, -2.0, -1.0, -0.3, 0.0,
                                     0.3,  1.0,  2.0,  3.0, 3.6541528853610088, 4.0, 1e9};
  const int n = 4'000'000;
  std::vector<long> count(edges.size() - 1, 0);
  tablegen::Stream s(12345, tablegen::FileId::Coverage, 1);
  double sum = 0.0, sum2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = bw::ziggurat()(s);
    sum += x;
    sum2 += x * x;
    std::size_t b = 0;
    while (x >= edges[b + 1]) ++b;
    ++count[b];
  }
  for (std::size_t b = 0; b + 1 < edges.size(); ++b) {
    const double p = upper(edges[b]) - upper(edges[b + 1]);
    const double got = static_cast<double>(count[b]) / n;
    EXPECT_NEAR(got, p, 5.0 * se(p, n)) << "bin [" << edges[b] << ", " << edges[b + 1] << ")";
  }
  EXPECT_NEAR(sum / n, 0.0, 5.0 / std::sqrt(static_cast<double>(n)));
  // Var of x^2 is 2 for a standard normal.
  EXPECT_NEAR(sum2 / n, 1.0, 5.0 * std::sqrt(2.0 / n));
}

TEST(Ziggurat, LayerTableClosesAtTheTopWithEqualAreas) {
  // Every layer i = 1..255 has the area v = x_i (f(x_{i+1}) - f(x_i)); the recursion built from
  // r and v must end with x_255 (1 - f(x_255)) = v, within the rounding of the published r, v.
  const auto& x = bw::ziggurat().abscissae();
  const auto f = [](double t) { return std::exp(-0.5 * t * t); };
  const double v = 4.92867323399e-3;
  EXPECT_NEAR(x[255] * (1.0 - f(x[255])) / v, 1.0, 1e-6);
  for (int i = 1; i < 255; ++i) ASSERT_GT(x[i], x[i + 1]) << i;
  EXPECT_EQ(x[256], 0.0);
}

TEST(WindowMinimum, CorrectedMinimumFollowsTheExactHalfWindowLawOnACoarseGrid) {
  // At f = 1/2 the Z cells never share a cell of W, so the bridge correction is exact on any
  // grid: even 100 steps must reproduce the exact law, while the raw grid minimum lies visibly
  // above it (by about 0.58 sqrt(2 dt / f) = 0.08 in y, some 0.04 in the share).
  const int steps = 100, n = 200'000;
  const std::array<double, 7> levels = {0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.99};
  std::array<double, 7> y{};
  for (std::size_t i = 0; i < levels.size(); ++i) y[i] = half_quantile(levels[i]);
  std::array<long, 7> above_cont{}, above_grid{};
  std::vector<double> path;
  std::vector<std::int32_t> cand(steps);
  for (int t = 0; t < n; ++t) {
    tablegen::Stream s(99, tablegen::FileId::Coverage, static_cast<std::uint64_t>(t));
    draw_path(s, steps, path);
    const bw::WindowMin m = bw::window_minimum(path, steps, steps / 2, s, cand);
    ASSERT_LE(m.continuous, m.grid);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      above_cont[i] += m.continuous > y[i];
      above_grid[i] += m.grid > y[i];
    }
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double got = static_cast<double>(above_cont[i]) / n;
    worst = std::max(worst, std::fabs(got - levels[i]) / se(levels[i], n));
    EXPECT_NEAR(got, levels[i], 5.0 * se(levels[i], n)) << "level " << levels[i];
  }
  std::printf("[ f = 1/2, 100 steps ] worst deviation %.2f standard errors\n", worst);
  // The uncorrected minimum misses the middle level by far more than the tolerance.
  EXPECT_GT(static_cast<double>(above_grid[3]) / n - 0.5, 20.0 * se(0.5, n));
}

// The cell-by-cell procedure: the grid minimum g over every window; the cells whose product
// (D_k - g)(D_k+1 - g) is below 36 and which have an end point below g + 6, in order; the cells
// touching g drawn first, then the others while they can beat the running minimum.
bw::WindowMin plain_window_minimum(const std::vector<double>& path, int steps, int w,
                                   tablegen::Stream& s) {
  const int n = steps - w;
  std::vector<double> d(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i)
    d[static_cast<std::size_t>(i)] = path[static_cast<std::size_t>(i + w)] - path[static_cast<std::size_t>(i)];
  double g = d[0];
  for (double x : d) g = std::min(g, x);
  const double scale = 1.0 / std::sqrt(static_cast<double>(w));
  if (n == 0) return {g * scale, g * scale};
  const double thr = g + 6.0;
  std::vector<int> cells;
  for (int k = 0; k < n; ++k) {
    const double a = d[static_cast<std::size_t>(k)], b = d[static_cast<std::size_t>(k) + 1];
    if ((a - g) * (b - g) < 36.0 && std::min(a, b) < thr) cells.push_back(k);
  }
  double x = g;
  const auto draw = [&](int k) {
    const double a = d[static_cast<std::size_t>(k)], b = d[static_cast<std::size_t>(k) + 1];
    x = std::min(x, 0.5 * (a + b - std::sqrt((a - b) * (a - b) - 4.0 * std::log(s.uniform_open()))));
  };
  const auto product = [&](int k, double v) {
    return (d[static_cast<std::size_t>(k)] - v) * (d[static_cast<std::size_t>(k) + 1] - v);
  };
  for (int k : cells)
    if (product(k, g) == 0.0) draw(k);
  for (int k : cells)
    if (product(k, g) != 0.0 && product(k, x) < 36.0) draw(k);
  return {g * scale, x * scale};
}

TEST(WindowMinimum, EqualsTheCellByCellProcedureBitForBit) {
  // Window lengths whose point counts n + 1 = steps - w + 1 fall on and beside the vector steps
  // (2, 4, 8, 16 points); the stream after the call must be at the same place as well.
  std::vector<double> path;
  std::vector<std::int32_t> cand(4000);
  for (int steps : {100, 400, 4000})
    for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 40, 85, 99, 100, 399, 1000, 3999}) {
      if (w > steps) continue;
      for (std::uint64_t trial = 0; trial < 6; ++trial) {
        tablegen::Stream ps(5, tablegen::FileId::Coverage, 1000 * static_cast<std::uint64_t>(steps) + trial);
        draw_path(ps, steps, path);
        tablegen::Stream a(6, tablegen::FileId::Coverage, trial), b = a;
        const bw::WindowMin got = bw::window_minimum(path, steps, w, a, cand);
        const bw::WindowMin want = plain_window_minimum(path, steps, w, b);
        ASSERT_EQ(got.grid, want.grid) << "steps " << steps << " w " << w << " trial " << trial;
        ASSERT_EQ(got.continuous, want.continuous) << "steps " << steps << " w " << w << " trial " << trial;
        ASSERT_EQ(a.next(), b.next()) << "steps " << steps << " w " << w << " trial " << trial;
      }
    }
}

TEST(WindowMinimum, WholeRangeWindowIsTheEndPointOfThePath) {
  // f = 1: one window, Z = W(1) exactly; no bridge draw may enter.
  std::vector<double> path;
  std::vector<std::int32_t> cand(400);
  tablegen::Stream s(5, tablegen::FileId::Coverage, 3);
  draw_path(s, 400, path);
  const bw::WindowMin m = bw::window_minimum(path, 400, 400, s, cand);
  EXPECT_DOUBLE_EQ(m.grid, path[400] / 20.0);
  EXPECT_EQ(m.continuous, m.grid);
}

TEST(WindowMinimum, CorrectedMinimaAgreeOnAGridAndOnItsFourfoldRefinement) {
  // The same fine path of 4000 steps read on every 4th point (1000 steps): the narrow windows
  // (where neighbouring Z cells share cells of W and the raw grid bias is largest) must give the
  // same law within the paired standard error; the raw minima must not.
  const int fine = 4000, coarse = 1000, n = 20'000;
  const std::array<int, 3> cols = {2, 5, 20};
  const std::array<double, 3> probe_levels = {0.1, 0.5, 0.9};
  // Probes: quantiles of the fine corrected minimum from a first pass.
  std::vector<std::array<double, 3>> fine_min(n), coarse_min(n), coarse_grid(n);
  std::vector<double> path, cpath(coarse + 1);
  std::vector<std::int32_t> cand(fine);
  for (int t = 0; t < n; ++t) {
    tablegen::Stream s(2024, tablegen::FileId::Coverage, static_cast<std::uint64_t>(t));
    draw_path(s, fine, path);
    for (int j = 0; j <= coarse; ++j)
      cpath[static_cast<std::size_t>(j)] = 0.5 * path[static_cast<std::size_t>(4 * j)];
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const auto a = bw::window_minimum(cpath, coarse, cols[c] * coarse / 100, s, cand);
      const auto b = bw::window_minimum(path, fine, cols[c] * fine / 100, s, cand);
      coarse_min[static_cast<std::size_t>(t)][c] = a.continuous;
      coarse_grid[static_cast<std::size_t>(t)][c] = a.grid;
      fine_min[static_cast<std::size_t>(t)][c] = b.continuous;
    }
  }
  for (std::size_t c = 0; c < cols.size(); ++c) {
    std::vector<double> sorted(n);
    for (int t = 0; t < n; ++t) sorted[static_cast<std::size_t>(t)] = fine_min[static_cast<std::size_t>(t)][c];
    std::sort(sorted.begin(), sorted.end());
    for (double lev : probe_levels) {
      const double y = sorted[static_cast<std::size_t>((1.0 - lev) * n)];
      long up = 0, down = 0, grid_above = 0, fine_above = 0;
      for (int t = 0; t < n; ++t) {
        const bool a = coarse_min[static_cast<std::size_t>(t)][c] > y;
        const bool b = fine_min[static_cast<std::size_t>(t)][c] > y;
        up += a && !b;
        down += b && !a;
        grid_above += coarse_grid[static_cast<std::size_t>(t)][c] > y;
        fine_above += b;
      }
      const double diff = static_cast<double>(up - down) / n;
      const double err = std::sqrt(static_cast<double>(up + down)) / n;
      EXPECT_LT(std::fabs(diff), 5.0 * err + 1.0 / n)
          << "f = " << cols[c] / 100.0 << ", level " << lev << ": " << diff << " +- " << err;
      if (lev == 0.5) {
        EXPECT_GT(static_cast<double>(grid_above - fine_above) / n, 5.0 * se(lev, n))
            << "raw grid bias expected at f = " << cols[c] / 100.0;
      }
    }
  }
}

TEST(SimulateTrial, SameTrialGivesTheSameMinimaAndAnotherTrialDifferent) {
  auto buf = bw::make_trial_buffers();
  std::array<bw::WindowMin, bw::kColumns> a{}, b{}, c{};
  bw::simulate_trial(7, 41, 400, *buf, a);
  bw::simulate_trial(7, 42, 400, *buf, c);
  bw::simulate_trial(7, 41, 400, *buf, b);
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].continuous, b[k].continuous);
    EXPECT_EQ(a[k].grid, b[k].grid);
    EXPECT_LE(a[k].continuous, a[k].grid);
  }
  EXPECT_NE(a[0].continuous, c[0].continuous);
}

TEST(SimulateTrial, EveryColumnComesFromOnePath) {
  // Common random numbers: every column is read from the same path. The whole-range window is
  // the path's end point W(1), and the half window's minimum lies at or below its two end
  // windows, W(1/2) and W(1) - W(1/2), of that same path.
  auto buf = bw::make_trial_buffers();
  std::array<bw::WindowMin, bw::kColumns> m{};
  for (std::uint64_t t = 0; t < 50; ++t) {
    bw::simulate_trial(11, t, 400, *buf, m);
    const double w1 = buf->path[400], wh = buf->path[200];
    EXPECT_DOUBLE_EQ(m[99].grid, w1 / 20.0);
    // (1e-12: the rounding of a difference and a scaling of numbers of order 10)
    EXPECT_LE(m[49].grid, wh / std::sqrt(200.0) + 1e-12);
    EXPECT_LE(m[49].grid, (w1 - wh) / std::sqrt(200.0) + 1e-12);
  }
}

}  // namespace
