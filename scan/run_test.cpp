// The scan with the engine: pseudo-experiments, thread and shard independence, the band's
// median against an independent count, and the observed limits against the engine called
// directly. Uses the shipped tables (skipped when they are missing).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "scan/core.h"
#include "scan/tables.h"

namespace upperlim_scan {
namespace {

const std::string kTables = std::string(UPPERLIM_SOURCE_ROOT_DIR) + "/data/tables";

std::shared_ptr<const upperlim::TableSet> Tables() {
  std::string message;
  return OpenScanTables(kTables, message);
}

Curve Sampled(double lo, double hi, int n, double (*f)(double)) {
  Curve c;
  for (int i = 0; i < n; ++i) {
    const double e = lo + (hi - lo) * i / (n - 1);
    c.x.push_back(e);
    c.y.push_back(f(e));
  }
  return c;
}

// A falling background of about 4 events in 1 .. 40, exponential signal spectra.
SpectraProblem Problem(bool many_masses = false) {
  SpectraProblem p;
  p.energies = {3.1, 4.7, 9.9, 17.2, 30.5};
  const std::vector<double> masses =
      many_masses ? std::vector<double>{10, 20, 50, 100, 200, 500, 1000}
                  : std::vector<double>{20, 1000};
  for (double m : masses) {
    Curve c;
    const double slope = 30.0 * m / (m + 60.0);
    for (int i = 0; i <= 400; ++i) {
      const double e = 1.0 + 39.0 * i / 400.0;
      c.x.push_back(e);
      c.y.push_back(std::exp(-e / slope) / slope);
    }
    p.masses.push_back(m);
    p.spectra.push_back(c);
  }
  p.background = Sampled(0.0, 50.0, 51, [](double e) { return 0.3 * std::exp(-e / 10.0) + 0.03; });
  p.window_given = true;
  p.window_low = 1.0;
  p.window_high = 40.0;
  p.exposure = 5.0;
  p.sigma0 = 1e-45;
  return p;
}

class ScanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    if (::stat((kTables + "/CMaxf.txt").c_str(), &st) != 0) GTEST_SKIP() << "no shipped tables";
    tables_ = Tables();
    ASSERT_NE(tables_, nullptr);
  }
  std::shared_ptr<const upperlim::TableSet> tables_;
};

TEST_F(ScanRun, ObservedLimitsEqualTheEngineCalledDirectlyOnTheSameFractions) {
  ScanSettings s;
  s.cl = 0.95;
  s.ifmin = 2;
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(Problem(true), s, prepared, message)) << message;
  ASSERT_TRUE(prepared.subtract);
  const ScanResult r = RunScan(prepared, s, *tables_);
  ASSERT_EQ(r.masses.size(), 7u);
  for (std::size_t m = 0; m < r.masses.size(); ++m) {
    const PreparedMass& pm = prepared.masses[m];
    upperlim::Problem problem;
    problem.fc = pm.fs;
    problem.fb = pm.fb;
    problem.cl = 0.95;
    problem.fmin_index = 2;
    problem.mub = prepared.mub;
    const upperlim::Result direct = upperlim::compute_limit(*tables_, problem);
    ASSERT_EQ(direct.status, upperlim::Status::ok) << direct.message;
    EXPECT_EQ(r.masses[m].limit.limit, direct.limit) << pm.mass;
    EXPECT_EQ(r.masses[m].limit.flags, direct.flags) << pm.mass;
    EXPECT_DOUBLE_EQ(r.masses[m].sigma_limit, 1e-45 * direct.limit / pm.mu0) << pm.mass;
    // The interval's energies are those of its end points.
    const auto n = static_cast<std::int64_t>(pm.energies.size());
    const auto energy = [&](std::int64_t i) {
      return i == 0 ? 1.0 : i == n + 1 ? 40.0 : pm.energies[static_cast<std::size_t>(i - 1)];
    };
    EXPECT_EQ(r.masses[m].interval_low_energy, energy(direct.optimum.low_index));
    EXPECT_EQ(r.masses[m].interval_high_energy, energy(direct.optimum.high_index));
  }
}

TEST_F(ScanRun, PseudoExperimentsAreTheSameForAnyThreadCountAndShardSplit) {
  ScanSettings s;
  s.expected = 60;
  s.seed = 99;
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(Problem(), s, prepared, message)) << message;
  s.threads = 1;
  const ScanResult serial = RunScan(prepared, s, *tables_);
  s.threads = 4;
  const ScanResult threaded = RunScan(prepared, s, *tables_);
  // Shards 0/3, 1/3, 2/3 together.
  std::vector<std::vector<double>> merged(serial.masses.size(),
                                          std::vector<double>(60, kNaN));
  for (std::int64_t i = 0; i < 3; ++i) {
    ScanSettings part = s;
    part.shard_index = i;
    part.shard_count = 3;
    const ScanResult r = RunScan(prepared, part, *tables_);
    for (std::size_t m = 0; m < r.masses.size(); ++m)
      for (std::size_t k = 0; k < 60; ++k) {
        const bool mine = static_cast<std::int64_t>(k) % 3 == i;
        EXPECT_EQ(std::isnan(r.masses[m].pseudo_mu[k]), !mine);
        if (mine) merged[m][k] = r.masses[m].pseudo_mu[k];
      }
  }
  for (std::size_t m = 0; m < serial.masses.size(); ++m) {
    EXPECT_EQ(serial.masses[m].pseudo_mu, threaded.masses[m].pseudo_mu);
    EXPECT_EQ(serial.masses[m].pseudo_mu, merged[m]);
    EXPECT_EQ(serial.masses[m].expected.median, threaded.masses[m].expected.median);
  }
  // A different seed gives other pseudo-experiments.
  s.seed = 100;
  const ScanResult other = RunScan(prepared, s, *tables_);
  EXPECT_NE(other.masses[0].pseudo_mu, serial.masses[0].pseudo_mu);
}

