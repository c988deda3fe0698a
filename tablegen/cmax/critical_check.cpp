// Critical values computed directly, against what the lookups return, and the engine's limits on
// the same experiments; made for the large means (above 54.5), it serves any mean from 1.6. A
// study run by hand (docs/validation.md):
//
//   critical_check [--tables DIR] [--jobs J] [--out TSV] [--settings cl:if,...] [--ycheck]
//                  [--jump MU:TRIALS] MEAN:TRIALS[:LIMITS] ...
//
// For each true mean, TRIALS signal-only experiments are drawn as the generator draws them
// (stratified Poisson count, sorted uniform positions; streams of FileId::Coverage, so independent
// of every table's own trials) and CMax is computed for the seven minimum fractions by the
// generator's simulate_trials, that is through the engine's interval table and lookups. Then, per
// plane and level: the direct critical value (the empirical quantile), the lookup's CMaxinf, and
// the level that the lookup's value reaches, #(CMax <= CMaxinf) / TRIALS, with its binomial
// standard error sqrt(cl (1 - cl) / TRIALS) (stratified counts only lower it). That level is the
// coverage of the test that fup makes at the true mean, for every level and plane from one
// interval table per experiment; --out writes it as a table.
//
// LIMITS of the experiments (every k-th, spread over the event-count strata) also go through the
// engine (compute_limit, no background) for each setting of --settings (default 0.9:1 0.9:4
// 0.8:1 0.95:1): the limit covers the true mean when it is at least the mean; the test fup makes at the true mean does not exclude it when CMax <= CMaxinf.
// The two agree experiment by experiment when the limit is the root of fup; the counts of each
// disagreement are printed.
//
// --jump MU:TRIALS prints the step of fup across mean 54.5 for experiments at true mean MU.
//
// --ycheck prints Cinf(y_vs_CLf(c, f), f) - c at small fractions: how well the large-mean
// estimate's inverse matches the level that fup uses.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/work.h"
#include "tablegen/cmax/cmax_sim.h"
#include "tables/lookups.h"
#include "upperlim/engine.h"
#include "upperlim/interval_table.h"
#include "upperlim/upperlim.h"

