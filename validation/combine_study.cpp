// Validation of the combined limit (upperlim/combine.h): coverage and strength of both methods.
//
//   combine_study coverage [--experiments N] [--trials N] [--threads K] [--tables DIR]
//   combine_study background [--experiments N] ...
//   combine_study pulls [--lists N] ...
//   combine_study replicas [--lists N] ...
//
// coverage    signal only: per row the shares of the data sets, the total mean, cl and method;
//             each experiment draws every data set's events (Poisson count at the total mean
//             times its share, positions uniform) with mu0 = total mean x share, so the true
//             strength is 1; covered when the combined limit is at least 1. One line per row:
//             shares, total mean, cl, method, experiments, coverage, its standard error, median
//             limit, the coverage and median of the smallest single data set's limit (the best
//             data set chosen after looking), seconds.
// background  two data sets of shares 0.5 / 0.5 and signal mean 10, the second with 10 extra
//             events on average from the falling shape 3 e^(-3 x) / (1 - e^(-3)) that nobody
//             declared: coverage and median limit of each method and of each data set alone, and
//             of the best single data set chosen after looking (the smaller of the two limits).
// pulls       one data set: the minimum method's limit against the engine's, in units of its
//             uncertainty, over random lists at total means 3, 10 and 30.
// replicas    the same lists, each limited with two seeds (5000 + list, 900000 + list): their
//             difference over the root sum of squares of the two uncertainties, which holds the
//             Monte Carlo error alone (the engine's tables play no part).
// Experiments draw from streams of their own (seed 77, row, experiment), independent of the
// pseudo-experiments of the minimum method (seed 1). Results on standard output (TSV).

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/random.h"
#include "upperlim/combine.h"

