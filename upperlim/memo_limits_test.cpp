// The workspace's lookup memo changes no result: every limit, flag word, optimum interval and
// excluded range of a large random set of problems is the same, bit for bit, with the memo in use
// (one workspace over all problems, as a batch runs) and with it switched off. The same for the
// multiple-root scan's sign passes, switched on and off, including the state the search leaves
// (the maximising size and the status of the last evaluation).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "upperlim/engine.h"
#include "upperlim/fupcom.h"

namespace {

using upperlim::Problem;
using upperlim::Result;
using upperlim::Status;

struct Case {
  std::vector<double> fc, fb;
  double cl = 0.9;
  std::int64_t ifmin = 1;
  double mub = 0.0;
};

// Mostly the batch's kind (cl 0.9, fmin index 1, no background, 0 .. 11 events), so that the scan
// grid recurs and the memo serves most lookups; every fifth problem has another confidence level,
// minimum fraction, background or up to 60 events.
std::vector<Case> make_cases(int count, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Case> cases(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    Case& c = cases[static_cast<std::size_t>(k)];
    int n = static_cast<int>(u(gen) * 12);
    if (k % 5 == 4) {
      const int kind = static_cast<int>(u(gen) * 4);
      if (kind == 0) c.cl = 0.8 + 0.195 * u(gen);
      if (kind == 1) c.ifmin = 1 + static_cast<std::int64_t>(u(gen) * 7);
      if (kind == 2) c.mub = 0.2 + 3.0 * u(gen);
      if (kind == 3) n = static_cast<int>(u(gen) * 61);
    }
    c.fc.resize(static_cast<std::size_t>(n));
    for (auto& x : c.fc) x = u(gen);
    std::sort(c.fc.begin(), c.fc.end());
    if (c.mub != 0.0) {
      c.fb = c.fc;
      for (auto& x : c.fb) x = std::sqrt(x);  // increasing too
    }
  }
  return cases;
}

Problem problem_of(const Case& c) {
  Problem p;
  p.fc = c.fc;
  p.fb = c.fb;
  p.cl = c.cl;
  p.fmin_index = c.ifmin;
  p.mub = c.mub;
  return p;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(LookupMemo, ChangesNoLimitOfALargeRandomSet) {
  const auto load = upperlim::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables");
  ASSERT_TRUE(load) << load.error->message();
  const auto& tables = *load.tables;
  const auto cases = make_cases(4000, 18);
  upperlim::Workspace memo_ws, direct_ws;
  direct_ws.state().com.cache.memo.set_enabled(false);
  Result a, b;
  int differing = 0, scanned = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Problem p = problem_of(cases[k]);
    ASSERT_EQ(upperlim::compute_limit(tables, p, memo_ws, a), Status::ok) << a.message;
    ASSERT_EQ(upperlim::compute_limit(tables, p, direct_ws, b), Status::ok) << b.message;
    const bool same = bits(a.limit) == bits(b.limit) && a.flags == b.flags && a.road == b.road &&
                      a.optimum.valid == b.optimum.valid &&
                      a.optimum.low_index == b.optimum.low_index &&
                      a.optimum.high_index == b.optimum.high_index &&
                      a.excluded.size() == b.excluded.size() && a.messages == b.messages;
    bool same_ranges = same;
    for (std::size_t r = 0; same_ranges && r < a.excluded.size(); ++r) {
      same_ranges = bits(a.excluded[r].low) == bits(b.excluded[r].low) &&
                    bits(a.excluded[r].high) == bits(b.excluded[r].high);
    }
    if (!same_ranges && ++differing <= 5) {
      ADD_FAILURE() << "case " << k << ": " << a.limit << " (memo) against " << b.limit;
    }
    scanned += a.limit > 2.5 && a.limit < 12.0;  // the multiple-root scan ran
  }
  EXPECT_EQ(differing, 0);
  // The memo did serve: the scan grid of the problems is in it, and nothing in the other one.
  EXPECT_GT(memo_ws.state().com.cache.memo.means(), 300);
  EXPECT_EQ(direct_ws.state().com.cache.memo.means(), 0);
  EXPECT_GT(scanned, 2000) << scanned;
}

// Problems for the sign passes: the batch's kind and the kinds where a skipped size or the
// sign pass's bounds could matter: tied fractions (sizes of zero share), fractions at or beyond
// the ends (shares above 1, contents above the level lists' end), other confidence levels and
// minimum fractions (sizes that take no part), 12 to 24 events (sizes beyond the memo's), and a
// background (full evaluations throughout).
std::vector<Case> make_scan_cases(int count, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Case> cases(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    Case& c = cases[static_cast<std::size_t>(k)];
    int n = 1 + static_cast<int>(u(gen) * 11);
    const int kind = k % 8;
    if (kind == 5) n = 12 + static_cast<int>(u(gen) * 13);
    c.fc.resize(static_cast<std::size_t>(n));
    for (auto& x : c.fc) x = u(gen);
    if (kind == 1) {  // ties
      for (std::size_t i = 1; i < c.fc.size(); i += 2) c.fc[i] = c.fc[i - 1];
    } else if (kind == 2) {  // at the ends and just beyond
      c.fc.front() = u(gen) < 0.5 ? 0.0 : -1e-3 * u(gen);
      c.fc.back() = u(gen) < 0.5 ? 1.0 : 1.0 + 0.02 * u(gen);
    } else if (kind == 3) {
      c.cl = 0.8 + 0.195 * u(gen);
    } else if (kind == 4) {
      c.ifmin = 1 + static_cast<std::int64_t>(u(gen) * 7);
    } else if (kind == 6) {  // clustered: narrow intervals with many events
      const double at = u(gen), w = 0.05 * u(gen);
      for (auto& x : c.fc) x = at + w * (x - 0.5);
    } else if (kind == 7 && k % 16 == 15) {
      c.mub = 0.2 + 3.0 * u(gen);
    }
    std::sort(c.fc.begin(), c.fc.end());
    if (c.mub != 0.0) {
      c.fb = c.fc;
      for (auto& x : c.fb) x = std::sqrt(std::fabs(x));
    }
  }
  return cases;
}

bool same_result(const Result& a, const Result& b) {
  bool same = bits(a.limit) == bits(b.limit) && a.flags == b.flags && a.road == b.road &&
              a.status == b.status && a.optimum.valid == b.optimum.valid &&
              a.optimum.low_index == b.optimum.low_index &&
              a.optimum.high_index == b.optimum.high_index &&
              bits(a.optimum.low_fraction) == bits(b.optimum.low_fraction) &&
              bits(a.optimum.high_fraction) == bits(b.optimum.high_fraction) &&
              a.excluded.size() == b.excluded.size() && a.messages == b.messages;
  for (std::size_t r = 0; same && r < a.excluded.size(); ++r) {
    same = bits(a.excluded[r].low) == bits(b.excluded[r].low) &&
           bits(a.excluded[r].high) == bits(b.excluded[r].high);
  }
  return same;
}

TEST(ScanSignPasses, ChangeNoLimitNorTheStateLeftOfALargeRandomSet) {
  const auto load = upperlim::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables");
  ASSERT_TRUE(load) << load.error->message();
  const auto& tables = *load.tables;
  const auto cases = make_scan_cases(4000, 1812);
  upperlim::Workspace sign_ws, full_ws;
  full_ws.state().com.test.sign_passes = false;
  upperlim::detail::FupCom& a_com = sign_ws.state().com;
  upperlim::detail::FupCom& b_com = full_ws.state().com;
  Result a, b;
  int differing = 0, scanned = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Problem p = problem_of(cases[k]);
    p.settings.root_choice = upperlim::RootChoice::Specified;
    upperlim::compute_limit(tables, p, sign_ws, a);
    upperlim::compute_limit(tables, p, full_ws, b);
    const bool same = same_result(a, b) && a_com.mmax == b_com.mmax &&
                      a_com.istat == b_com.istat && bits(a_com.test.lowest_x) == bits(b_com.test.lowest_x) &&
                      !a_com.cache.mmax_pending;
    if (!same && ++differing <= 5) {
      ADD_FAILURE() << "case " << k << ": limit " << a.limit << " against " << b.limit
                    << ", flags " << a.flags << " / " << b.flags << ", mmax " << a_com.mmax
                    << " / " << b_com.mmax << ", istat " << a_com.istat << " / " << b_com.istat;
    }
    scanned += a.status == Status::ok && a.road == upperlim::Road::root_search &&
               a.limit + p.mub > 2.5 && a.limit + p.mub < 12.0;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(scanned, 1500) << scanned;
}

// Everything that serves the batch's scan from kept work (the lookup memo, the sign passes with
// the content table and the grid's steps and blocks, the evaluations kept within one search)
// against none of it: the same limits, flags, optimum intervals, excluded ranges and the same
// state left (maximising size, status). Three passes over the cases with one workspace, so that
// later passes meet memoised grids filled by earlier problems (the batch's situation).
TEST(ScanSignPasses, KeptWorkChangesNoLimitNorStateOverRepeatedProblems) {
  const auto load = upperlim::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables");
  ASSERT_TRUE(load) << load.error->message();
  const auto& tables = *load.tables;
  const auto cases = make_scan_cases(1500, 2027);
  upperlim::Workspace kept_ws, plain_ws;
  upperlim::detail::FupCom& a_com = kept_ws.state().com;
  upperlim::detail::FupCom& b_com = plain_ws.state().com;
  b_com.test.sign_passes = false;
  b_com.test.recent_allowed = false;
  b_com.cache.memo.set_enabled(false);
  Result a, b;
  int differing = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Problem p = problem_of(cases[k]);
      p.settings.root_choice = upperlim::RootChoice::Specified;
      upperlim::compute_limit(tables, p, kept_ws, a);
      upperlim::compute_limit(tables, p, plain_ws, b);
      const bool same = same_result(a, b) && a_com.mmax == b_com.mmax &&
                        a_com.istat == b_com.istat && !a_com.cache.mmax_pending;
      if (!same && ++differing <= 5) {
        ADD_FAILURE() << "pass " << pass << " case " << k << ": limit " << a.limit << " against "
                      << b.limit << ", mmax " << a_com.mmax << " / " << b_com.mmax << ", istat "
                      << a_com.istat << " / " << b_com.istat;
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

// Each filled grid step's shares say what its memo's content thresholds say, for every share in
// [1e-200, 1]: checked at the shares themselves and their neighbours (where an off-by-one share
// would show) and at random shares, for the grid the batch-like problems leave.
TEST(ScanSignPasses, GridSharesDecideAsTheContentThresholds) {
  const auto load = upperlim::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables");
  ASSERT_TRUE(load) << load.error->message();
  const auto& tables = *load.tables;
  const auto cases = make_cases(800, 99);
  upperlim::Workspace ws;
  Result r;
  for (int pass = 0; pass < 3; ++pass) {
    for (const Case& c : cases) {
      if (c.cl != 0.9 || c.ifmin != 1 || c.mub != 0.0) continue;  // the batch's settings
      Problem p = problem_of(c);
      p.settings.root_choice = upperlim::RootChoice::Specified;
      upperlim::compute_limit(tables, p, ws, r);
    }
  }
  const upperlim::detail::FupCom& com = ws.state().com;
  ASSERT_TRUE(com.cache.grid.steps);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int checked = 0;
  for (int k = 0; k < 300; ++k) {
    const auto& g = com.cache.grid.steps[k];
    if (g.bits == 0 || g.at == nullptr) continue;
    const double x = g.x;
    for (int m = 0; m < 16; ++m) {
      if ((g.bits >> m & 1u) == 0) continue;
      const double ta = g.at->th_above[m], tb = g.at->th_below[m], tp = g.at->th_positive[m];
      std::vector<double> fs;
      for (double s : {g.above[m], g.below[m], g.positive[m]}) {
        fs.insert(fs.end(), {s, std::nextafter(s, 0.0), std::nextafter(s, 2.0)});
      }
      for (int j = 0; j < 8; ++j) fs.push_back(u(rng));
      fs.push_back(1e-200);
      fs.push_back(1.0);
      for (double f : fs) {
        if (!(f >= 1e-200 && f <= 1.0)) continue;
        const double xf = x * f;
        ASSERT_EQ(xf > ta, f >= g.above[m]) << "step " << k << " m " << m << " f " << f;
        ASSERT_EQ(xf < tb, f < g.below[m]) << "step " << k << " m " << m << " f " << f;
        ASSERT_EQ(xf > tp, f >= g.positive[m]) << "step " << k << " m " << m << " f " << f;
        ASSERT_EQ(f < g.either[m], f < g.above[m] && f < g.below[m]);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 10000);
}

// The maximising size left pending by a sign pass is the one the full evaluation would leave:
// a following full evaluation without any positive level (fup at 0, where every content is 0)
// keeps the size of the skipped evaluation, not that of the one before it. At a memoised mean
// and at one without a memo (the two kinds of sign pass).
TEST(ScanSignPasses, LeaveThePendingSizeToTheNextFullEvaluation) {
  const auto load = upperlim::TableSet::load(UPPERLIM_SOURCE_ROOT "/data/tables");
  ASSERT_TRUE(load) << load.error->message();
  const auto& tables = *load.tables;
  // Four events, one close pair: small means favour other sizes than large ones.
  const std::vector<double> fc = {0.1, 0.52, 0.53, 0.9};
  Problem p;
  p.fc = fc;
  p.settings.root_choice = upperlim::RootChoice::Specified;
  for (const bool memoise : {true, false}) {
    SCOPED_TRACE(memoise ? "memoised mean" : "mean without a memo");
    const double x = memoise ? 3.0 : 3.0625, y = 9.0;
    auto prepared = [&](upperlim::Workspace& ws) -> upperlim::detail::FupCom& {
      Result r;
      upperlim::compute_limit(tables, p, ws, r);
      auto& com = ws.state().com;
      if (memoise) {
        for (int i = 0; i < 3; ++i) upperlim::detail::interval_confidence(tables, com, x);
      }
      upperlim::detail::interval_confidence(tables, com, y);
      return com;
    };
    upperlim::Workspace sign_ws, full_ws;
    auto& a = prepared(sign_ws);
    auto& b = prepared(full_ws);
    ASSERT_EQ(a.cache.memo.find(tables, x) != nullptr, memoise);
    const std::int64_t at_y = b.mmax;
    const double full_x = upperlim::detail::interval_confidence(tables, b, x);
    const std::int64_t at_x = b.mmax;
    ASSERT_NE(at_x, at_y) << "the two means must differ in their maximising size";
    ASSERT_NE(full_x, 0.0);
    // With fupbot of the same sign as fup(x), the sign pass decides and gives 0.
    EXPECT_EQ(upperlim::detail::scan_value(tables, a, x, full_x), 0.0);
    EXPECT_TRUE(a.cache.mmax_pending);
    EXPECT_EQ(a.mmax, at_y);  // not written yet
    // With fupbot of the other sign, the full value.
    upperlim::Workspace third_ws;
    auto& c = prepared(third_ws);
    EXPECT_EQ(bits(upperlim::detail::scan_value(tables, c, x, -full_x)), bits(full_x));
    EXPECT_EQ(c.mmax, at_x);
    EXPECT_FALSE(c.cache.mmax_pending);

    const double a0 = upperlim::detail::interval_confidence(tables, a, 0.0);
    const double b0 = upperlim::detail::interval_confidence(tables, b, 0.0);
    EXPECT_EQ(bits(a0), bits(b0));
    EXPECT_EQ(a.mmax, at_x);
    EXPECT_EQ(b.mmax, at_x);
    EXPECT_EQ(a.istat, b.istat);
    EXPECT_FALSE(a.cache.mmax_pending);
  }
}

}  // namespace
