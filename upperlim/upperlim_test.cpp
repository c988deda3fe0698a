// Tests of the upper-limit engine: UpperLim, fup, the large-mean estimate and cmax_of_events.
//
// The tables are fixtures written by the tests (engine_fixture.h): every finite-mean interval
// level is kLevel and the critical value of CMax switches between kHigh (not excluded) and kLow
// (excluded) at chosen grid cells, so fup changes sign exactly at the middle of each chosen cell.
// The reference limits are those cell middles. The root finder promises a root within
// eps (1 + |root|) of the true one, eps = 1e-4 in single precision; that is the tolerance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "upperlim/engine_fixture.h"
#include "upperlim/fupcom.h"
#include "upperlim/rzero.h"
#include "tables/tables.h"
#include "tables/testing.h"
#include "upperlim/upperlim.h"

namespace {

namespace et = upperlim::testing;
namespace tt = tables::testing;

constexpr double kSentinel = 7.25;  // written where the engine must (or must not) write

double root_tolerance(double root) { return 1.01 * kEps * (1.0 + std::fabs(root)); }

// Critical values with sign changes of fup at `roots` (cell middles).
et::FixtureTables shaped(std::vector<double> roots, bool excluded_at_start = false) {
  et::FixtureTables t;
  const auto crit = et::plateau_critical_value(std::move(roots), excluded_at_start);
  t.crit = [crit](double, double mu) { return crit(mu); };
  t.asymptotic = crit(1e12);
  return t;
}

// A fresh working folder holding a fixture table set; the lookups load from it on next use.
class TableScenario {
 public:
  explicit TableScenario(const et::FixtureTables& t) {
    et::write_fixture_tables(dir_.path(), t);
    tt::reset_all();
  }

