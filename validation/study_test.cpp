// Tests of the validation study's pieces: the reference limits against independent forms and
// published values, the pseudo-experiments against their laws, and a few-experiment run of the
// study program (worker-count independence, coverage through the batch program and the engine).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <algorithm>
#include <iterator>
#include <vector>

#include "validation/study_core.h"
#include "common/random.h"

namespace fs = std::filesystem;
using namespace validation;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kEpsLong = static_cast<double>(std::numeric_limits<long double>::epsilon());

TEST(LargestGapLevel, EqualsThePoissonMixtureOfItsConditionalForm) {
  // Two independent formulas of the same probability: C_0(x, mu) = sum_n Pois(n; mu) P(F_0 < x/mu | n).
  // The mixture is cut at n = 40; the conditional probabilities lie in [0, 1], so the cut costs
  // at most P(N > 40). Tolerance: that tail, plus the closed form's rounding bound (sum of
  // |terms| x long-double epsilon), plus 64 double epsilons for the mixture's own rounding.
  struct Case { double g, mu; };
  const Case cases[] = {{0.9, 0.5}, {0.5, 2.0}, {0.3, 3.0}, {0.2, 5.0}, {0.12, 8.0}, {0.07, 12.0}, {0.33, 12.0}};
  double worst = 0.0;
  for (const auto& c : cases) {
    double mag = 0.0;
    const double closed = largest_gap_level(c.g * c.mu, c.mu, &mag);
    double mix = 0.0;
    for (std::int64_t n = 0; n <= 40; ++n)
      mix += std::exp(-c.mu + n * std::log(c.mu) - std::lgamma(n + 1.0)) * largest_gap_conditional(c.g, n);
    const double tail = 1.0 - poisson_cdf(40, c.mu);
    const double tol = tail + mag * kEpsLong + 64 * kEps;
    worst = std::max(worst, std::fabs(closed - mix));
    EXPECT_NEAR(closed, mix, tol) << "g = " << c.g << ", mu = " << c.mu;
  }
  std::printf("worst |closed form - mixture| = %.3g\n", worst);
}

TEST(LargestGapLevel, AtTheWholeRangeIsTheProbabilityOfAtLeastOneEvent) {
  // C_0(mu, mu) = P(N > 0) = 1 - e^-mu (the end point of every level list).
  for (double mu : {0.3, 2.302585, 7.0, 30.0}) {
    const double want = -std::expm1(-mu);
    EXPECT_NEAR(largest_gap_level(mu, mu), want, 4 * kEps) << "mu = " << mu;
  }
}