TEST_F(ScanRun, BandMedianMatchesAnIndependentCountOfThePseudoExperimentLimits) {
  ScanSettings s;
  s.expected = 301;
  s.seed = 4;
  s.threads = 3;
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(Problem(), s, prepared, message)) << message;
  const ScanResult r = RunScan(prepared, s, *tables_);
  for (const MassResult& m : r.masses) {
    ASSERT_EQ(m.expected.count, 301);
    // Recount: the median is a pseudo-experiment's sigma limit with at least half of the limits
    // at or below it and fewer than half strictly below it; likewise for the band edges.
    std::vector<double> sigma;
    for (double mu : m.pseudo_mu) sigma.push_back(m.sigma0 * mu / m.mu0);
    const struct {
      double q, value;
    } edges[] = {{0.5, m.expected.median},  {0.16, m.expected.low68},
                 {0.84, m.expected.high68}, {0.025, m.expected.low95},
                 {0.975, m.expected.high95}};
    for (const auto& e : edges) {
      std::int64_t at_or_below = 0, below = 0;
      bool present = false;
      for (double v : sigma) {
        at_or_below += v <= e.value;
        below += v < e.value;
        present = present || v == e.value;
      }
      EXPECT_TRUE(present) << m.mass << " q " << e.q;
      EXPECT_GE(at_or_below, std::ceil(e.q * 301)) << m.mass << " q " << e.q;
      EXPECT_LT(below, std::ceil(e.q * 301)) << m.mass << " q " << e.q;
    }
    EXPECT_LE(m.expected.low95, m.expected.low68);
    EXPECT_LE(m.expected.low68, m.expected.median);
    EXPECT_LE(m.expected.median, m.expected.high68);
    EXPECT_LE(m.expected.high68, m.expected.high95);
  }
}

TEST_F(ScanRun, OneCallScanGivesTheTwoStepResultOrTheFirstBadInput) {
  ScanSettings s;
  s.threads = 2;
  ScanResult one;
  std::string message;
  ASSERT_TRUE(ScanSpectra(Problem(true), s, *tables_, one, message)) << message;
  PreparedScan prepared;
  ASSERT_TRUE(PrepareSpectraScan(Problem(true), s, prepared, message));
  const ScanResult two = RunScan(prepared, s, *tables_);
  ASSERT_EQ(one.masses.size(), two.masses.size());
  for (std::size_t m = 0; m < one.masses.size(); ++m)
    EXPECT_EQ(one.masses[m].sigma_limit, two.masses[m].sigma_limit);
  SpectraProblem bad = Problem();
  bad.spectra[1].y[7] = -1.0;
  EXPECT_FALSE(ScanSpectra(bad, s, *tables_, one, message));
  EXPECT_NE(message.find("spectrum of mass 1000: negative rate -1"), std::string::npos) << message;
  // Fractions: a mass without events gets the closed form; fb without a background is unused.
  std::vector<FractionsMass> fm(2);
  fm[0] = {5.0, 1e-40, 2.0, {}, {}};
  fm[1] = {7.0, 1e-40, 4.0, {0.5, 0.2}, {0.1, 0.3}};
  ASSERT_TRUE(ScanFractions(fm, s, *tables_, one, message)) << message;
  EXPECT_NEAR(one.masses[0].limit.limit, std::log(10.0), 1e-12);
  EXPECT_DOUBLE_EQ(one.masses[0].sigma_limit, 1e-40 * std::log(10.0) / 2.0);
  EXPECT_EQ(one.masses[1].n_events, 2);
}