 private:
  tt::ScopedTableDir dir_;
};

struct Result {
  double limit = 0.0;
  std::int64_t iflag = -1;
  std::vector<double> fc;
  std::vector<double> fb;
};

// UpperLim on the events (fc(1..n)) with the end entries preset to a sentinel.
Result run(double cl, std::int64_t ifmin, const std::vector<double>& events, double mub = 0.0,
           const std::vector<double>& background = {}) {
  Result r;
  const auto n = static_cast<std::int64_t>(events.size());
  r.fc.assign(events.size() + 2, kSentinel);
  std::copy(events.begin(), events.end(), r.fc.begin() + 1);
  if (mub != 0.0 || !background.empty()) {
    r.fb.assign(events.size() + 2, kSentinel);
    std::copy(background.begin(), background.end(), r.fb.begin() + 1);
  }
  r.limit = UpperLim(cl, ifmin, n, r.fc, mub, r.fb, r.iflag);
  return r;
}

std::vector<double> interior(const std::vector<double>& fc) {
  return std::vector<double>(fc.begin() + 1, fc.end() - 1);
}

// The first i with the largest fc(i + m + 1) - fc(i): the optimum interval of size m.
std::pair<std::int64_t, std::int64_t> first_largest_interval(const std::vector<double>& fc,
                                                             std::int64_t m) {
  const auto n = static_cast<std::int64_t>(fc.size()) - 2;
  std::int64_t best_i = 0;
  double best = -1.0;
  for (std::int64_t i = 0; i + m <= n; ++i) {
    const double d = fc[static_cast<std::size_t>(i + m + 1)] - fc[static_cast<std::size_t>(i)];
    if (d > best) {
      best = d;
      best_i = i;
    }
  }
  return {best_i, best_i + m + 1};
}

// Smallest size whose interval table entry exceeds fmin: the maximising size when every level
// is the same (a later size replaces the maximum only if strictly greater).
std::int64_t first_size_above(const std::vector<double>& f, double fmin) {
  for (std::size_t m = 0; m < f.size(); ++m) {
    if (f[m] > fmin) return static_cast<std::int64_t>(m);
  }
  return -1;
}

std::pair<std::int64_t, std::int64_t> endpoints() {
  return {upperlimcom().endpoints[1], upperlimcom().endpoints[2]};
}

// Runs `body` in a child process with standard output sent to a file; checks that the child ends
// with exit status `status` and returns what it printed.
std::string output_of_stopping_call(const std::function<void()>& body, int status) {
  const std::string path = ::testing::TempDir() + "upperlim_stop_output.txt";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(99);
        body();
        std::_Exit(98);  // the call returned instead of stopping
      },
      ::testing::ExitedWithCode(status), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* const kSameSignMessage =
    " ***** Modified RZERO ... F(A) AND F(B) HAVE THE SAME SIGN\n";

// ---------------------------------------------------------------------------------------------
// Argument checks

// Output with every run of blanks made one blank and the blanks at the start of a line removed:
// the list-directed layout's column widths are the record layer's business.
std::string collapse_blanks(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (c == ' ') {
      if (!line_start && out.back() != ' ') out.push_back(' ');
      continue;
    }
    if (c == '\n' && !out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(c);
    line_start = c == '\n';
  }
  return out;
}

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

struct ArgumentCase {
  double cl;
  std::int64_t ifmin;
  std::int64_t n;
  const char* begins;  // the one line printed, blanks collapsed, begins and ends so
  const char* ends;
};

TEST(UpperLimArguments, StopsNormallyWithTheMessageOfTheFirstArgumentOutOfRange) {
  const char* const cl_text = " is out of the permissible confidence level range.\n";
  const char* const if_text = " is out of the permissible value selecting fmin.\n";
  const ArgumentCase cases[] = {
      {0.9, 1, 150000, "150000 , the number of events, is above 149999\n", ""},
      {0.9, 1, -1, "-1 , the number of events, is below 0\n", ""},
      {0.9, 1, -150002, "-150002 , the number of events, is below 0\n", ""},
      {0.79, 1, 3, "0.7", cl_text},
      {0.996, 1, 3, "0.99", cl_text},
      {0.9, 0, 3, "0", if_text},
      {0.9, 8, 3, "8", if_text},
      // Order of the checks: n first, then cl, then ifmin.
      {0.79, 0, 150000, "150000 , the number of events, is above 149999\n", ""},
      {0.79, 0, 3, "0.7", cl_text},
      // n = 149999 passes its check: the next check speaks.
      {0.79, 1, 149999, "0.7", cl_text},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cl " << c.cl << ", ifmin " << c.ifmin << ", n " << c.n);
    const std::string out = collapse_blanks(output_of_stopping_call(
        [&c] {
          std::vector<double> fc(static_cast<std::size_t>(std::max<std::int64_t>(c.n, 0)) + 2,
                                 0.5);
          std::vector<double> fb;
          std::int64_t iflag = 0;
          UpperLim(c.cl, c.ifmin, c.n, fc, 0.0, fb, iflag);
        },
        0));
    EXPECT_TRUE(starts_with(out, c.begins) && ends_with(out, c.ends)) << "output: [" << out << "]";
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "output: [" << out << "]";
    // The value printed is the argument's: nothing but digits and a point between the two texts.
    if (*c.ends != '\0') {
      const std::string value = out.substr(0, out.size() - std::string(c.ends).size());
      EXPECT_EQ(value.find_first_not_of("0123456789.-"), std::string::npos) << value;
      const bool about_cl = std::string(c.ends) == cl_text;
      EXPECT_NEAR(std::stod(value), about_cl ? c.cl : static_cast<double>(c.ifmin), 1e-12);
    }
  }
}

TEST(UpperLimArguments, EndsTheRunWithTheFatalStopWhenTheArraysAreTooShort) {
  // Three events need five entries; four would make the engine write fc(4) out of bounds.
  const auto short_signal = [] {
    std::vector<double> fc(4, 0.5);
    std::vector<double> fb;
    std::int64_t iflag = 0;
    UpperLim(0.9, 1, 3, fc, 0.0, fb, iflag);
  };
  const auto short_background = [] {
    std::vector<double> fc(5, 0.5);
    std::vector<double> fb(4, 0.5);
    std::int64_t iflag = 0;
    UpperLim(0.9, 1, 3, fc, 1.0, fb, iflag);
  };
  EXPECT_EXIT(short_signal(), ::testing::ExitedWithCode(2), "UpperLim");
  EXPECT_EXIT(short_background(), ::testing::ExitedWithCode(2), "UpperLim");
}

// ---------------------------------------------------------------------------------------------
// No events

TEST(UpperLimNoEvents, ReturnsLnOfOneOverOneMinusClWhateverTheBackground) {
  // No table file in the working folder: a lookup would end the run.
  tt::ScopedTableDir empty;
  tt::reset_all();
  for (double cl : {0.8, 0.9, 0.95, 0.995}) {
    for (double mub : {0.0, 3.7}) {
      SCOPED_TRACE(::testing::Message() << "cl " << cl << ", mub " << mub);
      const Result r = run(cl, 7, {}, mub);
      // -log1p(-cl) is an independent way to the same value; both are within an ulp or two.
      EXPECT_NEAR(r.limit, -std::log1p(-cl), 4 * std::numeric_limits<double>::epsilon() * r.limit);
      EXPECT_EQ(r.iflag, 0);
      EXPECT_EQ(endpoints(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
      EXPECT_EQ(r.fc, (std::vector<double>{0.0, 1.0}));
    }
  }
  // cl = 0.9: ln 10.
  const Result r = run(0.9, 1, {});
  EXPECT_NEAR(r.limit, 2.302585092994045684, 2 * std::numeric_limits<double>::epsilon() * 2.3);
}

TEST(UpperLimNoEvents, SetsTheEndsOfTheBackgroundFractionsWhenThereIsABackground) {
  tt::ScopedTableDir empty;
  tt::reset_all();
  std::vector<double> fc = {kSentinel, kSentinel}, fb = {kSentinel, kSentinel};
  std::int64_t iflag = -1;
  UpperLim(0.9, 1, 0, fc, 2.0, fb, iflag);
  EXPECT_EQ(fb, (std::vector<double>{0.0, 1.0}));
}

// ---------------------------------------------------------------------------------------------
// Root search and multiple-root scan, no background

TEST(UpperLimRootSearch, ThreeSignChangesInTheScanGiveTheThirdRootAndTheFirstExcludedRange) {
  const double r1 = et::low_cell_root(4.2), r2 = et::low_cell_root(4.6), r3 = et::low_cell_root(5.0);
  TableScenario tables(shaped({r1, r2, r3}));
  const Result r = run(0.9, 1, {0.2, 0.5, 0.7});
  EXPECT_NEAR(r.limit, r3, root_tolerance(r3));
  EXPECT_EQ(r.iflag, 256);
  EXPECT_NEAR(upperlimcom().exclude_low[1], r1, root_tolerance(r1));
  EXPECT_NEAR(upperlimcom().exclude_low[2], r2, root_tolerance(r2));
  EXPECT_EQ(r.fc.front(), 0.0);
  EXPECT_EQ(r.fc.back(), 1.0);
}

TEST(UpperLimRootSearch, ASingleSignChangeIsTheLimitAndLeavesExcludeLowAsItWas) {
  {
    TableScenario tables(shaped({et::low_cell_root(4.2), et::low_cell_root(4.6),
                                 et::low_cell_root(5.0)}));
    run(0.9, 1, {0.2, 0.5, 0.7});  // sets exclude_low
  }
  const double before1 = upperlimcom().exclude_low[1], before2 = upperlimcom().exclude_low[2];
  const double root = et::low_cell_root(4.0);
  TableScenario tables(shaped({root}));
  const Result r = run(0.9, 1, {0.2, 0.5, 0.7});
  EXPECT_NEAR(r.limit, root, root_tolerance(root));
  EXPECT_EQ(r.iflag, 0);
  EXPECT_EQ(upperlimcom().exclude_low[1], before1);
  EXPECT_EQ(upperlimcom().exclude_low[2], before2);
}

TEST(UpperLimRootSearch, TwoScanRootsBelowTheMainRootKeepTheMainRoot) {
  // One event: the bracket is [ln 10, 10]; its midpoint 6.15 lies where fup < 0, so the search
  // keeps to [6.15, 10] and finds the root at 7. The scan over [2.5, 5.5] then finds the two
  // roots of the excluded range (4.2, 4.6) and no third one.
  const double r1 = et::low_cell_root(4.2), r2 = et::low_cell_root(4.6), main = et::low_cell_root(7.0);
  TableScenario tables(shaped({r1, r2, main}));
  const Result r = run(0.9, 1, {0.4});
  EXPECT_NEAR(r.limit, main, root_tolerance(main));  // not -1: the excluded range is closed
  EXPECT_EQ(r.iflag, 256);
  EXPECT_NEAR(upperlimcom().exclude_low[1], r1, root_tolerance(r1));
  EXPECT_NEAR(upperlimcom().exclude_low[2], r2, root_tolerance(r2));
}

TEST(UpperLimRootSearch, TwoScanRootsAboveTheMainRootGiveTheSecondScanRoot) {
  // Sign changes at 5.0 (up), 5.3 (down) and 7.1 (up). The main search ends on 5.0; the scan
  // over [2.5, 5.5] sees 5.0 and 5.3 only, and the limit is the larger, 5.3: the top of the
  // excluded range that the scan found.
  const double r1 = et::low_cell_root(5.0), r2 = et::low_cell_root(5.3), r3 = et::low_cell_root(7.1);
  TableScenario tables(shaped({r1, r2, r3}));
  const std::vector<double> events = {0.2, 0.4, 0.6, 0.8};
  const Result r = run(0.9, 1, events);
  // Which root the main search ends on depends on its interpolation path; replay it so that the
  // case keeps testing what it claims.
  double main = 0.0, acc = 0.0;
  const double bot = std::log(1.0 / (1.0 - 0.9));
  const double top = 4.0 + 4.0 * std::sqrt(4.0) + 5.0;
  RZERO(bot, top, main, acc, kEps, kMaxEvaluations, fup);
  ASSERT_NEAR(main, r1, root_tolerance(r1)) << "the main search no longer ends on the first root";
  EXPECT_NEAR(r.limit, r2, root_tolerance(r2));
  EXPECT_EQ(r.iflag, 256);
  EXPECT_NEAR(upperlimcom().exclude_low[1], r1, root_tolerance(r1));
  EXPECT_NEAR(upperlimcom().exclude_low[2], r2, root_tolerance(r2));
}

TEST(UpperLimRootSearch, ALimitJustAbove2Point5IsScannedFromBelowTheSearchBracket) {
  // Sign changes at 1.7 and 2.0, below the search bracket [ln 10, ...], and the limit at 2.6.
  // The scan starts at mu - 1.5, about 1.1, and sees all three.
  const double r1 = et::low_cell_root(1.7), r2 = et::low_cell_root(2.0), main = et::low_cell_root(2.6);
  TableScenario tables(shaped({r1, r2, main}));
  const Result r = run(0.9, 1, {0.4});
  EXPECT_NEAR(r.limit, main, root_tolerance(main));
  EXPECT_EQ(r.iflag, 256);
  EXPECT_NEAR(upperlimcom().exclude_low[1], r1, root_tolerance(r1));
  EXPECT_NEAR(upperlimcom().exclude_low[2], r2, root_tolerance(r2));
}

TEST(UpperLimRootSearch, ALimitOf2Point5OrLessIsNotScanned) {
  // The same sign changes below the bracket, with the limit at 2.4: a scan would see three roots.
  {
    TableScenario tables(shaped({et::low_cell_root(4.2), et::low_cell_root(4.6),
                                 et::low_cell_root(5.0)}));
    run(0.9, 1, {0.2, 0.5, 0.7});
  }
  const double before1 = upperlimcom().exclude_low[1];
  const double main = et::low_cell_root(2.4);
  TableScenario tables(shaped({et::low_cell_root(1.7), et::low_cell_root(2.0), main}));
  const Result r = run(0.9, 1, {0.4});
  EXPECT_NEAR(r.limit, main, root_tolerance(main));
  EXPECT_EQ(r.iflag, 0);
  EXPECT_EQ(upperlimcom().exclude_low[1], before1);
}

TEST(UpperLimRootSearch, TheScanBoundRisesWithTheConfidenceLevel) {
  // Limit 12.55 (medium-mean grid) with an excluded range (3.0, 3.4) in the scan window. Six
  // events: the bracket midpoint (about 11.6 or 11.9) lies between 3.4 and 12.55, so the search
  // finds 12.55. The scan runs only below max(12, 15 cl - 1.5): 12 at cl 0.9, 12.75 at cl 0.95.
  const double r1 = et::low_cell_root(3.0), r2 = et::low_cell_root(3.4), main = et::medium_cell_root(12.5);
  TableScenario tables(shaped({r1, r2, main}));
  const std::vector<double> events = {0.1, 0.25, 0.4, 0.55, 0.7, 0.85};
  {
    const Result r = run(0.9, 1, events);
    EXPECT_NEAR(r.limit, main, root_tolerance(main));
    EXPECT_EQ(r.iflag, 0);
  }
  {
    const Result r = run(0.95, 1, events);
    EXPECT_NEAR(r.limit, main, root_tolerance(main));
    EXPECT_EQ(r.iflag, 256);
    EXPECT_NEAR(upperlimcom().exclude_low[1], r1, root_tolerance(r1));
    EXPECT_NEAR(upperlimcom().exclude_low[2], r2, root_tolerance(r2));
  }
}

TEST(UpperLimRootSearch, AFailedRootSearchGivesMinusTheBackgroundWithFlag64) {
  TableScenario tables(shaped({}));  // never excluded: fup < 0 everywhere
  for (double mub : {0.0, 1.5}) {
    SCOPED_TRACE(::testing::Message() << "mub " << mub);
    const std::vector<double> events = {0.3, 0.6};
    ::testing::internal::CaptureStdout();
    const Result r = mub == 0.0 ? run(0.9, 1, events) : run(0.9, 1, events, mub, {0.5, 0.9});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.limit, -mub);
    EXPECT_EQ(r.iflag, 64);
    EXPECT_EQ(out, kSameSignMessage);
  }
}

TEST(UpperLimRootSearch, NeitherReadsNorWritesTheBackgroundFractionsWithoutBackground) {
  const double root = et::low_cell_root(4.0);
  TableScenario tables(shaped({root}));
  std::vector<double> fc = {kSentinel, 0.2, 0.5, 0.7, kSentinel};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> fb(5, nan);  // would poison the table if read
  std::int64_t iflag = -1;
  const double limit = UpperLim(0.9, 1, 3, fc, 0.0, fb, iflag);
  EXPECT_NEAR(limit, root, root_tolerance(root));
  for (double v : fb) EXPECT_TRUE(std::isnan(v));
  // An empty array is as good.
  std::vector<double> none;
  const double again = UpperLim(0.9, 1, 3, fc, 0.0, none, iflag);
  EXPECT_EQ(again, limit);
}

TEST(UpperLimRootSearch, EndPointsBoundTheFirstLargestIntervalOfTheMaximisingSize) {
  // Every level is the same, so the maximising size is the first that takes part: the smallest
  // m with f(m) > fmin. The optimum interval is then the first interval of that size with the
  // largest signal share.
  const double root = et::medium_cell_root(20.0);
  TableScenario tables(shaped({root}));
  const std::vector<double> events = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.5, 0.7, 0.8, 0.9};
  for (std::int64_t ifmin = 1; ifmin <= 7; ++ifmin) {
    SCOPED_TRACE(::testing::Message() << "ifmin " << ifmin);
    const Result r = run(0.9, ifmin, events);
    EXPECT_NEAR(r.limit, root, root_tolerance(root));
    const auto f = et::reference_interval_table(r.fc);
    const std::int64_t m = first_size_above(f, kFmin[ifmin]);
    EXPECT_EQ(fupcom.mmax, m);
    EXPECT_EQ(endpoints(), first_largest_interval(r.fc, m));
  }
}

// ---------------------------------------------------------------------------------------------
// Background

// Ten events evenly spread in signal; in background the first five lie near 0 and the rest near
// 1, so that intervals spanning the middle hold most of the background. With fmin = 0.5 the
// first size above fmin is 5 for the signal alone, and smaller as the background share grows.
const std::vector<double> kSignalTen = interior(et::evenly_spaced_events(10));
const std::vector<double> kBackgroundTen = {0.01, 0.02, 0.03, 0.04, 0.05,
                                            0.96, 0.97, 0.98, 0.99, 0.995};

// The maximising size (all levels equal) with the background weights of trial total x.
std::int64_t weighted_first_size(const Result& r, double mub, double x, double fmin) {
  const double wb = mub / x;
  return first_size_above(et::reference_interval_table(r.fc, r.fb, 1.0 - wb, wb), fmin);
}

TEST(UpperLimBackground, ABackgroundExcludedAtTheLowerBoundGivesZeroWithFlag192) {
  const double root = et::low_cell_root(4.0);
  TableScenario tables(shaped({root}));
  run(0.9, 1, {0.2, 0.5, 0.7});
  const auto before = endpoints();
  const Result r = run(0.9, 7, kSignalTen, 5.0, kBackgroundTen);
  EXPECT_EQ(r.limit, 0.0);
  EXPECT_EQ(r.iflag, 192);
  EXPECT_EQ(endpoints(), before);
  EXPECT_EQ(r.fb.front(), 0.0);
  EXPECT_EQ(r.fb.back(), 1.0);
}

TEST(UpperLimBackground, TheLimitExcludesTheBackgroundAndTheTableWeighsItsFractions) {
  // Root 20.05 (no scan above 12): the search's final evaluation, at the root, sets the size.
  const double root = et::medium_cell_root(20.0);
  TableScenario tables(shaped({root}));
  const double mub = 2.0;
  const Result r = run(0.9, 7, kSignalTen, mub, kBackgroundTen);
  EXPECT_NEAR(r.limit, root - mub, root_tolerance(root));
  EXPECT_EQ(r.iflag, 0);
  const double x = r.limit + mub;
  const std::int64_t m = weighted_first_size(r, mub, x, 0.5);
  ASSERT_NE(m, first_size_above(et::reference_interval_table(r.fc), 0.5))
      << "the fixture no longer tells the weighted table from the signal alone";
  EXPECT_EQ(fupcom.mmax, m);
  EXPECT_EQ(endpoints(), first_largest_interval(r.fc, m));
}

TEST(UpperLimBackground, TheScanLeavesTheEndPointsOfItsLastEvaluation) {
  // Root 4.0: the scan runs over [2.5, 5.5] and finds only that root, so its last evaluation is
  // at 2.5 plus three hundred steps of 0.01.
  const double root = et::low_cell_root(4.0);
  TableScenario tables(shaped({root}));
  const double mub = 1.0;
  const Result r = run(0.9, 7, kSignalTen, mub, kBackgroundTen);
  EXPECT_NEAR(r.limit, root - mub, root_tolerance(root));
  EXPECT_EQ(r.iflag, 0);
  double last = 2.5;
  for (int k = 0; k < 300; ++k) last += 0.01;
  const std::int64_t m = weighted_first_size(r, mub, last, 0.5);
  ASSERT_NE(m, weighted_first_size(r, mub, root, 0.5))
      << "the fixture no longer tells the scan's last evaluation from the root's";
  EXPECT_EQ(fupcom.mmax, m);
  EXPECT_EQ(endpoints(), first_largest_interval(r.fc, m));
}

TEST(UpperLimBackground, AFailedSearchLeavesTheEndPointsOfItsLastEvaluation) {
  // With no sign change the root finder evaluates the two bracket ends and gives up; the last
  // evaluation is at the upper end n + 4 sqrt(n) + 5.
  TableScenario tables(shaped({}));
  const double mub = 1.0;
  ::testing::internal::CaptureStdout();
  const Result r = run(0.9, 7, kSignalTen, mub, kBackgroundTen);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kSameSignMessage);
  EXPECT_EQ(r.limit, -mub);
  EXPECT_EQ(r.iflag, 64);
  const double top = 10.0 + 4.0 * std::sqrt(10.0) + 5.0;
  const std::int64_t m = weighted_first_size(r, mub, top, 0.5);
  EXPECT_EQ(fupcom.mmax, m);
  EXPECT_EQ(endpoints(), first_largest_interval(r.fc, m));
}