namespace {

struct Rng {
  common::Xoshiro256 s;
  Rng(std::uint64_t row, std::uint64_t experiment)
      : s(common::mix64(77 ^ common::mix64(row * 0x9e3779b97f4a7c15ULL ^ common::mix64(experiment)))) {}
  double uniform() { return s.uniform(); }
  // Poisson count by inversion of its distribution function (means up to a few hundred).
  std::int64_t poisson(double mu) {
    const double u = s.uniform();
    double p = std::exp(-mu), sum = p;
    std::int64_t n = 0;
    while (u >= sum && n < 100000) {
      ++n;
      p *= mu / static_cast<double>(n);
      sum += p;
    }
    return n;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

struct Options {
  std::int64_t experiments = 4000;
  std::int64_t trials = 20000;
  int threads = 4;
  std::string tables;
};

// One coverage row.
void coverage_row(const upperlim::TableSet& tables, const Options& o, std::uint64_t row,
                  const std::vector<double>& shares, double total, double cl,
                  upperlim::CombineMethod method) {
  const auto t0 = std::chrono::steady_clock::now();
  upperlim::Calibration cal;
  std::int64_t covered = 0, done = 0, single_covered = 0;
  std::vector<double> limits, singles;
  std::vector<std::vector<double>> events(shares.size());
  for (std::int64_t e = 0; e < o.experiments; ++e) {
    Rng rng(row, static_cast<std::uint64_t>(e));
    std::vector<upperlim::DataSet> ds;
    for (std::size_t d = 0; d < shares.size(); ++d) {
      events[d].clear();
      const std::int64_t n = rng.poisson(total * shares[d]);
      for (std::int64_t i = 0; i < n; ++i) events[d].push_back(rng.uniform());
      std::sort(events[d].begin(), events[d].end());
      ds.push_back({"d" + std::to_string(d + 1), events[d], {}, total * shares[d], 0.0});
    }
    upperlim::CombineProblem p;
    p.datasets = ds;
    p.method = method;
    p.cl = cl;
    p.trials = o.trials;
    p.threads = o.threads;
    upperlim::CombineResult r;
    if (upperlim::combine_limit(tables, p, r, &cal) != upperlim::CombineStatus::ok) {
      std::fprintf(stderr, "row %llu experiment %lld: %s\n", static_cast<unsigned long long>(row),
                   static_cast<long long>(e), r.message.c_str());
      continue;
    }
    ++done;
    if (r.limit >= 1.0) ++covered;
    limits.push_back(r.limit);
    // The smallest of the data sets' own limits: the best single data set chosen after looking.
    double best = r.datasets[0].limit;
    for (const upperlim::DataSetLimit& d : r.datasets) best = std::min(best, d.limit);
    if (best >= 1.0) ++single_covered;
    singles.push_back(best);
  }
  const double cov = done > 0 ? static_cast<double>(covered) / static_cast<double>(done) : 0.0;
  const double se = done > 0 ? std::sqrt(cov * (1.0 - cov) / static_cast<double>(done)) : 0.0;
  std::string sh;
  for (std::size_t d = 0; d < shares.size(); ++d) sh += (d ? "/" : "") + std::to_string(shares[d]).substr(0, 3);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double best = done > 0 ? static_cast<double>(single_covered) / static_cast<double>(done) : 0.0;
  std::printf("%s\t%g\t%g\t%s\t%lld\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.0f\n", sh.c_str(), total,
              cl, std::string(upperlim::method_name(method)).c_str(), static_cast<long long>(done),
              cov, se, median(limits), best, median(singles), secs);
  std::fflush(stdout);
}

int coverage(const upperlim::TableSet& tables, const Options& o) {
  std::printf("# shares\ttotal_mean\tcl\tmethod\texperiments\tcoverage\tse\tmedian_limit\t"
              "best_single_coverage\tbest_single_median\tseconds\n");
  const std::vector<std::vector<double>> configs = {{0.5, 0.5}, {0.8, 0.2}, {0.5, 0.3, 0.2}};
  std::uint64_t row = 0;
  for (const auto& shares : configs)
    for (double total : {3.0, 10.0, 30.0, 100.0})
      for (auto m : {upperlim::CombineMethod::concatenate, upperlim::CombineMethod::minimum})
        coverage_row(tables, o, ++row, shares, total, 0.9, m);
  for (auto m : {upperlim::CombineMethod::concatenate, upperlim::CombineMethod::minimum})
    coverage_row(tables, o, ++row, {0.5, 0.5}, 10.0, 0.95, m);
  return 0;
}

int background(const upperlim::TableSet& tables, const Options& o) {
  // Rows: concatenate, minimum, first alone, second alone, the smaller of the two.
  const char* names[] = {"concatenate", "minimum", "first alone", "second alone",
                         "best single chosen after looking"};
  std::int64_t covered[5] = {}, done = 0;
  std::vector<double> limits[5];
  upperlim::Calibration cal;
  const double k = 3.0, norm = 1.0 - std::exp(-k);
  std::vector<double> a, b;
  for (std::int64_t e = 0; e < o.experiments; ++e) {
    Rng rng(1000, static_cast<std::uint64_t>(e));
    a.clear();
    b.clear();
    for (std::int64_t i = rng.poisson(5.0); i > 0; --i) a.push_back(rng.uniform());
    for (std::int64_t i = rng.poisson(5.0); i > 0; --i) b.push_back(rng.uniform());
    // The undeclared events: inverse of the shape's distribution function.
    for (std::int64_t i = rng.poisson(10.0); i > 0; --i)
      b.push_back(-std::log(1.0 - rng.uniform() * norm) / k);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<upperlim::DataSet> ds = {{"first", a, {}, 5.0, 0.0}, {"second", b, {}, 5.0, 0.0}};
    double got[5];
    bool ok = true;
    for (int m = 0; m < 2; ++m) {
      upperlim::CombineProblem p;
      p.datasets = ds;
      p.method = m == 0 ? upperlim::CombineMethod::concatenate : upperlim::CombineMethod::minimum;
      p.trials = o.trials;
      p.threads = o.threads;
      upperlim::CombineResult r;
      if (upperlim::combine_limit(tables, p, r, &cal) != upperlim::CombineStatus::ok) ok = false;
      got[m] = r.limit;
      if (m == 0 && ok) {
        got[2] = r.datasets[0].limit;
        got[3] = r.datasets[1].limit;
        got[4] = std::min(got[2], got[3]);
      }
    }
    if (!ok) continue;
    ++done;
    for (int i = 0; i < 5; ++i) {
      if (got[i] >= 1.0) ++covered[i];
      limits[i].push_back(got[i]);
    }
  }
  std::printf("# case\texperiments\tcoverage\tse\tmedian_limit\n");
  for (int i = 0; i < 5; ++i) {
    const double c = static_cast<double>(covered[i]) / static_cast<double>(done);
    std::printf("%s\t%lld\t%.4f\t%.4f\t%.4f\n", names[i], static_cast<long long>(done), c,
                std::sqrt(c * (1.0 - c) / static_cast<double>(done)), median(limits[i]));
  }
  return 0;
}

// pulls: (minimum - engine) / uncertainty per list; replicas: the same list's minimum limits of
// two seeds, (L1 - L2) / sqrt(u1^2 + u2^2), which holds the Monte Carlo error alone.
int pulls(const upperlim::TableSet& tables, const Options& o, std::int64_t lists, bool replicas) {
  std::printf("# total_mean\tlists\tpull_mean\tpull_sd\twithin_1\twithin_2\twithin_3\n");
  for (double mu : {3.0, 10.0, 30.0}) {
    std::vector<double> pull;
    for (std::int64_t e = 0; e < lists; ++e) {
      Rng rng(2000 + static_cast<std::uint64_t>(mu), static_cast<std::uint64_t>(e));
      std::vector<double> fc;
      for (std::int64_t i = rng.poisson(mu); i > 0; --i) fc.push_back(rng.uniform());
      std::sort(fc.begin(), fc.end());
      upperlim::DataSet d{"x", fc, {}, 1.0, 0.0};
      upperlim::CombineProblem p;
      p.datasets = std::span<const upperlim::DataSet>(&d, 1);
      p.method = upperlim::CombineMethod::minimum;
      p.trials = o.trials;
      p.threads = o.threads;
      p.seed = 5000 + static_cast<std::uint64_t>(e);
      const upperlim::CombineResult r = upperlim::combine_limit(tables, p);
      if (r.status != upperlim::CombineStatus::ok || !(r.uncertainty > 0.0)) continue;
      if (!replicas) {
        pull.push_back((r.limit - r.datasets[0].limit) / r.uncertainty);
        continue;
      }
      p.seed = 900000 + static_cast<std::uint64_t>(e);
      const upperlim::CombineResult r2 = upperlim::combine_limit(tables, p);
      if (r2.status != upperlim::CombineStatus::ok || !(r2.uncertainty > 0.0)) continue;
      pull.push_back((r.limit - r2.limit) /
                     std::sqrt(r.uncertainty * r.uncertainty + r2.uncertainty * r2.uncertainty));
    }
    double m = 0.0, s2 = 0.0;
    int w[3] = {};
    for (double x : pull) {
      m += x;
      s2 += x * x;
      for (int k = 0; k < 3; ++k) w[k] += std::fabs(x) <= k + 1;
    }
    const double n = static_cast<double>(pull.size());
    m /= n;
    std::printf("%g\t%zu\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", mu, pull.size(), m,
                std::sqrt(s2 / n - m * m), w[0] / n, w[1] / n, w[2] / n);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Validation of the combined limit: coverage, an undeclared background, pulls."};
  std::string what;
  Options o;
  std::int64_t lists = 200;
  o.tables = std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables";
  app.add_option("study", what, "coverage, background, pulls or replicas")->required()
      ->check(CLI::IsMember({"coverage", "background", "pulls", "replicas"}));
  app.add_option("--experiments", o.experiments, "experiments per row (default 4000)");
  app.add_option("--trials", o.trials, "pseudo-experiments per strength (default 20000)");
  app.add_option("--threads", o.threads, "threads (default 4)");
  app.add_option("--lists", lists, "pulls: lists per mean (default 200)");
  app.add_option("--tables", o.tables, "table folder");
  CLI11_PARSE(app, argc, argv);
  auto load = upperlim::TableSet::load(o.tables);
  if (!load) {
    std::fprintf(stderr, "combine_study: %s\n", load.error->message().c_str());
    return 2;
  }
  if (what == "coverage") return coverage(*load.tables, o);
  if (what == "background") return background(*load.tables, o);
  return pulls(*load.tables, o, lists, what == "replicas");
}