namespace {

using namespace tablegen;
using namespace tablegen::cmax;

struct Setting {
  double cl;
  std::int64_t ifmin;
};

struct Point {
  double mu;
  std::int64_t trials, limits;
};

constexpr std::uint64_t kSeed = 20261222;

// All seven tables, loaded once before the workers start (they share them).
std::shared_ptr<const upperlim::TableSet> g_tables;

double critical(double cl, std::int64_t ifmin, double mu) {
  tables::CMaxinfError err = tables::CMaxinfError::none;
  return tables::cmaxinf(*g_tables, cl, ifmin, mu, err);
}

// Whether trial t also goes through UpperLim: every k-th trial, k = trials / limits, so that the
// sample spreads over all strata of the event count (trial t's count sits in stratum t / trials).
bool on_engine(const Point& pt, std::int64_t t) {
  if (pt.limits <= 0) return false;
  const std::int64_t k = std::max<std::int64_t>(1, pt.trials / pt.limits);
  return t % k == 0 && t / k < pt.limits;
}

// One experiment's record: CMax of the seven planes, then (limit, iflag) per setting.
// The experiments are taken one at a time from `trials` (each worker keeps its own records).
std::vector<double> run_point(const Point& pt, const std::vector<Setting>& settings,
                              common::WorkCounter& trials) {
  const common::PoissonInverse pinv(pt.mu);
  Workspace ws;
  TrialCounts counts;
  std::vector<double> fc(static_cast<std::size_t>(pinv.nmax() + 2));
  std::vector<double> out;
  upperlim::Workspace uw;
  upperlim::Result res;
  const std::span<const double> fmins(kFmins, kMaxPlanes);
  for (std::int64_t t; trials.next(t);) {
    Entry e[kMaxPlanes];
    simulate_trials(kSeed, FileId::Coverage, pt.trials, t, t + 1, pinv, fmins, e, 1, ws, counts);
    out.push_back(static_cast<double>(t));
    for (const Entry& x : e) out.push_back(x.cmax);
    if (on_engine(pt, t)) {
      for (const Setting& s : settings) {
        const std::int64_t n = draw_trial(kSeed, FileId::Coverage, pt.trials, t, pinv, fc.data());
        upperlim::Problem prob;
        prob.fc = std::span<const double>(fc.data() + 1, static_cast<std::size_t>(n));
        prob.cl = s.cl;
        prob.fmin_index = s.ifmin;
        upperlim::compute_limit(*g_tables, prob, uw, res);
        out.push_back(res.limit);
        out.push_back(static_cast<double>(res.flags));
      }
    }
  }
  return out;
}

void ycheck() {
  std::printf("\nInverse of the large-mean estimate against fup's level: Cinf(y_vs_CLf(c, f), f) - c\n");
  std::printf("%10s", "f \\ c");
  const double cs[] = {0.9, 0.95, 0.97, 0.98, 0.99, 0.995, 0.999};
  for (double c : cs) std::printf(" %15.3f", c);
  std::printf("\n");
  for (double f : {1e-5, 3e-5, 1e-4, 3e-4, 1e-3, 3e-3, 0.0099, 0.01, 0.03, 0.1}) {
    std::printf("%10.1e", f);
    for (double c : cs) {
      std::int64_t st = 0, st2 = 0;
      const double y = tables::y_vs_clf(*g_tables, c, f, st);
      const double back = tables::cinf(*g_tables, y, f, st2);
      std::printf("  %+.2e[%lld,%lld]", back - c, static_cast<long long>(st),
                  static_cast<long long>(st2));
    }
    std::printf("\n");
  }
  std::printf("[s,t]: y_vs_CLf status s, Cinf status t\n");
}

// The step of fup across the finite-mean boundary for the event lists of experiments at true mean
// mu: fup(54.5) uses the finite-mean levels (ConfLevNew) and CMaxfLow.txt, fup just above uses
// Cinf and CMaxf.txt. Per setting: the mean step in CMax and in the critical value, the spread of
// the step in fup, and the share of lists excluded on one side of the boundary only.
void jump(double mu, std::int64_t trials, const std::vector<Setting>& settings) {
  const common::PoissonInverse pinv(mu);
  std::vector<double> fc(static_cast<std::size_t>(pinv.nmax() + 2)), f(fc.size());
  const double below = kMeanMax, above = std::nextafter(kMeanMax, 100.0);
  std::printf("\nfup across mean 54.5 for experiments at true mean %g (%lld experiments)\n", mu,
              static_cast<long long>(trials));
  std::printf("%6s %3s %10s %10s %10s %10s %10s %10s %10s\n", "cl", "if", "CMaxbar-", "CMaxbar+",
              "dCMax", "sd(dCMax)", "sd(dfup)", "excl-only", "excl+only");
  for (const Setting& st : settings) {
    const double q_lo = critical(st.cl, st.ifmin, below), q_hi = critical(st.cl, st.ifmin, above);
    double s1 = 0, s2 = 0, j1 = 0, j2 = 0;
    std::int64_t lo_only = 0, hi_only = 0;
    for (std::int64_t t = 0; t < trials; ++t) {
      const std::int64_t n = draw_trial(kSeed + 1, FileId::Coverage, trials, t, pinv, fc.data());
      upperlim::detail::IntervalTable(n, fc.data(), f.data(), 1);
      const double fm[1] = {kFmins[st.ifmin - 1]};
      double c_lo = 0, c_hi = 0;
      std::int64_t m_lo = -1, m_hi = -1, istat = 0;
      upperlim::cmax_of_events(*g_tables, below, n, f.data(), fm, kMeanMax, std::span<double>(&c_lo, 1),
                               std::span<std::int64_t>(&m_lo, 1), istat);
      upperlim::cmax_of_events(*g_tables, above, n, f.data(), fm, kMeanMax, std::span<double>(&c_hi, 1),
                               std::span<std::int64_t>(&m_hi, 1), istat);
      const double d = c_hi - c_lo, dj = (c_hi - q_hi) - (c_lo - q_lo);
      s1 += d, s2 += d * d, j1 += dj, j2 += dj * dj;
      lo_only += c_lo > q_lo && !(c_hi > q_hi);
      hi_only += c_hi > q_hi && !(c_lo > q_lo);
    }
    const double T = static_cast<double>(trials);
    std::printf("%6.3f %3lld %10.5f %10.5f %+10.5f %10.5f %10.5f %10.4f %10.4f\n", st.cl,
                static_cast<long long>(st.ifmin), q_lo, q_hi, s1 / T, std::sqrt(s2 / T - s1 * s1 / T / T),
                std::sqrt(j2 / T - j1 * j1 / T / T), static_cast<double>(lo_only) / T,
                static_cast<double>(hi_only) / T);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tables = CMAX_TABLES_DIR;
  int jobs = 2;
  bool yc = false;
  std::vector<std::pair<double, std::int64_t>> jumps;
  std::string out_path;
  std::vector<Point> points;
  std::vector<Setting> settings = {{0.9, 1}, {0.9, 4}, {0.8, 1}, {0.95, 1}};
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--tables" && k + 1 < argc) {
      tables = argv[++k];
    } else if (a == "--jobs" && k + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--jump" && k + 1 < argc) {
      const std::string j = argv[++k];
      jumps.emplace_back(std::atof(j.c_str()), std::atoll(j.c_str() + j.find(':') + 1));
    } else if (a == "--out" && k + 1 < argc) {
      out_path = argv[++k];
    } else if (a == "--ycheck") {
      yc = true;
    } else if (a == "--settings" && k + 1 < argc) {
      settings.clear();
      std::string s = argv[++k];
      for (std::size_t p = 0; p < s.size();) {
        const std::size_t q = s.find(',', p);
        const std::string one = s.substr(p, q == std::string::npos ? std::string::npos : q - p);
        settings.push_back({std::atof(one.c_str()), std::atoll(one.c_str() + one.find(':') + 1)});
        p = q == std::string::npos ? s.size() : q + 1;
      }
    } else {
      Point p{};
      p.mu = std::atof(a.c_str());
      const auto c1 = a.find(':');
      p.trials = c1 == std::string::npos ? 1000 : std::atoll(a.c_str() + c1 + 1);
      const auto c2 = c1 == std::string::npos ? c1 : a.find(':', c1 + 1);
      p.limits = c2 == std::string::npos ? 0 : std::atoll(a.c_str() + c2 + 1);
      if (p.mu < 1.6 || p.trials < 10) {
        std::fprintf(stderr, "bad point %s (mean at least 1.6, at least 10 trials)\n", a.c_str());
        return 2;
      }
      points.push_back(p);
    }
  }
  std::FILE* tsv = nullptr;
  if (!out_path.empty()) {
    tsv = std::fopen(out_path.c_str(), "w");
    if (!tsv) return 2;
    std::fprintf(tsv, "mu_true\tfmin_index\tcl\ttrials\tdirect\tlookup\tlevel\tse\tz\n");
  }
  if (!load_interval_lookups(tables)) return 2;
  {
    auto load = upperlim::TableSet::load(tables);
    if (!load) {
      std::fprintf(stderr, "critical_check: %s\n", load.error->message().c_str());
      return 2;
    }
    g_tables = std::move(load.tables);
  }
  std::printf("tables: %s\n", tables.c_str());
  if (yc) ycheck();
  for (const auto& [mu, trials] : jumps) jump(mu, trials, settings);

