// The optimum interval beside the methods it is compared with (upperlim/comparison.h), on
// ensembles of pseudo-experiments: per study point, the median ratio of each method's limit to
// the optimum interval's, the share of experiments where each method gives the lowest limit, and
// each method's coverage (the share of limits at or above the true signal).
//
//   compare_study [--trials N] [--seed S] [--threads T] [--tables DIR] [--out FILE]
//
// Points: signal only at true means 3, 10, 30; and the same signals with an unknown falling
// background of 10 expected events, density proportional to exp(-x / 0.1) on the signal-fraction
// axis (so that the background crowds the low end, as a falling energy spectrum does). Every
// method treats every event as possible signal (the background is unknown): Poisson and
// Feldman-Cousins with b = 0, the maximum gap and the optimum interval on the fractions.
// Lowest: the smallest limit of the four; a method within 1e-9 (relative) of it counts as lowest
// too, so the shares may add up to more than 1.
// Experiments: trial t of a point draws from std::mt19937_64 seeded by (seed, point, t), so the
// numbers do not depend on the thread count. Run by hand (docs/validation.md gives the figures):
//   build/bin/compare_study --trials 4000 --seed 27 --threads 4 --out validation/results/compare.tsv
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/work.h"
#include "upperlim/comparison.h"
#include "upperlim/engine.h"

namespace {

constexpr double kCl = 0.9;
constexpr double kBackgroundScale = 0.1;  // exp(-x / 0.1) on [0, 1]

struct Point {
  double signal = 0.0, background = 0.0;
};

struct Limits {
  double oi = 0.0, poisson = 0.0, gap = 0.0, fc = 0.0;
};

std::int64_t poisson_count(std::mt19937_64& rng, double mu) {
  const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
  std::int64_t n = 0;
  double p = std::exp(-mu), cdf = p;
  while (u > cdf && n < 100000) {
    ++n;
    p *= mu / static_cast<double>(n);
    cdf += p;
  }
  return n;
}

double uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// The count-only limits depend on n alone: kept per n (b = 0).
class CountLimits {
 public:
  std::pair<double, double> get(std::int64_t n) {
    {
      std::lock_guard g(lock_);
      auto it = cache_.find(n);
      if (it != cache_.end()) return it->second;
    }
    const auto p = upperlim::poisson_limit(n, 0.0, kCl);
    const auto f = upperlim::feldman_cousins_limit(n, 0.0, kCl);
    const std::pair<double, double> v{p.limit, f.limit};
    std::lock_guard g(lock_);
    cache_[n] = v;
    return v;
  }

 private:
  std::mutex lock_;
  std::map<std::int64_t, std::pair<double, double>> cache_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t trials = 4000;
  std::uint64_t seed = 27;
  int threads = 4;
  std::string tables_dir = "data/tables", out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--trials") trials = std::stoll(v);
    else if (k == "--seed") seed = std::stoull(v);
    else if (k == "--threads") threads = std::stoi(v);
    else if (k == "--tables") tables_dir = v;
    else if (k == "--out") out_path = v;
    else {
      std::fprintf(stderr, "compare_study: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  auto load = upperlim::TableSet::load(tables_dir);
  if (!load) {
    std::fprintf(stderr, "compare_study: %s\n", load.error->message().c_str());
    return 2;
  }
  const std::shared_ptr<const upperlim::TableSet> tables = std::move(load.tables);
  const std::vector<Point> points = {{3, 0}, {10, 0}, {30, 0}, {3, 10}, {10, 10}, {30, 10}};
  CountLimits counts;

  std::string report =
      "background\tmu_s\ttrials\tratio_poisson\tratio_maximum_gap\tratio_feldman_cousins\t"
      "lowest_oi\tlowest_poisson\tlowest_maximum_gap\tlowest_feldman_cousins\t"
      "coverage_oi\tcoverage_poisson\tcoverage_maximum_gap\tcoverage_feldman_cousins\n";
  for (std::size_t pi = 0; pi < points.size(); ++pi) {
    const Point pt = points[pi];
    std::vector<Limits> lim(static_cast<std::size_t>(trials));
    common::WorkCounter next(trials);
    auto worker = [&](int) {
      upperlim::Workspace ws;
      upperlim::Result r;
      std::vector<double> fc;
      for (std::int64_t t; next.next(t);) {
        std::seed_seq sq{static_cast<std::uint64_t>(seed), static_cast<std::uint64_t>(pi),
                         static_cast<std::uint64_t>(t)};
        std::mt19937_64 rng(sq);
        const std::int64_t ns = poisson_count(rng, pt.signal);
        const std::int64_t nb = pt.background > 0 ? poisson_count(rng, pt.background) : 0;
        fc.clear();
        for (std::int64_t i = 0; i < ns; ++i) fc.push_back(uniform(rng));
        const double norm = -std::expm1(-1.0 / kBackgroundScale);
        for (std::int64_t i = 0; i < nb; ++i)
          fc.push_back(std::min(1.0, -kBackgroundScale * std::log1p(-uniform(rng) * norm)));
        std::sort(fc.begin(), fc.end());
        upperlim::Problem p;
        p.fc = fc;
        p.cl = kCl;
        upperlim::compute_limit(*tables, p, ws, r);
        Limits& l = lim[static_cast<std::size_t>(t)];
        l.oi = r.limit;
        const auto [poisson, fc_limit] = counts.get(static_cast<std::int64_t>(fc.size()));
        l.poisson = poisson;
        l.fc = fc_limit;
        l.gap = upperlim::maximum_gap_limit(fc, {}, 0.0, kCl).limit;
      }
    };
    common::run_workers(threads, worker);

    std::vector<double> rp, rg, rf;
    double low[4] = {0, 0, 0, 0}, cover[4] = {0, 0, 0, 0};
    for (const Limits& l : lim) {
      rp.push_back(l.poisson / l.oi);
      rg.push_back(l.gap / l.oi);
      rf.push_back(l.fc / l.oi);
      const double v[4] = {l.oi, l.poisson, l.gap, l.fc};
      const double best = *std::min_element(v, v + 4);
      for (int k = 0; k < 4; ++k) {
        low[k] += v[k] <= best * (1 + 1e-9) ? 1 : 0;
        cover[k] += v[k] >= pt.signal ? 1 : 0;
      }
    }
    const double T = static_cast<double>(trials);
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s\t%g\t%lld\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\n",
                  pt.background > 0 ? "falling 10" : "none", pt.signal,
                  static_cast<long long>(trials), median(rp), median(rg), median(rf), low[0] / T,
                  low[1] / T, low[2] / T, low[3] / T, cover[0] / T, cover[1] / T, cover[2] / T,
                  cover[3] / T);
    report += line;
    std::fputs(line, stderr);
  }
  if (out_path.empty()) {
    std::fputs(report.c_str(), stdout);
  } else {
    std::FILE* f = std::fopen(out_path.c_str(), "w");
    if (!f || std::fputs(report.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "compare_study: cannot write %s\n", out_path.c_str());
      return 2;
    }
  }
  return 0;
}