// ---------------------------------------------------------------------------------------------
// Large-mean estimate

// y from a y_vs_CLf table entry t at fraction f (the table's transform).
double y_of(double t, double f) { return (t + 1.7 * std::log(f)) / (1.0 - 0.3 * std::log(f)); }
// Expected content at which m events lie |y| standard deviations low: (|y| + sqrt(y^2 + 4m))^2/4.
double content_of(double y, std::int64_t m) {
  const double s = 0.5 * (std::fabs(y) + std::sqrt(y * y + 4.0 * static_cast<double>(m)));
  return s * s;
}

struct Candidate {
  double mu;
  std::int64_t m;
};
// Smallest x_m / f(m) over the sizes that take part, with y(m) given.
Candidate smallest_candidate(const std::vector<double>& f, double fmin,
                             const std::function<double(std::int64_t m, double f)>& y) {
  Candidate best{std::numeric_limits<double>::infinity(), -1};
  for (std::size_t m = 0; m < f.size(); ++m) {
    if (!(f[m] > fmin)) continue;
    const double mu = content_of(y(static_cast<std::int64_t>(m), f[m]), static_cast<std::int64_t>(m)) / f[m];
    if (mu < best.mu) best = {mu, static_cast<std::int64_t>(m)};
  }
  return best;
}

