// One limit from several data sets (combine.h) on the shipped tables: the concatenation against
// one engine call on the merged list built by hand, the minimum against the single-set limit for
// one data set, thread counts, the reuse of a calibration, and the checks of bad input.

#include "upperlim/combine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using upperlim::CombineMethod;
using upperlim::CombineProblem;
using upperlim::CombineResult;
using upperlim::CombineStatus;
using upperlim::DataSet;

const std::string kShipped = std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables";

const upperlim::TableSet& shipped() {
  static const auto load = upperlim::TableSet::load(kShipped);
  if (!load) ADD_FAILURE() << load.error->message();
  return *load.tables;
}

// Sorted fractions from a small linear congruential generator (fixed lists, no library RNG).
std::vector<double> fractions(int n, unsigned seed) {
  std::vector<double> v;
  unsigned s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    v.push_back(static_cast<double>((s >> 8) & 0xffffff) / 16777216.0);
  }
  std::sort(v.begin(), v.end());
  return v;
}

double single_limit(const std::vector<double>& fc, double cl = 0.9) {
  upperlim::Problem p;
  p.fc = fc;
  p.cl = cl;
  return upperlim::compute_limit(shipped(), p).limit;
}

TEST(Combine, ConcatenateOfOneDataSetIsTheEngineLimitOverMu0) {
  const std::vector<double> fc = fractions(12, 7);
  DataSet d{"a", fc, {}, 2.5, 0.0};
  CombineProblem p;
  p.datasets = std::span<const DataSet>(&d, 1);
  const CombineResult r = upperlim::combine_limit(shipped(), p);
  ASSERT_EQ(r.status, CombineStatus::ok) << r.message;
  const double engine = single_limit(fc);
  EXPECT_EQ(r.total_limit, engine);
  EXPECT_EQ(r.limit, engine / 2.5);
  ASSERT_EQ(r.datasets.size(), 1u);
  EXPECT_EQ(r.datasets[0].limit, engine / 2.5);
  EXPECT_EQ(r.datasets[0].events, 12);
}

// The merged list of two data sets with a known background in the first: events of data set 1
// at k_1 x / K, of data set 2 at (k_1 + k_2 x) / K; background fractions B_1 y / B for data set
// 1 and (B_1 + 0) / B for data set 2, which has none.
TEST(Combine, ConcatenateLaysTheDataSetsEndToEndInTheirShares) {
  const std::vector<double> a = fractions(6, 3), b = fractions(9, 11);
  const std::vector<double> ya = fractions(6, 5);
  std::vector<DataSet> ds = {{"first", a, ya, 3.0, 2.0}, {"second", b, {}, 1.0, 0.0}};
  CombineProblem p;
  p.datasets = ds;
  const CombineResult r = upperlim::combine_limit(shipped(), p);
  ASSERT_EQ(r.status, CombineStatus::ok) << r.message;
  std::vector<double> fc, fb;
  for (std::size_t i = 0; i < a.size(); ++i) {
    fc.push_back(3.0 * a[i] / 4.0);
    fb.push_back(2.0 * ya[i] / 2.0);
  }
  for (double x : b) {
    fc.push_back((3.0 + x) / 4.0);
    fb.push_back(1.0);
  }
  upperlim::Problem q;
  q.fc = fc;
  q.fb = fb;
  q.mub = 2.0;
  const upperlim::Result one = upperlim::compute_limit(shipped(), q);
  ASSERT_EQ(one.status, upperlim::Status::ok);
  EXPECT_EQ(r.total_limit, one.limit);
  EXPECT_EQ(r.limit, one.limit / 4.0);
  EXPECT_EQ(r.flags, one.flags);
  ASSERT_EQ(r.datasets.size(), 2u);
  EXPECT_EQ(r.datasets[1].limit, single_limit(b));
}