TEST_F(ScanRun, ReportsTheWholeRangeWhereTheBackgroundAloneIsExcluded) {
  // Three events against a known background of 30: the background alone is excluded (limit 0,
  // flag 192) and the engine gives no optimum interval; the outputs then give end points 0 and
  // 1. A mass with an interval gives the engine's own.
  ScanSettings s;
  s.mub = 30.0;
  std::vector<FractionsMass> fm(2);
  fm[0] = {5.0, 1e-40, 2.0, {0.1, 0.5, 0.7}, {0.2, 0.3, 0.8}};
  fm[1] = {7.0, 1e-40, 4.0, {0.1, 0.5, 0.7}, {0.2, 0.3, 0.8}};
  ScanResult r;
  std::string message;
  ASSERT_TRUE(ScanFractions(fm, s, *tables_, r, message)) << message;
  const upperlim::Result& excluded = r.masses[0].limit;
  ASSERT_EQ(r.masses[0].status, "ok");
  EXPECT_EQ(excluded.limit, 0.0);
  EXPECT_TRUE(upperlim::has_flag(excluded.flags, upperlim::Flag::BackgroundExcludesAll));
  EXPECT_FALSE(excluded.optimum.valid);
  EXPECT_EQ(excluded.optimum.high_index, 0);  // the engine's fields of no interval
  EXPECT_EQ(excluded.optimum.high_fraction, 0.0);
  const upperlim::OptimumInterval whole = ReportedInterval(excluded);
  EXPECT_EQ(whole.low_index, 0);
  EXPECT_EQ(whole.high_index, 1);
  EXPECT_EQ(whole.low_fraction, 0.0);
  EXPECT_EQ(whole.high_fraction, 1.0);
  EXPECT_EQ(whole.events_inside, 0);
  s.mub = 0.5;
  ASSERT_TRUE(ScanFractions(fm, s, *tables_, r, message)) << message;
  ASSERT_TRUE(r.masses[1].limit.optimum.valid);
  EXPECT_EQ(ReportedInterval(r.masses[1].limit).high_index, r.masses[1].limit.optimum.high_index);
  EXPECT_EQ(ReportedInterval(r.masses[1].limit).events_inside,
            r.masses[1].limit.optimum.events_inside);
}

TEST_F(ScanRun, GoesOnWithFewerThreadsWhenNoneCanBeCreated) {
  // A child process whose user may run one process (RLIMIT_NPROC 1, as user nobody): every
  // thread creation fails with EAGAIN, as under a pids cgroup that is full. The scan must then
  // compute on the calling thread and give the same results.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  ScanSettings s;
  s.expected = 20;
  s.seed = 5;
  s.threads = 1;
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(Problem(), s, prepared, message)) << message;
  const ScanResult serial = RunScan(prepared, s, *tables_);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit one{1, 1};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
      ::_exit(3);
    bool blocked = false;  // the limit works: a thread cannot be started here
    try {
      std::thread([] {}).join();
    } catch (const std::system_error&) {
      blocked = true;
    }
    if (!blocked) ::_exit(4);
    ScanSettings many = s;
    many.threads = 8;
    try {
      const ScanResult r = RunScan(prepared, many, *tables_);
      for (std::size_t m = 0; m < r.masses.size(); ++m)
        if (r.masses[m].limit.limit != serial.masses[m].limit.limit ||
            r.masses[m].pseudo_mu != serial.masses[m].pseudo_mu)
          ::_exit(1);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)
    GTEST_SKIP() << "this system does not limit the child's threads";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the scan threw instead of going on with fewer threads";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "results differ from one thread's";
}

TEST(PseudoExperiments, DrawTheBackgroundCountAndShape) {
  // 4000 pseudo-experiments of mean mu_b: the mean count lies within 4 standard errors
  // (sqrt(mu_b / 4000)) of mu_b; every event's background fraction is uniform on [0, 1] for a
  // correct inversion, so the mean fraction lies within 4 sqrt(1/12 / N_events) of 1/2 and the
  // share below 0.25 within 4 sqrt(0.1875 / N_events) of 0.25.
  PreparedScan prepared;
  std::string message;
  ScanSettings with_pseudo;  // the count table is built for scans that draw pseudo-experiments
  with_pseudo.expected = 1;
  ASSERT_TRUE(PrepareSpectraScan(Problem(), with_pseudo, prepared, message)) << message;
  const double mub = prepared.mub;
  ASSERT_GT(mub, 3.0);
  std::vector<double> energies, fs, fb;
  double count = 0.0, sum_fb = 0.0, low = 0.0;
  const int n = 4000;
  for (int k = 0; k < n; ++k) {
    DrawPseudoExperiment(prepared, 0, 12345, static_cast<std::uint64_t>(k), energies, fs, fb);
    count += static_cast<double>(energies.size());
    ASSERT_TRUE(std::is_sorted(energies.begin(), energies.end()));
    ASSERT_EQ(fb.size(), energies.size());
    for (std::size_t i = 0; i < fb.size(); ++i) {
      EXPECT_GE(energies[i], 1.0);
      EXPECT_LE(energies[i], 40.0);
      sum_fb += fb[i];
      low += fb[i] < 0.25;
      if (i > 0) {
        EXPECT_LE(fs[i - 1], fs[i]);
      }
    }
  }
  EXPECT_NEAR(count / n, mub, 4.0 * std::sqrt(mub / n));
  EXPECT_NEAR(sum_fb / count, 0.5, 4.0 * std::sqrt(1.0 / 12.0 / count));
  EXPECT_NEAR(low / count, 0.25, 4.0 * std::sqrt(0.1875 / count));
}

}  // namespace
}  // namespace upperlim_scan