// Critical value kHigh everywhere: a root search would fail with its message and flag 64.
et::FixtureTables never_excluded(std::function<double(int, int)> y_table) {
  et::FixtureTables t = shaped({});
  t.y_table = std::move(y_table);
  return t;
}

TEST(UpperLimLargeMean, AConvergedEstimateIsTheLimitAndSkipsTheRootSearch) {
  // t = -1 at every level and fraction: y depends on f(m) only, so the second pass repeats the
  // first and the estimate converges there.
  TableScenario tables(never_excluded([](int, int) { return -1.0; }));
  const auto fc = et::evenly_spaced_events(60);
  fupcom.n1 = -7;  // written only before a root search
  ::testing::internal::CaptureStdout();
  const Result r = run(0.9, 1, interior(fc));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto f = et::reference_interval_table(fc);
  const Candidate want = smallest_candidate(f, 0.0, [](std::int64_t, double fm) { return y_of(-1.0, fm); });
  EXPECT_NEAR(r.limit, want.mu, 1e-12 * want.mu);
  EXPECT_EQ(r.iflag, 0);
  EXPECT_EQ(fupcom.n1, -7);
  EXPECT_EQ(fupcom.mmax, want.m);
  EXPECT_EQ(endpoints(), first_largest_interval(r.fc, want.m));
}