// The other methods on the strength: the count-only ones from all events with the total
// background, the maximum gap from the merged list (concatenate only), each divided by K.
TEST(Combine, ComparesTheOtherMethodsOnTheTotalCountAndTheMergedList) {
  const std::vector<double> a = fractions(6, 3), b = fractions(9, 11);
  const std::vector<double> ya = fractions(6, 5);
  std::vector<DataSet> ds = {{"first", a, ya, 3.0, 2.0}, {"second", b, {}, 1.0, 0.0}};
  CombineProblem p;
  p.datasets = ds;
  const CombineResult r = upperlim::combine_limit(shipped(), p);
  ASSERT_EQ(r.status, CombineStatus::ok) << r.message;
  std::vector<double> fc, fb;
  for (std::size_t i = 0; i < a.size(); ++i) {
    fc.push_back(3.0 * a[i] / 4.0);
    fb.push_back(2.0 * ya[i] / 2.0);
  }
  for (double x : b) {
    fc.push_back((3.0 + x) / 4.0);
    fb.push_back(1.0);
  }
  const upperlim::ComparisonLimit poisson = upperlim::poisson_limit(15, 2.0, 0.9);
  const upperlim::ComparisonLimit fcz = upperlim::feldman_cousins_limit(15, 2.0, 0.9);
  const upperlim::ComparisonLimit gap = upperlim::maximum_gap_limit(fc, fb, 2.0, 0.9);
  ASSERT_EQ(r.comparison.poisson.status, upperlim::ComparisonStatus::ok);
  EXPECT_EQ(r.comparison.poisson.limit, poisson.limit / 4.0);
  EXPECT_EQ(r.comparison.feldman_cousins.limit, fcz.limit / 4.0);
  ASSERT_EQ(r.comparison.maximum_gap.status, upperlim::ComparisonStatus::ok);
  EXPECT_EQ(r.comparison.maximum_gap.limit, gap.limit / 4.0);

  p.method = CombineMethod::minimum;
  p.trials = 1000;
  const CombineResult m = upperlim::combine_limit(shipped(), p);
  ASSERT_EQ(m.status, CombineStatus::ok) << m.message;
  EXPECT_EQ(m.comparison.poisson.limit, poisson.limit / 4.0);
  EXPECT_EQ(m.comparison.maximum_gap.status, upperlim::ComparisonStatus::not_computed);
  EXPECT_FALSE(m.comparison.maximum_gap.message.empty());

  // Only the methods asked for (a scan's pseudo-experiments ask for none); the limit the same.
  p.method = CombineMethod::concatenate;
  p.compare = upperlim::ComparisonChoice{true, false, false};
  const CombineResult some = upperlim::combine_limit(shipped(), p);
  EXPECT_EQ(some.limit, r.limit);
  EXPECT_EQ(some.comparison.poisson.limit, poisson.limit / 4.0);
  EXPECT_EQ(some.comparison.feldman_cousins.status, upperlim::ComparisonStatus::not_computed);
  EXPECT_EQ(some.comparison.maximum_gap.status, upperlim::ComparisonStatus::not_computed);
}

TEST(Combine, ConcatenateDependsOnTheOrder) {
  // Events bunched at the top of the first data set and the bottom of the second meet in the
  // middle in one order and lie apart in the other.
  const std::vector<double> a = {0.8, 0.85, 0.9, 0.95}, b = {0.05, 0.1, 0.15, 0.2};
  std::vector<DataSet> ab = {{"a", a, {}, 5.0, 0.0}, {"b", b, {}, 5.0, 0.0}};
  std::vector<DataSet> ba = {ab[1], ab[0]};
  CombineProblem p;
  p.datasets = ab;
  const double lab = upperlim::combine_limit(shipped(), p).limit;
  p.datasets = ba;
  const double lba = upperlim::combine_limit(shipped(), p).limit;
  EXPECT_GT(std::fabs(lab - lba), 0.01 * lab);
}

// With one data set T is its CMax, whose quantile the shipped tables hold (from far more trials):
// the simulated limit must lie within 3.5 of its reported standard uncertainties of the engine's
// (fixed seed; the uncertainty is the spread of 20 groups' limits over sqrt(20), a few hundredths
// of the limit at these sizes). The uncertainty is honest (two seeds per list differ by a spread
// of 0.94 to 1.00 of it over 100 lists per mean, docs/validation.md), for which 3.5 would be exceeded with probability
// 0.002 (t of 19 degrees of freedom); but the engine itself differs from the exact quantile by up
// to 1.3 such uncertainties from list to list (its tables' critical values are rounded up, raised
// along the atoms and interpolated; over 200 random lists per mean the standardised difference
// has mean -0.4 to 0 and spread 1.1 to 1.7), so 3.5 is about two standard deviations of the
// whole difference at the larger means. Lists of 0, 1, 4 and 20 events cover the
// atoms of small means and the smooth region.
constexpr double kPulls = 3.5;
TEST(Combine, MinimumOfOneDataSetReproducesTheSingleLimitWithinItsUncertainty) {
  for (int n : {0, 1, 4, 20}) {
    const std::vector<double> fc = fractions(n, 100 + static_cast<unsigned>(n));
    DataSet d{"only", fc, {}, 1.0, 0.0};
    CombineProblem p;
    p.datasets = std::span<const DataSet>(&d, 1);
    p.method = CombineMethod::minimum;
    p.threads = 4;
    const CombineResult r = upperlim::combine_limit(shipped(), p);
    ASSERT_EQ(r.status, CombineStatus::ok) << r.message;
    const double engine = single_limit(fc);
    EXPECT_GT(r.uncertainty, 0.0) << n;
    EXPECT_LT(r.uncertainty, 0.02 * engine + 0.01) << n;
    EXPECT_NEAR(r.limit, engine, kPulls * r.uncertainty) << n << " events";
    EXPECT_LE(r.limit_low, r.limit);
    EXPECT_GE(r.limit_high, r.limit);
  }
}

