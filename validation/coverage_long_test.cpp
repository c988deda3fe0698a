// Quick forms of the coverage studies that guard the shipped tables where they once failed
// (ctest label "long": minutes, not seconds). Each point draws signal-only experiments as the
// study does (validation::draw_experiment, seed 20261224, its own stream key) and runs the engine
// (compute_limit on the shipped table set) in worker processes. The tolerance is the Monte Carlo error: coverage p from T experiments has
// the binomial standard error sqrt(cl (1 - cl) / T) under the nominal level, and a point fails
// when it lies more than 3 of them below cl (a chance failure has probability 0.13 %).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "validation/study_core.h"
#include "upperlim/engine.h"

namespace {

using namespace validation;

// The shipped tables; VALIDATION_TABLES names another folder of all seven files (a trial
// generation). Loaded once, before the workers fork.
const upperlim::TableSet& shipped() {
  static const std::shared_ptr<const upperlim::TableSet> t = [] {
    const char* dir = std::getenv("VALIDATION_TABLES");
    auto load = upperlim::TableSet::load(dir ? dir : VALIDATION_TABLES_DIR);
    if (!load) std::fprintf(stderr, "%s\n", load.error->message().c_str());
    return load.tables;
  }();
  if (!t) std::abort();
  return *t;
}

struct Result {
  std::int64_t covered = 0, failed = 0, trials = 0;
};

Result coverage(double mu, double cl, std::int64_t ifmin, std::int64_t trials, int jobs) {
  const upperlim::TableSet& tables = shipped();
  const PoissonSampler ps(mu);
  const std::uint64_t key = point_key(77, mu, cl, static_cast<double>(ifmin));
  const WorkerBody body = [&](int w) {
    std::vector<double> fc(static_cast<std::size_t>(ps.nmax() + 2));
    std::int64_t c[2] = {0, 0};
    upperlim::Workspace ws;
    upperlim::Result res;
    for (std::int64_t t = w; t < trials; t += jobs) {
      const auto e = draw_experiment(20261224, key, t, ps, nullptr, BackgroundShape::none, fc.data());
      upperlim::Problem p;
      p.fc = std::span<const double>(fc.data() + 1, static_cast<std::size_t>(e.n));
      p.cl = cl;
      p.fmin_index = ifmin;
      upperlim::compute_limit(tables, p, ws, res);
      c[0] += res.limit >= mu;
      c[1] += upperlim::has_flag(res.flags, upperlim::Flag::RootSearchFailed);
    }
    std::vector<unsigned char> b(sizeof c);
    std::memcpy(b.data(), c, sizeof c);
    return b;
  };
  std::vector<std::vector<unsigned char>> parts;
  Result r;
  r.trials = trials;
  if (!run_workers(jobs, body, parts)) return r;
  for (const auto& p : parts) {
    std::int64_t c[2];
    if (p.size() != sizeof c) return Result{};
    std::memcpy(c, p.data(), sizeof c);
    r.covered += c[0];
    r.failed += c[1];
  }
  return r;
}

void expect_covers(double mu, double cl, std::int64_t ifmin, std::int64_t trials, int jobs) {
  const Result r = coverage(mu, cl, ifmin, trials, jobs);
  ASSERT_EQ(r.trials, trials) << "workers failed";
  const double p = static_cast<double>(r.covered) / static_cast<double>(trials);
  const double se = std::sqrt(cl * (1 - cl) / static_cast<double>(trials));
  std::printf("[ measured ] mu %g cl %.3f fmin index %lld: coverage %.4f +- %.4f (%lld experiments, %lld failed searches)\n",
              mu, cl, static_cast<long long>(ifmin), p, se, static_cast<long long>(trials),
              static_cast<long long>(r.failed));
  EXPECT_GE(p, cl - 3 * se) << "mu " << mu << " cl " << cl << " fmin index " << ifmin;
}

// cl 0.995 between 20 and 55 expected events: the critical values were 1 (the interval tables
// could not resolve C above 0.998), the root search failed and coverage was 0.79 at mean 30.
TEST(CoverageLong, HoldsAtTheHighestLevelForMediumMeans) {
  expect_covers(30.0, 0.995, 1, 4000, 4);
  expect_covers(50.0, 0.99, 1, 4000, 4);
}

// Just above 54.5, where C and the critical values switch to their large-mean forms.
TEST(CoverageLong, HoldsJustAboveTheFiniteMeanBoundary) { expect_covers(55.0, 0.9, 1, 4000, 4); }

// A large mean, where the critical values once came from an asymptotic form fitted near 5,000.
TEST(CoverageLong, HoldsAtTwentyThousandExpectedEvents) { expect_covers(20000.0, 0.9, 1, 1000, 4); }

// The held-out check's first stretch: from just above 54.5 to 57, where the large-mean levels and
// critical values take over (it measured 0.896 to 0.899).
TEST(CoverageLong, HoldsFromJustAboveTheFiniteMeanBoundaryTo57) {
  for (double mu : {54.6, 55.5, 56.3, 57.0}) expect_covers(mu, 0.9, 1, 4000, 4);
}

// Where CMaxf.txt ends (99,999.999) and the asymptotic form serves, up to the engine's largest
// lists: the form once stepped above the last column, and the top columns had 2,500 trials.
TEST(CoverageLong, HoldsWhereTheMainTableHandsOverToItsAsymptoticForm) {
  for (double cl : {0.8, 0.9}) expect_covers(100000.0, cl, 1, 1000, 4);
  expect_covers(145000.0, 0.9, 1, 500, 4);
}

}  // namespace
