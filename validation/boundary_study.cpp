// Coverage just below the finite-mean boundary (54.5), where the last crossing over-covers: a
// study run by hand (docs/validation.md).
//
//   boundary_study [--tables DIR] [--jobs J] [--trials T] [--cl CL] --out TSV MEAN ...
//
// For each true mean, T signal-only experiments (validation::draw_experiment, seed 20270102, a
// stream key of their own) go through the engine (compute_limit, fmin index 1) twice: with the
// last crossing (the default) and with the specified root choice (the main root and the
// multiple-root scan). Per mean it writes: the coverage of each, the share of lists not excluded
// at the true mean (the test of the statistic alone: the limit is at least the mean and the mean
// lies in none of the excluded ranges the last crossing lists), the share excluded at the true
// mean but covered by a later non-excluded stretch, and the share of those whose excluded range
// holding the true mean ends at the boundary (at 54.5 or within 0.05 above it, the next trial
// means of the search). Binomial standard errors sqrt(p (1 - p) / T).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "study_core.h"
#include "upperlim/engine.h"

namespace {

using namespace validation;

struct Counts {
  std::int64_t last = 0, specified = 0, not_excluded = 0, later = 0, at_boundary = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string tables = VALIDATION_TABLES_DIR, out;
  int jobs = 4;
  std::int64_t trials = 8000;
  double cl = 0.9;
  std::vector<double> means;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--tables" && k + 1 < argc) tables = argv[++k];
    else if (a == "--jobs" && k + 1 < argc) jobs = std::atoi(argv[++k]);
    else if (a == "--trials" && k + 1 < argc) trials = std::atoll(argv[++k]);
    else if (a == "--cl" && k + 1 < argc) cl = std::atof(argv[++k]);
    else if (a == "--out" && k + 1 < argc) out = argv[++k];
    else means.push_back(std::atof(a.c_str()));
  }
  auto load = upperlim::TableSet::load(tables);
  if (!load || out.empty() || means.empty()) {
    std::fprintf(stderr, "usage: boundary_study [--tables DIR] [--jobs J] [--trials T] [--cl CL] --out TSV MEAN ...\n");
    if (!load) std::fprintf(stderr, "%s\n", load.error->message().c_str());
    return 2;
  }
  const upperlim::TableSet& ts = *load.tables;
  FILE* f = std::fopen(out.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "mu_true\ttrials\tcoverage_last\tse_last\tcoverage_specified\tse_specified\tnot_excluded\tse_not_excluded\texcluded_later_stretch\tlater_stretch_from_boundary\n");
  for (double mu : means) {
    const PoissonSampler ps(mu);
    const std::uint64_t key = point_key(91, mu, cl);
    const WorkerBody body = [&](int w) {
      std::vector<double> fc(static_cast<std::size_t>(ps.nmax() + 2));
      Counts c;
      upperlim::Workspace ws;
      upperlim::Result res;
      for (std::int64_t t = w; t < trials; t += jobs) {
        const auto e = draw_experiment(20270102, key, t, ps, nullptr, BackgroundShape::none, fc.data());
        upperlim::Problem p;
        p.fc = std::span<const double>(fc.data() + 1, static_cast<std::size_t>(e.n));
        p.cl = cl;
        p.settings.root_choice = upperlim::RootChoice::LastCrossing;
        upperlim::compute_limit(ts, p, ws, res);
        const bool covered = res.limit >= mu;
        bool inside = false, boundary = false;
        for (const auto& r : res.excluded)
          if (mu >= r.low && mu <= r.high) inside = true, boundary = r.high >= 54.5 && r.high <= 54.55;
        c.last += covered;
        c.not_excluded += covered && !inside;
        c.later += covered && inside;
        c.at_boundary += covered && inside && boundary;
        p.settings.root_choice = upperlim::RootChoice::Specified;
        upperlim::compute_limit(ts, p, ws, res);
        c.specified += res.limit >= mu;
      }
      std::vector<unsigned char> b(sizeof c);
      std::memcpy(b.data(), &c, sizeof c);
      return b;
    };
    std::vector<std::vector<unsigned char>> parts;
    if (!run_workers(jobs, body, parts)) return 1;
    Counts s;
    for (const auto& p : parts) {
      Counts c;
      if (p.size() != sizeof c) return 1;
      std::memcpy(&c, p.data(), sizeof c);
      s.last += c.last, s.specified += c.specified, s.not_excluded += c.not_excluded;
      s.later += c.later, s.at_boundary += c.at_boundary;
    }
    const double T = static_cast<double>(trials);
    const auto se = [&](std::int64_t k) {
      const double q = static_cast<double>(k) / T;
      return std::sqrt(q * (1 - q) / T);
    };
    std::fprintf(f, "%g\t%lld\t%.5f\t%.5f\t%.5f\t%.5f\t%.5f\t%.5f\t%.5f\t%.5f\n", mu,
                 static_cast<long long>(trials), s.last / T, se(s.last), s.specified / T,
                 se(s.specified), s.not_excluded / T, se(s.not_excluded), s.later / T,
                 s.at_boundary / T);
    std::fflush(f);
    std::printf("mu %g: last %.4f specified %.4f not excluded %.4f later stretch %.4f (from the boundary %.4f)\n",
                mu, s.last / T, s.specified / T, s.not_excluded / T, s.later / T, s.at_boundary / T);
    std::fflush(stdout);
  }
  std::fclose(f);
  return 0;
}