TEST(LargestGapConditional, AgreesWithSimulatedEventLists) {
  // 1e5 sorted uniform lists of n events from fixed streams; the fraction with F_0 < g must lie
  // within 4 binomial standard errors of the formula.
  const std::int64_t trials = 100000;
  for (const auto& [n, g] : std::vector<std::pair<std::int64_t, double>>{{3, 0.5}, {8, 0.3}}) {
    std::int64_t below = 0;
    std::vector<double> fc(static_cast<std::size_t>(n) + 2);
    for (std::int64_t t = 0; t < trials; ++t) {
      common::Stream s(99 + static_cast<std::uint64_t>(n), common::kStudyFamily, static_cast<std::uint64_t>(t));
      fc[0] = 0.0;
      for (std::int64_t i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = s.uniform();
      std::sort(fc.begin() + 1, fc.begin() + n + 1);
      fc[static_cast<std::size_t>(n) + 1] = 1.0;
      below += largest_gap(n, fc.data()) < g;
    }
    const double p = largest_gap_conditional(g, n);
    const double got = static_cast<double>(below) / trials;
    EXPECT_NEAR(got, p, 4 * binomial_se(p, trials)) << "n = " << n << ", g = " << g;
  }
}

TEST(LargestGapLimit, SolvesItsDefiningEquation) {
  // No events (g = 1): ln 10. Otherwise C_0(mu g, mu) = 0.9 at the returned mu, to the
  // bisection's relative width 1e-10 times the slope (bounded here by 1e-8 in C).
  EXPECT_NEAR(largest_gap_limit(1.0, 0.9), std::log(10.0), 4 * kEps);
  for (double g : {0.8, 0.5, 0.25, 0.1}) {
    const double mu = largest_gap_limit(g, 0.9);
    EXPECT_NEAR(largest_gap_level(mu * g, mu), 0.9, 1e-8) << "g = " << g;
    EXPECT_GT(mu, std::log(10.0));
  }
  EXPECT_LT(largest_gap_limit(0.5, 0.9), largest_gap_limit(0.25, 0.9));
}

TEST(PoissonLimit, MatchesThePublishedNinetyPercentLimits) {
  // Classical 90 % upper limits for n = 0 .. 10 (Gehrels, ApJ 303 (1986) 336, Table 1, given to
  // three decimals; tolerance half a unit of the last decimal plus rounding).
  const double published[] = {2.303, 3.890, 5.322, 6.681, 7.994, 9.275, 10.532, 11.771, 12.995, 14.206, 15.407};
  for (std::int64_t n = 0; n <= 10; ++n)
    EXPECT_NEAR(poisson_limit(n, 0.9), published[n], 0.0006) << "n = " << n;
  // And its defining equation at a larger count.
  EXPECT_NEAR(poisson_cdf(40, poisson_limit(40, 0.9)), 0.1, 1e-10);
}

TEST(PoissonSampler, DrawsCountsWithThePoissonLaw) {
  // 2e5 counts at mu = 3 and mu = 400: sample mean within 4 standard errors (sqrt(mu / T)) of mu,
  // and at mu = 3 the share of zero counts within 4 binomial errors of e^-3.
  const std::int64_t T = 200000;
  for (double mu : {3.0, 400.0}) {
    const PoissonSampler ps(mu);
    double sum = 0.0;
    std::int64_t zeros = 0;
    for (std::int64_t t = 0; t < T; ++t) {
      common::Stream s(7, common::kStudyFamily, static_cast<std::uint64_t>(t));
      const auto n = ps(s.uniform());
      sum += static_cast<double>(n);
      zeros += n == 0;
    }
    EXPECT_NEAR(sum / T, mu, 4 * std::sqrt(mu / T)) << "mu = " << mu;
    if (mu < 10) {
      EXPECT_NEAR(static_cast<double>(zeros) / T, std::exp(-mu), 4 * binomial_se(std::exp(-mu), T));
    }
  }
}

TEST(DrawExperiment, PutsTheBackgroundWhereItsShapeSays) {
  // Background only (signal mean 0): uniform_low events lie in [0, 0.2]; exponential events have
  // the truncated exponential's mean s - e^(-1/s) / (1 - e^(-1/s)) (s = 0.1), within 4 standard
  // errors (its standard deviation is below s).
  const PoissonSampler none(0.0), bg(10.0);
  std::vector<double> fc(static_cast<std::size_t>(bg.nmax()) + 2);
  double sum = 0.0;
  std::int64_t count = 0;
  for (std::int64_t t = 0; t < 20000; ++t) {
    auto c = draw_experiment(5, 1, t, none, &bg, BackgroundShape::uniform_low, fc.data());
    ASSERT_EQ(c.n_signal, 0);
    for (std::int64_t i = 1; i <= c.n; ++i) ASSERT_LE(fc[static_cast<std::size_t>(i)], kUniformLowEdge);
    c = draw_experiment(5, 1, t, none, &bg, BackgroundShape::exponential, fc.data());
    for (std::int64_t i = 1; i <= c.n; ++i) sum += fc[static_cast<std::size_t>(i)];
    count += c.n;
  }
  const double s = kExponentialScale, e = std::exp(-1.0 / s);
  EXPECT_NEAR(sum / count, s - e / (1.0 - e), 4 * s / std::sqrt(static_cast<double>(count)));
}

TEST(Summarize, GivesMeanMedianAndTheirErrors) {
  // 1 .. 101: mean = median = 51; sd = sqrt(101 * 102 / 12) (sample sd of 1..N is
  // sqrt(N (N + 1) / 12)); median band ranks floor(50.5 - 5.02) = 45 and ceil(55.52) = 56
  // (0-based), values 46 and 57, half-width 5.5.
  std::vector<double> v;
  for (int i = 101; i >= 1; --i) v.push_back(i);
  const Summary s = summarize(v);
  EXPECT_DOUBLE_EQ(s.mean, 51.0);
  EXPECT_DOUBLE_EQ(s.median, 51.0);
  EXPECT_NEAR(s.se_mean, std::sqrt(101.0 * 102.0 / 12.0) / std::sqrt(101.0), 1e-12);
  EXPECT_DOUBLE_EQ(s.se_median, 5.5);
}

// ---- The study program, a few experiments on the shipped tables ----

std::string tables_dir() {
  const char* env = std::getenv("VALIDATION_TABLES");
  return env ? env : VALIDATION_TABLES_DIR;
}

// Runs oi_study; returns the rows of its result table as column-name -> text maps.
std::vector<std::map<std::string, std::string>> run_study(const std::string& args, const fs::path& out) {
  const std::string cmd = std::string(OI_STUDY_PATH) + " --tables '" + tables_dir() + "' " + args +
                          " --out '" + out.string() + "' > '" + out.string() + ".log' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  std::string line;
  std::vector<std::string> head;
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cells.push_back(c);
    if (head.empty()) {
      head = cells;
      continue;
    }
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < head.size() && i < cells.size(); ++i) row[head[i]] = cells[i];
    rows.push_back(row);
  }
  return rows;
}

class StudyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("oi_study_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StudyProgram, GivesTheSameLimitsForAnyNumberOfWorkers) {
  // Each trial draws from its own stream, so the per-experiment limits (dumped) and every column
  // but the wall time must be identical for one and for three worker processes.
  const std::string common = "coverage --means 4,70 --trials 60 --dump-means 4,70";
  run_study(common + " --jobs 1 --dump '" + (dir_ / "d1").string() + "'", dir_ / "r1");
  run_study(common + " --jobs 3 --dump '" + (dir_ / "d3").string() + "'", dir_ / "r3");
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string d1 = slurp(dir_ / "d1");
  EXPECT_GT(d1.size(), 100u);
  EXPECT_EQ(d1, slurp(dir_ / "d3"));
}

TEST_F(StudyProgram, CoversTheTrueMeanThroughTheBatchProgramAndTheEngine) {
  // Coverage must not fall below 0.9 by more than 3 binomial standard errors at the nominal
  // level (sqrt(0.09 / T)): at mu = 4 most experiments go through the batch program, at mu = 100
  // all go through the engine's large-mean estimate and lookups.
#ifdef VORAXUPPER_PATH
  const std::string batch = std::string(" --batch '") + VORAXUPPER_PATH + "'";
#else
  const std::string batch;
#endif
  const std::int64_t T = 1000;
  const auto rows = run_study("coverage --means 4,100 --jobs 4 --trials " + std::to_string(T) + batch, dir_ / "cov");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    const double cov = std::stod(r.at("coverage"));
    const double bound = 0.9 - 3 * std::sqrt(0.09 / T);
    EXPECT_GE(cov, bound) << "mu = " << r.at("mu_true");
    EXPECT_EQ(std::stoll(r.at("flag64")), 0) << "mu = " << r.at("mu_true");
    std::printf("mu %s: coverage %s (bound %.4f), batch share %s\n", r.at("mu_true").c_str(),
                r.at("coverage").c_str(), bound, r.at("batch_share").c_str());
  }
#ifdef VORAXUPPER_PATH
  EXPECT_GT(std::stod(rows[0].at("batch_share")), 0.9);  // P(N <= 10 | 4) = 0.997
#endif
  EXPECT_EQ(std::stod(rows[1].at("share_n55")), 1.0);      // P(N < 55 | 100) ~ 1e-7
}

// Split into units (points times blocks of 25 trials), computed by separate runs into one pieces
// folder and merged, the study gives the rows and dumped limits of a single run: every column but
// the wall seconds. A merge while a unit is missing writes nothing and fails.
TEST_F(StudyProgram, GivesTheSameResultsSplitIntoUnitsAndMerged) {
#ifdef VORAXUPPER_PATH
  const std::string batch = std::string(" --batch '") + VORAXUPPER_PATH + "'";
#else
  const std::string batch;
#endif
  const std::string pieces = " --trials-per-unit 25 --pieces '" + (dir_ / "p").string() + "'";
  struct Study {
    std::string args;
    std::int64_t units;  // points times ceil(60 / 25)
  };
  const Study studies[] = {
      {"coverage --means 4,70 --trials 60 --dump-means 4,70 --jobs 2" + batch, 6},
      {"strength --signal-means 0,3 --bg-signal-means 5 --background-means 2 --trials 60"
       " --dump-scenario uniform:2:5",
       12}};
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  int k = 0;
  for (const auto& st : studies) {
    const std::string tag = std::to_string(k++);
    const auto whole = run_study(st.args + " --dump '" + (dir_ / ("dw" + tag)).string() + "'",
                                 dir_ / ("whole" + tag));
    ASSERT_FALSE(whole.empty());
    const std::string first = std::to_string(st.units / 2);
    run_study(st.args + pieces + " --units 1-" + first, dir_ / "unused");
    EXPECT_FALSE(fs::exists(dir_ / "unused")) << "a shard wrote results";
    const std::string merge = std::string(OI_STUDY_PATH) + " --tables '" + tables_dir() + "' " +
                              st.args + pieces + " --merge --out '" + (dir_ / "none").string() +
                              "' 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(merge.c_str())), 1);
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    run_study(st.args + pieces + " --units " + std::to_string(st.units / 2 + 1) + "-" +
                  std::to_string(st.units),
              dir_ / "unused");
    auto merged = run_study(st.args + pieces + " --merge --dump '" + (dir_ / ("dm" + tag)).string() + "'",
                            dir_ / ("merged" + tag));
    ASSERT_EQ(merged.size(), whole.size());
    for (std::size_t r = 0; r < whole.size(); ++r) {
      auto a = whole[r], b = merged[r];
      a.erase("seconds");
      b.erase("seconds");
      EXPECT_EQ(a, b) << st.args << ": row " << r;
    }
    const std::string dump = slurp(dir_ / ("dw" + tag));
    EXPECT_GT(dump.size(), 100u);
    EXPECT_EQ(dump, slurp(dir_ / ("dm" + tag)));
  }
}

}  // namespace
