// The last crossing into exclusion on the shipped tables: the examples where the first root is
// not the limit, checked against fup's sign on a fine grid computed here, apart from the scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "upperlim/engine.h"
#include "upperlim/fupcom.h"
#include "upperlim/test_lists.h"
#include "upperlim/last_crossing.h"

namespace {

using upperlim::Flag;
using upperlim::Problem;
using upperlim::Result;
using upperlim::RootChoice;

const std::string kRoot = UPPERLIM_SOURCE_ROOT;

struct Events {
  std::vector<double> fc, fb;
};

// An events file of the tool's form: a signal fraction per line, optionally a background one.
Events read_events(const std::string& name) {
  std::ifstream in(kRoot + "/upperlim/testdata/" + name);
  EXPECT_TRUE(in) << name;
  Events e;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    double s = 0.0, b = 0.0;
    fields >> s;
    e.fc.push_back(s);
    if (fields >> b) e.fb.push_back(b);
  }
  return e;
}

Result limit_of(const Events& e, double mub, RootChoice roots, double* lowest = nullptr) {
  Problem p;
  p.fc = e.fc;
  if (mub != 0.0) p.fb = e.fb;
  p.mub = mub;
  p.settings.root_choice = roots;
  upperlim::Workspace ws;
  Result r;
  upperlim::compute_limit(*upperlim::testing::shipped_tables(), p, ws, r);
  if (lowest != nullptr) *lowest = ws.state().com.test.lowest_x;
  return r;
}

// fup on a grid of step h over the search bracket [max(mub, ln 10), n + 4 sqrt(n) + 5] (cl 0.9,
// fmin index 1), evaluated directly on a state of its own.
struct Grid {
  std::vector<double> x, v;  // total means and fup there
};

Grid fine_grid(const Events& e, double mub, double h) {
  const auto n = static_cast<std::int64_t>(e.fc.size());
  upperlim::detail::EngineState st;
  st.reserve(n);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2, 0.0), fb(fc.size(), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    fc[static_cast<std::size_t>(i) + 1] = e.fc[static_cast<std::size_t>(i)];
    if (mub != 0.0) fb[static_cast<std::size_t>(i) + 1] = e.fb[static_cast<std::size_t>(i)];
  }
  fc.back() = fb.back() = 1.0;
  upperlim::detail::prepare_problem(st, {n, fc.data(), fb.data(), mub, 0.9, 1, upperlim::Settings{}},
                                    upperlim::detail::Preparation::fup);
  upperlim::detail::FupCom& com = st.com;
  const double dn = static_cast<double>(n);
  const double bot = std::max(mub, std::log(10.0)), top = dn + 4.0 * std::sqrt(dn) + 5.0;
  Grid g;
  for (std::int64_t k = 0;; ++k) {
    const double x = bot + static_cast<double>(k) * h;
    if (x > top) break;
    g.x.push_back(x);
    g.v.push_back(upperlim::detail::interval_confidence(*upperlim::testing::shipped_tables(), com, x));
  }
  return g;
}

// The result must be the largest grid mean with fup <= 0 (to one grid step and the root
// accuracy), and every grid point below the limit must lie in a listed excluded range exactly
// when fup > 0 there (points within the accuracy of a range end are not judged).
void expect_last_crossing_on_grid(const Result& r, const Grid& g, double mub, double h) {
  ASSERT_FALSE(g.x.empty());
  double last_allowed = -1.0;
  for (std::size_t k = 0; k < g.x.size(); ++k)
    if (!(g.v[k] > 0.0)) last_allowed = g.x[k];
  ASSERT_GE(last_allowed, 0.0) << "no mean of the bracket is allowed";
  const double limit_total = r.limit + mub;
  const double tol = 2e-4 * (1.0 + limit_total);
  EXPECT_GE(limit_total, last_allowed - tol);
  EXPECT_LE(limit_total, last_allowed + h + tol);
  for (std::size_t k = 0; k < g.x.size() && g.x[k] < limit_total - tol; ++k) {
    const double s = g.x[k] - mub;
    bool inside = false, near_end = std::fabs(s - r.limit) < tol;
    for (const upperlim::ExcludedRange& e : r.excluded) {
      inside = inside || (s > e.low && s < e.high);
      near_end = near_end || std::fabs(s - e.low) < tol || std::fabs(s - e.high) < tol;
    }
    if (near_end) continue;
    EXPECT_EQ(inside, g.v[k] > 0.0) << "signal mean " << s << ": fup " << g.v[k];
  }
}