  for (const Point& pt : points) {
    // Every count below is a sum over the experiments and the critical values come from the
    // sorted CMax, so the output does not depend on which worker ran an experiment.
    std::vector<std::vector<double>> records(static_cast<std::size_t>(jobs));
    common::WorkCounter trials(pt.trials);
    common::run_workers(jobs, [&](int w) {
      records[static_cast<std::size_t>(w)] = run_point(pt, settings, trials);
    });
    std::vector<std::vector<double>> cmax(kMaxPlanes);
    std::vector<std::int64_t> covered(settings.size()), kept(settings.size()), cov_not_kept(settings.size()),
        kept_not_cov(settings.size()), estimated(settings.size()), flag1(settings.size()),
        flag4(settings.size()), flag8(settings.size());
    std::int64_t nlim = 0;
    for (const auto& v : records) {
      for (std::size_t i = 0; i < v.size();) {
        const auto t = static_cast<std::int64_t>(v[i++]);
        double cm[kMaxPlanes];
        for (int p = 0; p < kMaxPlanes; ++p) cmax[static_cast<std::size_t>(p)].push_back(cm[p] = v[i++]);
        if (on_engine(pt, t)) {
          ++nlim;
          for (std::size_t s = 0; s < settings.size(); ++s) {
            const double lim = v[i++];
            const auto iflag = static_cast<std::int64_t>(v[i++]);
            const bool cov = lim >= pt.mu;
            const std::int64_t ifm = settings[s].ifmin;
            const bool keep = cm[ifm - 1] <= critical(settings[s].cl, ifm, pt.mu);
            covered[s] += cov;
            kept[s] += keep;
            cov_not_kept[s] += cov && !keep;
            kept_not_cov[s] += keep && !cov;
            flag1[s] += (iflag & 1) != 0;
            flag4[s] += (iflag & 4) != 0;
            flag8[s] += (iflag & 8) != 0;
          }
        }
      }
    }
    const auto T = static_cast<std::int64_t>(cmax[0].size());
    std::printf("\nmu %.1f: %lld experiments\n", pt.mu, static_cast<long long>(T));
    std::printf("%5s %6s %9s %9s %8s %8s %7s\n", "plane", "cl", "direct", "lookup", "level", "se", "z");
    for (int p = 0; p < kMaxPlanes; ++p) {
      auto& v = cmax[static_cast<std::size_t>(p)];
      std::sort(v.begin(), v.end());
      double worst_z = 1e9, worst_cl = 0;
      for (int r = 0; r < 40; ++r) {
        const double cl = static_cast<double>(160 + r) / 200.0;  // as the file's rows read
        const std::int64_t rank = std::clamp<std::int64_t>(quantile_rank(160 + r, 200, T), 1, T);
        const double q = v[static_cast<std::size_t>(rank - 1)];
        const std::int64_t ifm = p + 1;
        const double lk = critical(cl, ifm, pt.mu);
        const auto le = std::upper_bound(v.begin(), v.end(), lk) - v.begin();
        const double level = static_cast<double>(le) / static_cast<double>(T);
        const double se = std::sqrt(cl * (1 - cl) / static_cast<double>(T));
        const double z = (level - cl) / se;
        if (z < worst_z) worst_z = z, worst_cl = cl;
        if (tsv)
          std::fprintf(tsv, "%.6g\t%d\t%.3f\t%lld\t%.5f\t%.5f\t%.5f\t%.5f\t%+.2f\n", pt.mu, p + 1, cl,
                       static_cast<long long>(T), q, lk, level, se, z);
        if (r == 0 || r == 20 || r == 30 || r == 38 || r == 39)
          std::printf("%5d %6.3f %9.5f %9.5f %8.4f %8.4f %7.2f\n", p + 1, cl, q, lk, level, se, z);
      }
      std::printf("%5d  lowest z over the 40 levels: %.2f at cl %.3f\n", p + 1, worst_z, worst_cl);
    }
    if (nlim > 0) {
      std::printf("engine on %lld of the experiments:\n", static_cast<long long>(nlim));
      std::printf("%6s %3s %9s %9s %12s %12s %7s %7s %7s\n", "cl", "if", "covered", "fup_keeps",
                  "cov,fup_excl", "excl,fup_keep", "flag1", "flag4", "flag8");
      for (std::size_t s = 0; s < settings.size(); ++s)
        std::printf("%6.3f %3lld %9.4f %9.4f %12lld %12lld %7lld %7lld %7lld\n", settings[s].cl,
                    static_cast<long long>(settings[s].ifmin),
                    static_cast<double>(covered[s]) / static_cast<double>(nlim),
                    static_cast<double>(kept[s]) / static_cast<double>(nlim),
                    static_cast<long long>(cov_not_kept[s]), static_cast<long long>(kept_not_cov[s]),
                    static_cast<long long>(flag1[s]), static_cast<long long>(flag4[s]),
                    static_cast<long long>(flag8[s]));
    }
    std::fflush(stdout);
    if (tsv) std::fflush(tsv);
  }
  if (tsv) std::fclose(tsv);
  return 0;
}
