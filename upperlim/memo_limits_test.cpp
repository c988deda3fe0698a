// The workspace's lookup memo changes no result: every limit, flag word, optimum interval and
// excluded range of a large random set of problems is the same, bit for bit, with the memo in use
// (one workspace over all problems, as a batch runs) and with it switched off.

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
  direct_ws.state().com.memo.set_enabled(false);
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
  EXPECT_GT(memo_ws.state().com.memo.means(), 300);
  EXPECT_EQ(direct_ws.state().com.memo.means(), 0);
  EXPECT_GT(scanned, 2000) << scanned;
}

}  // namespace