TEST(LastCrossing, SixEventsFindTheSecondStretchOfAllowedMeans) {
  // fup > 0 on about 7.47 .. 7.62, < 0 on 7.64 .. 7.70, > 0 from 7.71: the specified rule stops
  // at the first root, 7.462; the limit is the end of the second stretch. (The excluded stretch
  // ends at 7.6229 with the levels as specified, 7.6190 with the deficit levels.)
  const Events e{{0.100824, 0.103353, 0.104523, 0.109762, 0.550911, 0.705276}, {}};
  const Result specified = limit_of(e, 0.0, RootChoice::Specified);
  EXPECT_NEAR(specified.limit, 7.462, 1e-3);
  EXPECT_FALSE(upperlim::has_flag(specified.flags, Flag::LaterCrossing));

  const Result last = limit_of(e, 0.0, RootChoice::LastCrossing);
  ASSERT_EQ(last.status, upperlim::Status::ok);
  EXPECT_GT(last.limit, 7.68);
  EXPECT_LT(last.limit, 7.72);
  EXPECT_TRUE(upperlim::has_flag(last.flags, Flag::LaterCrossing));
  EXPECT_FALSE(upperlim::has_flag(last.flags, Flag::MultipleRoots));
  ASSERT_EQ(last.excluded.size(), 1u);
  EXPECT_NEAR(last.excluded[0].low, specified.limit, 2e-3);
  EXPECT_LT(last.excluded[0].high, 7.64);
  EXPECT_GT(last.excluded[0].high, 7.615);
  const double h = 0.001;
  expect_last_crossing_on_grid(last, fine_grid(e, 0.0, h), 0.0, h);
  // The optimum interval belongs to the limit: the specified one's size was found at 7.462.
  EXPECT_TRUE(last.optimum.valid);
  // The general interface's default is the last crossing.
  EXPECT_EQ(Problem{}.settings.root_choice, RootChoice::LastCrossing);
}

TEST(LastCrossing, FiftyOneEventsFindTheStretchOpenedAboveTheMeanBoundary) {
  // Above 54.5 the levels and critical values come from other tables and fup falls below 0; the
  // first root (about 50.1) is then far below the limit.
  const Events e = read_events("boundary_51_events.txt");
  ASSERT_EQ(e.fc.size(), 51u);
  const double h = 0.005;
  const Grid g = fine_grid(e, 0.0, h);
  // The fixture shows the fault on these tables: allowed means above 54.5 below the top.
  bool allowed_above_boundary = false;
  for (std::size_t k = 0; k < g.x.size(); ++k)
    allowed_above_boundary = allowed_above_boundary || (g.x[k] > 55.0 && !(g.v[k] > 0.0));
  ASSERT_TRUE(allowed_above_boundary) << "the fixture no longer opens a second stretch above 54.5";

  const Result specified = limit_of(e, 0.0, RootChoice::Specified);
  EXPECT_LT(specified.limit, kMeanMax);
  const Result last = limit_of(e, 0.0, RootChoice::LastCrossing);
  EXPECT_GT(last.limit, 55.0);
  EXPECT_TRUE(upperlim::has_flag(last.flags, Flag::LaterCrossing));
  ASSERT_FALSE(last.excluded.empty());
  EXPECT_NEAR(last.excluded.front().low, specified.limit, 2e-4 * (1.0 + specified.limit) * 3.0);
  expect_last_crossing_on_grid(last, g, 0.0, h);
}

TEST(LastCrossing, AKnownBackgroundNeverGivesANegativeLimitNorAnEvaluationBelowIt) {
  // Background 5 falling as e^(-5x), signal 10: the specified scan starts at 1.0, below the
  // background, where the signal weight 1 - mub/x is negative, and takes a root there.
  const Events e = read_events("background_5_events.txt");
  ASSERT_EQ(e.fc.size(), e.fb.size());
  const double mub = 5.0;
  double lowest = 0.0;
  const Result specified = limit_of(e, mub, RootChoice::Specified, &lowest);
  EXPECT_LT(specified.limit, 0.0) << "the fixture shows the fault of the specified rule";
  EXPECT_LT(lowest, mub);

  const Result last = limit_of(e, mub, RootChoice::LastCrossing, &lowest);
  ASSERT_EQ(last.status, upperlim::Status::ok);
  EXPECT_GE(last.limit, 0.0);
  EXPECT_GE(lowest, mub);
  for (const upperlim::ExcludedRange& r : last.excluded) EXPECT_GE(r.low, 0.0);
  const double h = 0.002;
  expect_last_crossing_on_grid(last, fine_grid(e, mub, h), mub, h);
}

