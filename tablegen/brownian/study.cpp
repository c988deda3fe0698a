// Studies of the moving-window Monte Carlo (not part of CI):
//
//   brownian_study speed  STEPS TRIALS THREADS   trials per second of simulate_trial
//   brownian_study grid   STEPS TRIALS THREADS   grid step: the same fine paths of 4*STEPS steps,
//                                                 also read every 4th point (STEPS steps); prints
//                                                 P(min > y) of both grids, raw and corrected,
//                                                 the paired difference with its standard error,
//                                                 and at f = 1/2 and f = 1 the exact values.
//   brownian_study tails WORKDIR                      the fitted tails of every column, from the
//                                                 blocks kept under WORKDIR (default plan)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tablegen/brownian/generate.h"
#include "tablegen/brownian/slepian.h"
#include "common/work.h"
#include "tablegen/common/work.h"

namespace bw = tablegen::brownian;

namespace {

// Going through erfc keeps the relative accuracy of small tails; 1 minus the lower probability
// would cancel to nothing at large y.
double phi_upper(double y) { return 0.5 * std::erfc(y / std::sqrt(2.0)); }  // P(N > y)
double dens(double y) { return std::exp(-0.5 * y * y) / std::sqrt(2.0 * M_PI); }

// Exact Cinf at f = 1/2 and f = 1.
double cinf_half(double y) {
  // At y = 0: p = 0.5 and the density is 0.39894, so the result is 0.25 - 0.15915 = 0.09085.
  const double p = phi_upper(y);
  return p * p + dens(y) * (y * p - dens(y));
}

int speed(int steps, long trials, int threads) {
  const double t0 = tablegen::wall_seconds();
  // Four blocks per thread let quick threads take up the slack of slow ones. Block b runs trials
  // b, b + blocks, b + 2 * blocks and so on, so each trial runs exactly once.
  const long blocks = threads * 4L;
  std::vector<double> sink(static_cast<std::size_t>(blocks), 0.0);
  common::parallel_for(blocks, threads, [&](std::int64_t b) {
    // The buffers are scratch space that a trial overwrites, so each block needs its own.
    auto buf = bw::make_trial_buffers();
    std::array<bw::WindowMin, bw::kColumns> out{};
    double acc = 0.0;
    for (long t = b; t < trials; t += blocks) {
      bw::simulate_trial(1, static_cast<std::uint64_t>(t), steps, *buf, out);
      acc += out[0].continuous;
    }
    sink[static_cast<std::size_t>(b)] = acc;
  });
  const double secs = tablegen::wall_seconds() - t0;
  // For example, 1000000 trials in 2 s on 8 threads print 500000 trials/s and 16 us per
  // trial-thread.
  std::printf("steps %d trials %ld threads %d: %.2f s, %.0f trials/s (%.1f us per trial-thread)\n",
              steps, trials, threads, secs, trials / secs, 1e6 * secs * threads / trials);
  return 0;
}

int grid(int steps, long trials, int threads) {
  // Window lengths in percent of the path. Both grids hold them as whole steps because main
  // accepts only multiples of 100 for STEPS.
  const std::vector<int> cols = {1, 2, 3, 5, 10, 20, 33, 50, 80, 100};
  const std::size_t nc = cols.size();
  // values[((t * nc) + j) * 4 + v]: v = 0 grid K, 1 corrected K, 2 grid 4K, 3 corrected 4K
  std::vector<float> values(static_cast<std::size_t>(trials) * nc * 4);
  const int fine = 4 * steps;
  const long blocks = 256;
  common::parallel_for(blocks, threads, [&](std::int64_t b) {
    auto buf = bw::make_trial_buffers();
    std::vector<double> coarse(static_cast<std::size_t>(steps) + 1);
    std::vector<std::int32_t> cand(static_cast<std::size_t>(fine));
    for (long t = b; t < trials; t += blocks) {
      // The stream depends on the trial number alone, so neither the block count nor the thread
      // count changes a path. The same stream then goes on into window_minimum, so the order of
      // the calls below is part of the result.
      tablegen::Stream s(7, tablegen::FileId::Coverage, static_cast<std::uint64_t>(t));
      double sum = 0.0;
      buf->path[0] = 0.0;
      for (int j = 1; j <= fine; ++j) {
        sum += bw::ziggurat()(s);
        buf->path[static_cast<std::size_t>(j)] = sum;
      }
      // Four unit-variance steps add up to variance 4; halving brings the coarse step back to
      // variance 1, so both grids are walks with the same step size and their minima can be
      // compared.
      for (int j = 0; j <= steps; ++j)
        coarse[static_cast<std::size_t>(j)] = 0.5 * buf->path[static_cast<std::size_t>(4 * j)];
      for (std::size_t j = 0; j < nc; ++j) {
        // Both windows cover the same stretch of the path: with STEPS 200 and column 5, 10 coarse
        // steps here and 40 fine steps in the next call.
        const auto a = bw::window_minimum(coarse, steps, cols[j] * steps / 100, s, cand);
        const auto c = bw::window_minimum(std::span<const double>(buf->path.data(), fine + 1), fine,
                                          cols[j] * fine / 100, s, cand);
        // Each trial and column has its own four slots, so the threads write without a lock.
        float* v = &values[(static_cast<std::size_t>(t) * nc + j) * 4];
        v[0] = static_cast<float>(a.grid);
        v[1] = static_cast<float>(a.continuous);
        v[2] = static_cast<float>(c.grid);
        v[3] = static_cast<float>(c.continuous);
      }
    }
  });
  std::printf("grid study: K = %d and 4K = %d on the same paths, %ld trials\n", steps, fine, trials);
  const double levels[] = {0.001, 0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.99, 0.999};
  for (std::size_t j = 0; j < nc; ++j) {
    const double f = cols[j] / 100.0;
    // A sorted copy serves for the quantiles; values itself must stay in trial order, because the
    // comparison below pairs the grids trial by trial.
    std::vector<float> ref(static_cast<std::size_t>(trials));
    for (long t = 0; t < trials; ++t) ref[static_cast<std::size_t>(t)] = values[(static_cast<std::size_t>(t) * nc + j) * 4 + 3];
    std::sort(ref.begin(), ref.end());
    std::printf("f = %.2f\n   C(4K)      y     C(K grid) C(4K grid) C(K corr)  diff(K-4K corr) +- se%s\n",
                f, (cols[j] == 50 || cols[j] == 100) ? "   exact(4K corr - exact)" : "");
    for (double lev : levels) {
      // y with P(M_4K > y) = lev
      const long idx = static_cast<long>((1.0 - lev) * static_cast<double>(trials));
      // With 1000 trials and lev 0.2 this is ref[800], which leaves 199 values strictly above y if
      // there are no ties. The table therefore prints the counted share, not lev.
      const double y = ref[static_cast<std::size_t>(std::clamp(idx, 0L, trials - 1))];
      long above[4] = {0, 0, 0, 0};
      long up = 0, down = 0;
      for (long t = 0; t < trials; ++t) {
        const float* v = &values[(static_cast<std::size_t>(t) * nc + j) * 4];
        for (int k = 0; k < 4; ++k) above[k] += v[k] > y;
        const bool a = v[1] > y, c = v[3] > y;
        // Only trials where the two grids disagree about y count; those on the same side cancel in
        // the difference.
        up += a && !c;
        down += c && !a;
      }
      const double n = static_cast<double>(trials);
      const double diff = (up - down) / n;
      // The error comes from the disagreeing trials alone, which is why sharing paths pays off.
      // With up = 60, down = 40 and n = 10000, diff is 0.002 and se 0.001.
      const double se = std::sqrt(static_cast<double>(up + down)) / n;
      std::printf("  %8.5f %8.4f %9.5f %9.5f %9.5f  %+9.6f +- %8.6f", above[3] / n, y, above[0] / n,
                  above[2] / n, above[1] / n, diff, se);
      if (cols[j] == 50) std::printf("   %+9.6f", above[3] / n - cinf_half(y));
      // At f = 1 a single window covers the whole path, so the minimum is one normal value and its
      // exact level is the plain normal tail.
      if (cols[j] == 100) std::printf("   %+9.6f", above[3] / n - phi_upper(y));
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int tails(const std::string& work) {
  // Everything but the directory stays at its default, so the plan describes blocks of a default
  // run; nothing is simulated here.
  tablegen::GenOptions o;
  o.work_dir = work;
  const bw::Plan plan = bw::make_plan(o);
  auto total = bw::make_counts();
  std::int64_t missing = 0;
  double cpu = 0.0;
  // The fits need the complete set of blocks: a partial set ends with the number missing and exit
  // code 1.
  if (!bw::gather_blocks(o, plan, *total, missing, cpu)) {
    std::fprintf(stderr, "%lld blocks missing under %s\n", static_cast<long long>(missing), work.c_str());
    return 1;
  }
  std::printf("%lld trials\n col     f   (1-f)/f   A        B      up-rows  fit-rows   alpha    beta     gamma  lo-rows  C(row2)   C(last)\n",
              static_cast<long long>(total->trials));
  for (int c = 1; c <= bw::kColumns; ++c) {
    bw::Column col;
    bw::finish_column(*total, c, col);
    const double f = c / 100.0;
    std::printf("%4d %5.2f %8.3f %8.3f %8.3f %5d %4d-%4d %8.3f %8.3f %8.4f %5d %.7f %.2e\n", c, f,
                (1 - f) / f, col.upper.p0, col.upper.p1, col.upper.model_rows, col.upper.first_row,
                col.upper.last_row, col.lower.p0, col.lower.p1, col.lower.p2, col.lower.model_rows,
                col.c[1], col.c[bw::kRows - 1]);
  }
  return 0;
}

int main(int argc, char** argv) {
  // This mode takes one argument instead of three, so it must be handled before the argument count
  // is checked.
  if (argc == 3 && std::string(argv[1]) == "tails") return tails(argv[2]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: brownian_study speed|grid STEPS TRIALS THREADS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int steps = std::atoi(argv[2]);
  const long trials = std::atol(argv[3]);
  const int threads = std::atoi(argv[4]);
  // Text that is not a number becomes 0 in atoi and atol and is rejected here. The factor 4 is the
  // fine path of grid, though the limit holds for speed too. STEPS 150 would make the 1 percent
  // window 1.5 steps long.
  if (steps < 100 || steps % 100 != 0 || 4 * steps > bw::kMaxSteps || trials < 1 || threads < 1) {
    std::fprintf(stderr, "STEPS a multiple of 100 with 4*STEPS <= %d, TRIALS and THREADS >= 1\n",
                 bw::kMaxSteps);
    return 2;
  }
  if (mode == "speed") return speed(steps, trials, threads);
  if (mode == "grid") return grid(steps, trials, threads);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