TEST(UpperLimLargeMean, IsTriedFromFiftyFiveEventsOn) {
  TableScenario tables(never_excluded([](int, int) { return -1.0; }));
  for (int n : {54, 55}) {
    SCOPED_TRACE(::testing::Message() << "n " << n);
    fupcom.n1 = -7;
    ::testing::internal::CaptureStdout();
    const Result r = run(0.9, 1, interior(et::evenly_spaced_events(n)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (n == 54) {  // root search, which fails on these tables
      EXPECT_EQ(r.iflag, 64);
      EXPECT_EQ(fupcom.n1, 54);
      EXPECT_EQ(out, kSameSignMessage);
    } else {
      EXPECT_EQ(r.iflag, 0);
      EXPECT_EQ(fupcom.n1, -7);
      EXPECT_EQ(out, "");
      EXPECT_GE(r.limit, kMeanMax);
    }
  }
}

TEST(UpperLimLargeMean, AMappedSmallFractionChosenByTheEstimateAdds16) {
  // 150 events: only size 0 has f < 0.01. y_vs_CLf maps it onto the column f = 0.01 (status 1),
  // whose entry 5.5 gives |y| near 1; every other column holds -99, whose sizes need a far
  // larger mean. Flags: 4 for status 1 seen, 16 for status 1 chosen.
  TableScenario tables(never_excluded([](int, int k) { return k == 1 ? 5.5 : -99.0; }));
  const auto fc = et::evenly_spaced_events(150);
  const Result r = run(0.9, 1, interior(fc));
  const auto f = et::reference_interval_table(fc);
  ASSERT_LT(f[0], 0.01);
  ASSERT_GE(f[1], 0.01);
  const double want = content_of(y_of(5.5, 0.01), 0) / f[0];
  EXPECT_NEAR(r.limit, want, 1e-12 * want);
  EXPECT_EQ(r.iflag, 4 + 16);
  EXPECT_EQ(fupcom.mmax, 0);
  EXPECT_EQ(endpoints(), first_largest_interval(r.fc, 0));
}

TEST(UpperLimLargeMean, ANormalFormulaSmallFractionChosenByTheEstimateAdds32) {
  // Critical value 0.9999 above the mean boundary: the level mapped onto f = 0.01 exceeds
  // 0.9999, so y_vs_CLf uses the normal quantile (status 2) for size 0, y = -Phi^-1(c) with
  // c = 0.9999^(0.051 / (1/f - 0.946)). Every table entry is -99. Flags: 8 + 32.
  et::FixtureTables t = never_excluded([](int, int) { return -99.0; });
  const auto low = t.crit;
  t.crit = [low](double cl, double mu) { return mu > kMeanMax ? 0.9999 : low(cl, mu); };
  t.asymptotic = 0.9999;
  TableScenario tables(t);
  const auto fc = et::evenly_spaced_events(150);
  const Result r = run(0.9, 1, interior(fc));
  const auto f = et::reference_interval_table(fc);
  const double c = std::pow(0.9999, 0.051 / (1.0 / f[0] - 0.946));
  const double y = -tt::normal_quantile(c);
  const double want = content_of(y, 0) / f[0];
  // Two independent normal quantiles agree to about 1e-9 relative this far in the tail (1 - c is
  // near 3e-8 and carries only the double's absolute precision); 1e-6 leaves room.
  EXPECT_NEAR(r.limit, want, 1e-6 * want);
  EXPECT_EQ(r.iflag, 8 + 32);
  EXPECT_EQ(fupcom.mmax, 0);
}

TEST(UpperLimLargeMean, StatusesOneAndTwoBothSeenAddTwelve) {
  // 1000 events, critical value 0.999 above the mean boundary. Size 0 (f near 0.001) maps onto a
  // level above 0.9999 (status 2); size 8 (f near 0.009) maps onto about 0.9991 (status 1). With
  // -99 in every table entry the whole range gives the smallest candidate (status 0), so no 16
  // or 32 is added.
  et::FixtureTables t = never_excluded([](int, int) { return -99.0; });
  const auto low = t.crit;
  t.crit = [low](double cl, double mu) { return mu > kMeanMax ? 0.999 : low(cl, mu); };
  t.asymptotic = 0.999;
  TableScenario tables(t);
  fupcom.n1 = -7;
  const auto fc = et::evenly_spaced_events(1000);
  const Result r = run(0.9, 1, interior(fc));
  EXPECT_EQ(r.iflag, 4 + 8);
  EXPECT_EQ(fupcom.n1, -7);
  EXPECT_EQ(fupcom.mmax, 1000);
  const auto f = et::reference_interval_table(fc);
  const double want = content_of(y_of(-99.0, 1.0), 1000) / f[1000];
  EXPECT_NEAR(r.limit, want, 1e-12 * want);
}

TEST(UpperLimLargeMean, FivePassesWithoutConvergenceHandOverToTheRootSearchWithFlag1) {
  // The critical value is 0.92 below a mean of 75 and 0.96 above; y_vs_CLf gives t = -3 at
  // levels below 0.94 and t = -1 above. From 60 events the passes alternate: near 88 (t = -3)
  // and near 68 (t = -1), never converging. The root search then fails on these tables.
  et::FixtureTables t = never_excluded(
      [](int j, int) { return tt::y_vs_clf_cl(j) < 0.94 ? -3.0 : -1.0; });
  const auto low = t.crit;
  t.crit = [low](double cl, double mu) {
    return mu > kMeanMax ? (mu < 75.0 ? 0.92 : 0.96) : low(cl, mu);
  };
  t.asymptotic = 0.96;
  TableScenario tables(t);
  fupcom.n1 = -7;
  ::testing::internal::CaptureStdout();
  const Result r = run(0.9, 1, interior(et::evenly_spaced_events(60)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kSameSignMessage);
  EXPECT_EQ(r.iflag, 1 + 64);
  EXPECT_EQ(r.limit, 0.0);
  EXPECT_EQ(fupcom.n1, 60);
}

TEST(UpperLimLargeMean, AYvsCLfStatusAboveTwoIsPrintedAndHandsOverToTheRootSearch) {
  // Critical value 1 above the mean boundary: y_vs_CLf reports status 3 (level above 0.9999).
  et::FixtureTables t = never_excluded([](int, int) { return -1.0; });
  const auto low = t.crit;
  t.crit = [low](double cl, double mu) { return mu > kMeanMax ? 1.0 : low(cl, mu); };
  t.asymptotic = 1.0;
  TableScenario tables(t);
  fupcom.n1 = -7;
  ::testing::internal::CaptureStdout();
  const Result r = run(0.9, 1, interior(et::evenly_spaced_events(60)));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(collapse_blanks(out),
            "y_vs_CLf returned with status 3\n"
            "***** Modified RZERO ... F(A) AND F(B) HAVE THE SAME SIGN\n")
      << out;
  EXPECT_EQ(r.iflag, 64);
  EXPECT_EQ(fupcom.n1, 60);
}

// ---------------------------------------------------------------------------------------------
// fup and cmax_of_events

TEST(Fup, InvalidLevelArgumentsGiveExactlyZeroAndStatusFive) {
  TableScenario tables(shaped({et::low_cell_root(4.0)}));
  run(0.9, 1, {0.2, 0.5, 0.7});
  fupcom.mmax = 2;
  fupcom.istat = 0;
  // A negative trial mean: ConfLevNew reports status 2 for the first size examined.
  const double v = fup(-2.0, 1);
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(std::signbit(v));
  EXPECT_EQ(fupcom.istat, 5);
  EXPECT_EQ(fupcom.mmax, 2);
}

TEST(Fup, IsTheLevelMinusTheCriticalValueOnEachSideOfASignChange) {
  const double root = et::low_cell_root(4.0);
  TableScenario tables(shaped({root}));
  run(0.9, 1, {0.2, 0.5, 0.7});
  // Away from the switching cell the critical value is a plateau: fup = kLevel - plateau, up to
  // the rounding of the interpolation weights (a few ulps).
  const double tol = 8 * std::numeric_limits<double>::epsilon();
  EXPECT_NEAR(fup(3.0, 1), et::kLevel - et::kHigh, tol);
  EXPECT_NEAR(fup(5.0, 2), et::kLevel - et::kLow, tol);
  EXPECT_NEAR(fup(30.0, 3), et::kLevel - et::kLow, tol);
  // Above the mean boundary the level is the large-mean one.
  EXPECT_NEAR(fup(60.0, 1), et::kCinfLevel - et::kLow, tol);
}

TEST(CMaxOfEvents, UsesTheFiniteMeanLevelUpToTheMeanBoundaryAndTheLargeMeanLevelAbove) {
  TableScenario tables(shaped({}));
  const auto fc = et::evenly_spaced_events(4);
  const auto f = et::reference_interval_table(fc);
  const double fmins[1] = {0.0};
  for (double x : {1.0, 12.0, 30.0, 54.5, std::nextafter(54.5, 100.0), 80.0}) {
    SCOPED_TRACE(::testing::Message() << "x " << x);
    double cmax[1] = {-1.0};
    std::int64_t mmax[1] = {-1};
    std::int64_t istat = -1;
    ASSERT_TRUE(upperlim::cmax_of_events(upperlim::default_tables(), x, 4, f.data(), fmins, kMeanMax, cmax, mmax, istat));
    EXPECT_EQ(cmax[0], x <= 54.5 ? et::kLevel : et::kCinfLevel);
    EXPECT_EQ(mmax[0], 0);  // equal levels keep the smallest size
    EXPECT_EQ(istat, x <= 54.5 ? 1 : 0);  // fewer than two levels listed; inside the Cinf table
  }
}

// A large-mean level that grows with the transformed excess: table(k, c) = 0.001 k over
// [-20, 20] in steps of 0.1.
class RisingLargeMeanLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::write_ymintable(dir_.path(), -20.0, 20.0, 100, 400, [](int k, int) { return 0.001 * k; });
    tt::reset_all();
  }
  tt::ScopedTableDir dir_;
};

TEST_F(RisingLargeMeanLevel, CMaxStopsAfterTheFirstSizeCoveringTheWholeRange) {
  // Events at 0 and 0.5: f(1) = 1 already, so size 2 is not examined although its level (whole
  // range, one more event) would be higher. With the first event just above 0, f(1) < 1 and
  // size 2 is examined and wins. Size 0 (f = 0.5) is kept out by fmin = 0.6.
  const double fmins[1] = {0.6};
  const double x = 100.0;
  for (double first : {0.0, 1e-9}) {
    SCOPED_TRACE(::testing::Message() << "first event " << first);
    const std::vector<double> fc = {0.0, first, 0.5, 1.0};
    const auto f = et::reference_interval_table(fc);
    double cmax[1];
    std::int64_t mmax[1] = {-1};
    std::int64_t istat = -1;
    ASSERT_TRUE(upperlim::cmax_of_events(upperlim::default_tables(), x, 2, f.data(), fmins, kMeanMax, cmax, mmax, istat));
    // Reference: the level of each examined size straight from Cinf.
    std::int64_t st = 0;
    const auto level = [&](std::int64_t m) {
      const double xm = x * f[static_cast<std::size_t>(m)];
      return Cinf((static_cast<double>(m) - xm) / std::sqrt(xm), f[static_cast<std::size_t>(m)], st);
    };
    ASSERT_GT(level(2), level(1));
    if (first == 0.0) {
      EXPECT_EQ(mmax[0], 1);
      EXPECT_EQ(cmax[0], level(1));
    } else {
      EXPECT_EQ(mmax[0], 2);
      EXPECT_EQ(cmax[0], level(2));
    }
  }
}

TEST_F(RisingLargeMeanLevel, CMaxForSeveralMinimumFractionsEqualsOnePassForEach) {
  std::vector<double> fc = {0.0, 0.02, 0.03, 0.2, 0.21, 0.22, 0.5, 0.6, 0.61, 0.9, 0.95, 1.0};
  const std::int64_t n = 10;
  const auto f = et::reference_interval_table(fc);
  const std::vector<double> fmins(kFmin + 1, kFmin + 8);
  for (double x : {60.0, 150.0, 400.0}) {
    SCOPED_TRACE(::testing::Message() << "x " << x);
    std::vector<double> cmax(7, -1.0);
    std::vector<std::int64_t> mmax(7, -1);
    std::int64_t istat = -1;
    ASSERT_TRUE(upperlim::cmax_of_events(upperlim::default_tables(), x, n, f.data(), fmins, kMeanMax, cmax, mmax, istat));
    for (std::size_t j = 0; j < 7; ++j) {
      // One pass alone.
      double c1[1];
      std::int64_t m1[1] = {-1};
      std::int64_t s1 = -1;
      ASSERT_TRUE(upperlim::cmax_of_events(upperlim::default_tables(), x, n, f.data(), std::span<const double>(&fmins[j], 1), kMeanMax,
                               c1, m1, s1));
      EXPECT_EQ(cmax[j], c1[0]) << "fmin " << fmins[j];
      EXPECT_EQ(mmax[j], m1[0]) << "fmin " << fmins[j];
      // And the definition: the largest level over the sizes above fmin, up to the first f = 1.
      double best = 0.0;
      std::int64_t best_m = -1;
      for (std::int64_t m = 0; m <= n; ++m) {
        const double fm = f[static_cast<std::size_t>(m)];
        if (!(fm > fmins[j])) continue;
        std::int64_t st = 0;
        const double xm = x * fm;
        const double c = Cinf((static_cast<double>(m) - xm) / std::sqrt(xm), fm, st);
        if (c > best) {
          best = c;
          best_m = m;
        }
        if (fm >= 1.0) break;
      }
      EXPECT_EQ(cmax[j], best) << "fmin " << fmins[j];
      EXPECT_EQ(mmax[j], best_m) << "fmin " << fmins[j];
    }
  }
}

}  // namespace