TEST(LastCrossing, KeepsTheNoEventLimitWhateverTheBackgroundAndALowerOneForOneEvent) {
  // No events: ln(1/(1 - cl)) whatever the background, as specified. One event with a
  // background can then give less (0.550 for one event at 0.05 with b = 2): kept, not a fault.
  for (const double mub : {0.0, 2.0, 50.0}) {
    for (const RootChoice roots : {RootChoice::Specified, RootChoice::LastCrossing}) {
      const Result r = limit_of(Events{}, mub, roots);
      EXPECT_EQ(r.limit, std::log(1.0 / (1.0 - 0.9))) << "background " << mub;
      EXPECT_EQ(r.flags, 0);
    }
  }
  const Result one = limit_of(Events{{0.05}, {0.05}}, 2.0, RootChoice::LastCrossing);
  EXPECT_NEAR(one.limit, 0.550, 1e-3);
  EXPECT_GE(one.limit, 0.0);
}

TEST(LastCrossing, AgreesWithTheSpecifiedRuleWhereFupCrossesOnce) {
  // Three spread events: one crossing, no scan roots; both rules then give the same crossing to
  // the root accuracy and no excluded range.
  const Events e{{0.2, 0.5, 0.9}, {}};
  const Result specified = limit_of(e, 0.0, RootChoice::Specified);
  const Result last = limit_of(e, 0.0, RootChoice::LastCrossing);
  EXPECT_NEAR(last.limit, specified.limit, 2e-4 * (1.0 + specified.limit));
  EXPECT_TRUE(last.excluded.empty());
  EXPECT_EQ(last.flags, 0);
  EXPECT_EQ(last.optimum.low_index, specified.optimum.low_index);
  EXPECT_EQ(last.optimum.high_index, specified.optimum.high_index);
}

}  // namespace

namespace {

// Curves made for the scan: rising through 0 at `cross`, then at `step` (a little above) a fall
// by `drop` below 0, after which they rise at the same rate through 0 again.
struct StepCurve {
  double cross, step, drop, rate;
  double operator()(double x) const { return rate * (x - cross) - (x > step ? drop : 0.0); }
  double last() const { return cross + drop / rate; }  // the last crossing into exclusion
};

}  // namespace

// The fault of a critical value with a step where its main table ends (about 1e5): a list
// crossing into exclusion just below it is allowed again from the step on, over a stretch
// narrower than the scan's smallest step there (1e-4 x = 10). The scan evaluates both sides of
// the table's end, so it finds the later crossing. The curves: the step 1.2 above the crossing
// (as in the reproducer: limit 99998.78, the step at 100000), stretches of 3 to 18 after it.
TEST(LastCrossing, IsNotFooledByAStepJustAboveACrossingWhereTheCriticalValuesTableEnds) {
  const auto t = upperlim::testing::shipped_tables();
  ASSERT_TRUE(t);
  const double end = t->cmax().mus[t->cmax().nmus - 1];  // 99999.999 in the shipped CMaxf.txt
  ASSERT_GT(end, 54.5);
  const double breaks[] = {12.0, 54.5, end};
  for (const double stretch : {3.0, 6.5, 18.0}) {
    const StepCurve f{end - 1.22, end, 2e-5 * (1.22 + stretch), 2e-5};
    std::vector<upperlim::ExcludedRange> excluded;
    const auto scan = upperlim::detail::last_crossing_of(f, 5e4, 1.2e5, f(5e4),
                                                         upperlim::detail::ScanSteps{}, breaks,
                                                         excluded);
    ASSERT_TRUE(scan.found);
    EXPECT_NEAR(scan.limit, f.last(), 1e-4 * f.last()) << stretch;
    ASSERT_EQ(excluded.size(), 1u) << stretch;
    EXPECT_NEAR(excluded[0].low, f.cross, 1e-4 * f.cross);
    EXPECT_NEAR(excluded[0].high, end, 1e-4 * end);
  }
}