TEST(Combine, MinimumIsTheSameBitForBitForAnyThreadCount) {
  const std::vector<double> a = fractions(7, 21), b = fractions(3, 22);
  std::vector<DataSet> ds = {{"a", a, {}, 4.0, 0.0}, {"b", b, {}, 2.0, 0.0}};
  CombineProblem p;
  p.datasets = ds;
  p.method = CombineMethod::minimum;
  p.trials = 4000;
  p.threads = 1;
  const CombineResult one = upperlim::combine_limit(shipped(), p);
  p.threads = 3;
  const CombineResult three = upperlim::combine_limit(shipped(), p);
  ASSERT_EQ(one.status, CombineStatus::ok) << one.message;
  EXPECT_EQ(one.limit, three.limit);
  EXPECT_EQ(one.limit_low, three.limit_low);
  EXPECT_EQ(one.limit_high, three.limit_high);
  EXPECT_EQ(one.uncertainty, three.uncertainty);
  EXPECT_EQ(one.grid_points, three.grid_points);
  // Another seed draws other pseudo-experiments.
  p.seed = 2;
  EXPECT_NE(upperlim::combine_limit(shipped(), p).limit, one.limit);
}

TEST(Combine, MinimumReusesACalibrationOfTheSameShares) {
  const std::vector<double> a = fractions(5, 31), b = fractions(4, 32), c = fractions(9, 33);
  std::vector<DataSet> ds = {{"a", a, {}, 3.0, 0.0}, {"b", b, {}, 1.0, 0.0}};
  CombineProblem p;
  p.datasets = ds;
  p.method = CombineMethod::minimum;
  p.trials = 2000;
  upperlim::Calibration cal;
  CombineResult first, again, other;
  ASSERT_EQ(upperlim::combine_limit(shipped(), p, first, &cal), CombineStatus::ok);
  EXPECT_GT(first.grid_points, 0);
  // The same shares at twice the scale: no new simulation on the nodes already simulated, and
  // the limit on s halves (T depends on s K alone).
  std::vector<DataSet> doubled = {{"a", a, {}, 6.0, 0.0}, {"b", b, {}, 2.0, 0.0}};
  p.datasets = doubled;
  ASSERT_EQ(upperlim::combine_limit(shipped(), p, again, &cal), CombineStatus::ok);
  EXPECT_EQ(again.grid_points, 0);
  EXPECT_DOUBLE_EQ(again.limit, first.limit / 2.0);
  // Other events with the same shares reuse the nodes they share; the result is the one a fresh
  // calibration gives.
  std::vector<DataSet> more = {{"a", c, {}, 3.0, 0.0}, {"b", b, {}, 1.0, 0.0}};
  p.datasets = more;
  ASSERT_EQ(upperlim::combine_limit(shipped(), p, other, &cal), CombineStatus::ok);
  EXPECT_EQ(other.limit, upperlim::combine_limit(shipped(), p).limit);
}

TEST(Combine, DataSetsWithoutEventsAreValid) {
  const std::vector<double> none;
  const std::vector<double> some = fractions(3, 41);
  std::vector<DataSet> ds = {{"empty", none, {}, 1.0, 0.0}, {"some", some, {}, 1.0, 0.0}};
  for (CombineMethod m : {CombineMethod::concatenate, CombineMethod::minimum}) {
    CombineProblem p;
    p.datasets = ds;
    p.method = m;
    p.trials = 2000;
    const CombineResult r = upperlim::combine_limit(shipped(), p);
    ASSERT_EQ(r.status, CombineStatus::ok) << r.message;
    EXPECT_EQ(r.datasets[0].events, 0);
    EXPECT_NEAR(r.datasets[0].limit, std::log(10.0), 1e-12);
    EXPECT_GT(r.limit, 0.0);
  }
}

