// Evaluations of fup from one size (FupCache::Dominant, dominant_size in fup_bound.h) on the
// shipped tables: where the bounds name a dominant size, the full pass's maximum is that size at
// dense means of the stretch; the engine's results with them are those without, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "upperlim/engine.h"
#include "upperlim/fup_bound.h"
#include "upperlim/fupcom.h"
#include "upperlim/test_lists.h"

namespace {

namespace detail = upperlim::detail;

const std::string kRoot = UPPERLIM_SOURCE_ROOT;

// Sorted random fractions; with `ends`, about a third of them exactly 0 or 1 (events outside a
// signal's spectrum, as in the scan's pseudo-experiments), and with `near` about a third within
// 1e-3 of the ends.
std::vector<double> random_list(std::mt19937_64& rng, std::int64_t n, bool ends, bool near) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fs(static_cast<std::size_t>(n));
  for (double& v : fs) {
    v = u(rng);
    if (ends && u(rng) < 1.0 / 3.0) v = u(rng) < 0.5 ? 0.0 : 1.0;
    if (near && u(rng) < 1.0 / 3.0) v = u(rng) < 0.5 ? 1e-3 * v : 1.0 - 1e-3 * v;
  }
  std::sort(fs.begin(), fs.end());
  return fs;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Where dominant_size names size d over [a, b], the full pass at 400 means of the stretch (its
// ends included) gives d as the maximising size; stretches near fup's zero of random lists.
TEST(DominantSize, IsTheFullPassesMaximisingSizeThroughoutItsStretch) {
  std::mt19937_64 rng(20270105);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int shown = 0;
  for (int t = 0; t < 300; ++t) {
    const std::int64_t n = 1 + t % 12;
    const std::vector<double> fs = random_list(rng, n, t % 3 == 1, t % 3 == 2);
    detail::EngineState st;
    st.reserve(n);
    std::vector<double> fc(fs.size() + 2, 0.0);
    std::copy(fs.begin(), fs.end(), fc.begin() + 1);
    fc.back() = 1.0;
    detail::prepare_problem(st, {n, fc.data(), fc.data(), 0.0, 0.9, 1, upperlim::Settings{}},
                            detail::Preparation::fup);
    detail::FupCom& com = st.com;
    auto cols = std::make_unique<detail::BoundCache>();
    detail::prepare_bounds(*upperlim::testing::shipped_tables(), 0.9, 1, *cols);
    // Stretches of 0.2 to 5 % from random means of 2.3 to 40 (none across 12).
    const double a = 2.3 * std::pow(40.0 / 2.3, u(rng));
    double b = a * (1.0 + 0.002 + 0.05 * u(rng));
    if (a < 12.0) b = std::min(b, 12.0);
    if (!(b > a)) continue;
    std::int64_t d = -1;
    if (!detail::dominant_size(*upperlim::testing::shipped_tables(), com, *cols, a, b, d)) continue;
    ++shown;
    for (int k = 0; k <= 400; ++k) {
      const double x = k == 400 ? b : a + (b - a) * k / 400.0;
      const double v = detail::interval_confidence(*upperlim::testing::shipped_tables(), com, x);
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_EQ(com.mmax, d) << "list " << t << " x " << x << " in [" << a << ", " << b << "]";
    }
  }
  EXPECT_GT(shown, 50);  // the bounds name a size for many stretches
}

// A background, a stretch across 12 or above 54.5: no size named.
TEST(DominantSize, DeclinesWhereTheBoundsDoNot) {
  const double fc[] = {0.0, 0.99, 1.0};
  detail::EngineState st;
  st.reserve(1);
  detail::prepare_problem(st, {1, fc, fc, 0.0, 0.9, 1, upperlim::Settings{}},
                          detail::Preparation::fup);
  auto cols = std::make_unique<detail::BoundCache>();
  detail::prepare_bounds(*upperlim::testing::shipped_tables(), 0.9, 1, *cols);
  std::int64_t d = -1;
  EXPECT_TRUE(detail::dominant_size(*upperlim::testing::shipped_tables(), st.com, *cols, 5.0, 5.05, d));
  EXPECT_EQ(d, 0);  // the gap of 0.99 of the range lies above the whole range's level
  EXPECT_FALSE(detail::dominant_size(*upperlim::testing::shipped_tables(), st.com, *cols, 11.9, 12.1, d));
  EXPECT_FALSE(detail::dominant_size(*upperlim::testing::shipped_tables(), st.com, *cols, 54.0, 55.0, d));
  st.com.mub1 = 1.0;
  EXPECT_FALSE(detail::dominant_size(*upperlim::testing::shipped_tables(), st.com, *cols, 5.0, 5.05, d));
}

// The workspace's bounds cache made ready problem after problem (problem_bounds): certify_stretch
// and dominant_size give the answers of a cache prepared afresh, for lists of different sizes
// and shares taking turns, and for another cl in between (columns prepared again).
TEST(ProblemBounds, AnswerAsAFreshCacheForEachProblem) {
  std::mt19937_64 rng(20270107);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  upperlim::Workspace ws;
  int decided = 0;
  for (int t = 0; t < 120; ++t) {
    const std::int64_t n = 1 + t % 9;
    const double cl = t % 10 == 9 ? 0.95 : 0.9;
    const std::vector<double> fs = random_list(rng, n, t % 2 == 0, t % 3 == 0);
    detail::EngineState& st = ws.state();
    st.reserve(n);
    std::vector<double> fc(fs.size() + 2, 0.0);
    std::copy(fs.begin(), fs.end(), fc.begin() + 1);
    fc.back() = 1.0;
    detail::prepare_problem(st, {n, fc.data(), fc.data(), 0.0, cl, 1, upperlim::Settings{}},
                            detail::Preparation::fup);
    const detail::BoundCache& kept = detail::problem_bounds(*upperlim::testing::shipped_tables(), st.com);
    auto fresh = std::make_unique<detail::BoundCache>();
    for (int k = 0; k < 6; ++k) {
      const double a = 2.3 * std::pow(50.0 / 2.3, u(rng));
      double b = a * (1.0 + 0.1 * u(rng));
      if (a < 12.0) b = std::min(b, 12.0);
      if (!(b > a) || b > 54.5) continue;
      detail::prepare_bounds(*upperlim::testing::shipped_tables(), cl, 1, *fresh);
      for (const bool ex : {false, true}) {
        const bool want = detail::certify_stretch(*upperlim::testing::shipped_tables(), st.com, *fresh, a, b, ex);
        decided += want;
        EXPECT_EQ(detail::certify_stretch(*upperlim::testing::shipped_tables(), st.com, kept, a, b, ex), want) << t;
      }
      std::int64_t d1 = -1, d2 = -1;
      const bool want = detail::dominant_size(*upperlim::testing::shipped_tables(), st.com, *fresh, a, b, d1);
      EXPECT_EQ(detail::dominant_size(*upperlim::testing::shipped_tables(), st.com, kept, a, b, d2), want) << t;
      EXPECT_EQ(d1, d2) << t;
    }
  }
  EXPECT_GT(decided, 100);
}

// compute_limit with and without evaluations from one size, on lists of 1 to 45 events (with
// events at and near the ends, as pseudo-experiments have them) and two cl: every field of the
// result the same to the bit, and the evaluations from one size used.
TEST(DominantEvaluations, LeaveEveryResultAsTheFullPassesGiveIt) {
  std::mt19937_64 rng(20270106);
  upperlim::Workspace with, without;
  without.state().com.test.dominant_allowed = false;
  for (int t = 0; t < 240; ++t) {
    const std::int64_t n = 1 + (t * 7) % 45;
    upperlim::Problem p;
    const std::vector<double> fs = random_list(rng, n, t % 3 == 1, t % 3 == 2);
    p.fc = fs;
    p.cl = t % 4 == 3 ? 0.95 : 0.9;
    upperlim::Result a, b;
    ASSERT_EQ(upperlim::compute_limit(*upperlim::testing::shipped_tables(), p, with, a), upperlim::Status::ok);
    ASSERT_EQ(upperlim::compute_limit(*upperlim::testing::shipped_tables(), p, without, b), upperlim::Status::ok);
    EXPECT_EQ(bits(a.limit), bits(b.limit)) << "list " << t << " n " << n;
    EXPECT_EQ(a.flags, b.flags) << t;
    EXPECT_EQ(a.road, b.road) << t;
    EXPECT_EQ(a.optimum.valid, b.optimum.valid) << t;
    EXPECT_EQ(a.optimum.low_index, b.optimum.low_index) << t;
    EXPECT_EQ(a.optimum.high_index, b.optimum.high_index) << t;
    EXPECT_EQ(bits(a.optimum.low_fraction), bits(b.optimum.low_fraction)) << t;
    EXPECT_EQ(bits(a.optimum.high_fraction), bits(b.optimum.high_fraction)) << t;
    ASSERT_EQ(a.excluded.size(), b.excluded.size()) << t;
    for (std::size_t k = 0; k < a.excluded.size(); ++k) {
      EXPECT_EQ(bits(a.excluded[k].low), bits(b.excluded[k].low)) << t;
      EXPECT_EQ(bits(a.excluded[k].high), bits(b.excluded[k].high)) << t;
    }
    EXPECT_EQ(a.messages, b.messages) << t;
    // The state a limit leaves (its last evaluation's size and status).
    EXPECT_EQ(with.state().com.mmax, without.state().com.mmax) << t;
    EXPECT_EQ(with.state().com.istat, without.state().com.istat) << t;
  }
  // (Some steps near zero are shown from bounds instead, fup_bound's end value against the
  // critical values' line: several thousand remain.)
  EXPECT_GT(with.state().com.test.dominant_evaluations, 5000);
  EXPECT_EQ(without.state().com.test.dominant_evaluations, 0);
}

// The same comparison over the settings the tests above keep fixed: both level forms, every
// fmin index, cl on and off the level grids (0.8 .. 0.995), lists of 1 to 39 events (the
// evaluations from one size are on below 40) of every kind of upperlim/test_lists.h, shares at
// the rule's switches included. Limits, flags, optimum and excluded ranges to the bit. Longer
// with UPPERLIM_SWEEP_SCALE (ctest label long: 100 times, 30,000 lists per form).
TEST(DominantEvaluations, LeaveEveryResultAsTheFullPassesGiveItForEveryLevelFormClAndFminIndex) {
  const int lists = 300 * upperlim::testing::sweep_scale();
  for (const bool deficit : {true, false}) {
    const auto load = upperlim::TableSet::load(kRoot + "/data/tables",
                                               upperlim::TableOptions{.deficit_levels = deficit});
    ASSERT_TRUE(load);
    std::mt19937_64 rng(deficit ? 20270111 : 20270112);
    upperlim::Workspace with, without;
    without.state().com.test.dominant_allowed = false;
    for (int t = 0; t < lists; ++t) {
      const auto n = static_cast<std::int64_t>(1 + rng() % 39);
      const std::vector<double> fs =
          upperlim::testing::sweep_list(rng, n, t % upperlim::testing::kListKinds);
      upperlim::Problem p;
      p.fc = fs;
      p.cl = upperlim::testing::kSweepCls[rng() % std::size(upperlim::testing::kSweepCls)];
      p.fmin_index = static_cast<std::int64_t>(1 + rng() % 7);
      upperlim::Result a, b;
      ASSERT_EQ(upperlim::compute_limit(*load.tables, p, with, a), upperlim::Status::ok);
      ASSERT_EQ(upperlim::compute_limit(*load.tables, p, without, b), upperlim::Status::ok);
      const auto where = [&] {
        return testing::Message() << (deficit ? "deficit" : "specified") << " list " << t << " n "
                                  << n << " kind " << t % upperlim::testing::kListKinds << " cl "
                                  << p.cl << " fmin index " << p.fmin_index;
      };
      ASSERT_EQ(bits(a.limit), bits(b.limit)) << where();
      EXPECT_EQ(a.flags, b.flags) << where();
      EXPECT_EQ(a.road, b.road) << where();
      EXPECT_EQ(a.optimum.low_index, b.optimum.low_index) << where();
      EXPECT_EQ(a.optimum.high_index, b.optimum.high_index) << where();
      ASSERT_EQ(a.excluded.size(), b.excluded.size()) << where();
      for (std::size_t k = 0; k < a.excluded.size(); ++k) {
        EXPECT_EQ(bits(a.excluded[k].low), bits(b.excluded[k].low)) << where();
        EXPECT_EQ(bits(a.excluded[k].high), bits(b.excluded[k].high)) << where();
      }
      EXPECT_EQ(a.messages, b.messages) << where();
      EXPECT_EQ(with.state().com.istat, without.state().com.istat) << where();
    }
    EXPECT_GT(with.state().com.test.dominant_evaluations, 20 * lists) << deficit;
  }
}

}  // namespace