// The same kind of step anywhere else, 2e-5 x above the crossing: where the allowed stretch after
// it is at least the scan's smallest step (1e-4 x) wide, the scan lands in it and finds the later
// crossing; at small means (x 3 to 50) and large ones.
TEST(LastCrossing, FindsAStretchOpenedByASmallStepJustAboveACrossing) {
  const double breaks[] = {12.0, 54.5};
  for (const double x : {3.3, 8.0, 20.0, 47.0, 300.0, 5000.0}) {
    const double rate = 0.02 / std::sqrt(x);
    const StepCurve f{x, x * (1.0 + 2e-5), rate * x * (2e-5 + 2.5e-4), rate};
    std::vector<upperlim::ExcludedRange> excluded;
    const double bot = 0.5 * x, top = 2.0 * x + 10.0;
    const auto scan = upperlim::detail::last_crossing_of(f, bot, top, f(bot),
                                                         upperlim::detail::ScanSteps{}, breaks,
                                                         excluded);
    ASSERT_TRUE(scan.found) << x;
    EXPECT_NEAR(scan.limit, f.last(), 1e-4 * f.last()) << x;
    // The excluded stretch below (2e-5 x wide) is narrower than the smallest step: listed when
    // seen, and then where it lies.
    ASSERT_LE(excluded.size(), 1u) << x;
    for (const auto& e : excluded) {
      EXPECT_NEAR(e.low, f.cross, 1e-4 * f.cross) << x;
      EXPECT_NEAR(e.high, f.step, 1e-4 * f.step) << x;
    }
  }
}

// The lean tries (ScanSteps::lean_tries: no stretch tried from a point not excluded with |fup|
// below 1e-3, no halved retry after a try that missed by more than half its bounds' widths)
// change only where the scan evaluates, never what it may skip: on random lists of 1 to 45
// events (a third with events at fraction exactly 0 or 1, a third with events within 1e-3 of
// them), both level forms, cl 0.9 and 0.95 and fmin indices 1, 2, 4, every limit and every
// excluded range's end agrees with the scan without them within the root finder's accuracy (each
// within kEps (1 + x) of the crossing: 2 kEps (1 + x) apart at most), with the same number of
// ranges, the same road and flags.
TEST(LastCrossing, LeanTriesFindTheSameCrossingsWithinTheRootAccuracy) {
  upperlim::TableOptions specified_levels;
  specified_levels.deficit_levels = false;
  const auto specified = upperlim::TableSet::load(kRoot + "/data/tables", specified_levels);
  ASSERT_TRUE(specified.tables) << specified.error->message();
  const upperlim::TableSet* sets[2] = {upperlim::testing::shipped_tables().get(), specified.tables.get()};
  std::mt19937_64 rng(20270107);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double tol = 2.0 * kEps;
  int differing = 0;
  for (int form = 0; form < 2; ++form) {
    upperlim::Workspace lean, plain;
    plain.state().com.test.lean_tries = false;
    for (int t = 0; t < 150; ++t) {
      const std::int64_t n = 1 + (t * 7) % 45;
      std::vector<double> fs(static_cast<std::size_t>(n));
      for (double& v : fs) {
        v = u(rng);
        if (t % 3 == 1 && u(rng) < 1.0 / 3.0) v = u(rng) < 0.5 ? 0.0 : 1.0;
        if (t % 3 == 2 && u(rng) < 1.0 / 3.0) v = u(rng) < 0.5 ? 1e-3 * v : 1.0 - 1e-3 * v;
      }
      std::sort(fs.begin(), fs.end());
      upperlim::Problem p;
      p.fc = fs;
      p.cl = t % 4 == 3 ? 0.95 : 0.9;
      p.fmin_index = t % 5 == 1 ? 2 : t % 5 == 3 ? 4 : 1;
      upperlim::Result a, b;
      ASSERT_EQ(upperlim::compute_limit(*sets[form], p, lean, a), upperlim::Status::ok);
      ASSERT_EQ(upperlim::compute_limit(*sets[form], p, plain, b), upperlim::Status::ok);
      const std::string at = "form " + std::to_string(form) + " list " + std::to_string(t);
      EXPECT_EQ(a.road, b.road) << at;
      EXPECT_EQ(a.flags, b.flags) << at;
      EXPECT_NEAR(a.limit, b.limit, tol * (1.0 + b.limit)) << at;
      ASSERT_EQ(a.excluded.size(), b.excluded.size()) << at;
      for (std::size_t k = 0; k < a.excluded.size(); ++k) {
        EXPECT_NEAR(a.excluded[k].low, b.excluded[k].low, tol * (1.0 + b.excluded[k].low)) << at;
        EXPECT_NEAR(a.excluded[k].high, b.excluded[k].high, tol * (1.0 + b.excluded[k].high)) << at;
      }
      if (a.limit != b.limit) ++differing;
    }
  }
  // (The switch moves the scan's points on some lists; if no limit moved it would test nothing.)
  EXPECT_GT(differing, 0);
}