// With a known background the pseudo-experiments draw positions in the fraction of the total
// expectation and the observed CMax uses the weighted interval table, as the engine does: one
// data set with a background reproduces the engine's limit with that background within 3.5
// standard uncertainties (fixed seed, as above).
TEST(Combine, MinimumOfOneDataSetWithABackgroundReproducesTheEngine) {
  const std::vector<double> fc = fractions(8, 52), fb = fractions(8, 53);
  DataSet d{"b", fc, fb, 2.0, 5.0};
  CombineProblem p;
  p.datasets = std::span<const DataSet>(&d, 1);
  p.method = CombineMethod::minimum;
  p.threads = 4;
  const CombineResult r = upperlim::combine_limit(shipped(), p);
  ASSERT_EQ(r.status, CombineStatus::ok) << r.message;
  upperlim::Problem q;
  q.fc = fc;
  q.fb = fb;
  q.mub = 5.0;
  const double engine = upperlim::compute_limit(shipped(), q).limit / 2.0;
  EXPECT_NEAR(r.limit, engine, kPulls * r.uncertainty);
  EXPECT_EQ(r.datasets[0].limit, engine);
}

TEST(Combine, BadInputIsRejectedBeforeAnyWork) {
  const std::vector<double> good = {0.1, 0.5};
  const std::vector<double> outside = {0.1, 1.5};
  const std::vector<double> falling = {0.5, 0.1};
  const std::vector<double> nan = {0.1, std::numeric_limits<double>::quiet_NaN()};
  const std::vector<double> one = {0.2};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<DataSet> datasets;
    CombineMethod method;
    double cl;
    std::int64_t trials;
    CombineStatus status;
  };
  const auto m = CombineMethod::minimum;
  const std::vector<Case> cases = {
      {"none", {}, m, 0.9, 20000, CombineStatus::no_datasets},
      {"seventeen", std::vector<DataSet>(17, DataSet{"", good, {}, 1.0, 0.0}), m, 0.9, 20000,
       CombineStatus::too_many_datasets},
      {"mu0 zero", {{"a", good, {}, 0.0, 0.0}}, m, 0.9, 20000, CombineStatus::bad_mu0},
      {"mu0 negative", {{"a", good, {}, -1.0, 0.0}}, m, 0.9, 20000, CombineStatus::bad_mu0},
      {"mu0 infinite", {{"a", good, {}, inf, 0.0}}, m, 0.9, 20000, CombineStatus::bad_mu0},
      {"background negative", {{"a", good, good, 1.0, -1.0}}, m, 0.9, 20000,
       CombineStatus::bad_background},
      {"duplicate", {{"a", good, {}, 1.0, 0.0}, {"a", good, {}, 1.0, 0.0}}, m, 0.9, 20000,
       CombineStatus::duplicate_name},
      {"unknown method", {{"a", good, {}, 1.0, 0.0}}, static_cast<CombineMethod>(7), 0.9, 20000,
       CombineStatus::unknown_method},
      {"trials", {{"a", good, {}, 1.0, 0.0}}, m, 0.9, 999, CombineStatus::too_few_trials},
      {"cl", {{"a", good, {}, 1.0, 0.0}}, m, 0.7, 20000, CombineStatus::cl_out_of_range},
      {"outside", {{"a", outside, {}, 1.0, 0.0}}, m, 0.9, 20000, CombineStatus::bad_fractions},
      {"falling", {{"a", falling, {}, 1.0, 0.0}}, m, 0.9, 20000, CombineStatus::bad_fractions},
      {"nan", {{"a", nan, {}, 1.0, 0.0}}, m, 0.9, 20000, CombineStatus::bad_fractions},
      {"background fractions missing", {{"a", good, one, 1.0, 2.0}}, m, 0.9, 20000,
       CombineStatus::bad_fractions},
      {"background fractions falling", {{"a", good, falling, 1.0, 2.0}}, m, 0.9, 20000,
       CombineStatus::bad_fractions},
  };
  for (const Case& c : cases) {
    CombineProblem p;
    p.datasets = c.datasets;
    p.method = c.method;
    p.cl = c.cl;
    p.trials = c.trials;
    const CombineResult r = upperlim::combine_limit(shipped(), p);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.message;
    EXPECT_FALSE(r.message.empty()) << c.what;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << c.what;
    EXPECT_TRUE(r.datasets.empty()) << c.what;
  }
  // Too many events in all: two lists of 75,000 each, no engine call made.
  std::vector<double> many(75000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) / 75000.0;
  std::vector<DataSet> big = {{"a", many, {}, 1.0, 0.0}, {"b", many, {}, 1.0, 0.0}};
  CombineProblem p;
  p.datasets = big;
  EXPECT_EQ(upperlim::combine_limit(shipped(), p).status, CombineStatus::too_many_events);
}

TEST(Combine, MethodNamesReadBack) {
  CombineMethod m;
  for (CombineMethod x : {CombineMethod::concatenate, CombineMethod::minimum}) {
    ASSERT_TRUE(upperlim::parse_method(upperlim::method_name(x), m));
    EXPECT_EQ(m, x);
  }
  EXPECT_FALSE(upperlim::parse_method("maximum", m));
}

}  // namespace
