// The last crossing's top from the whole-range size (proven_top.h) on the shipped tables: fup is
// positive above it, pointwise, for that size alone and for random lists having it; the limits
// and excluded ranges are those of the scan over the whole bracket; the tops do not depend on
// what the workspace computed before.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "upperlim/engine.h"
#include "upperlim/fupcom.h"
#include "upperlim/last_crossing.h"
#include "upperlim/proven_top.h"
#include "upperlim/test_lists.h"

namespace {

namespace detail = upperlim::detail;

const std::string kRoot = UPPERLIM_SOURCE_ROOT;

// A state prepared for the sorted fractions fs (cl, fmin index 1), fup ready at any mean.
struct Prepared {
  detail::EngineState st;
  std::vector<double> fc;
  Prepared(const std::vector<double>& fs, double cl, std::int64_t ifmin = 1) {
    const auto n = static_cast<std::int64_t>(fs.size());
    st.reserve(n);
    fc.assign(fs.size() + 2, 0.0);
    std::copy(fs.begin(), fs.end(), fc.begin() + 1);
    fc.back() = 1.0;
    detail::prepare_problem(st, {n, fc.data(), fc.data(), 0.0, cl, ifmin, upperlim::Settings{}},
                            detail::Preparation::fup);
  }
  std::int64_t whole_size() const {
    return detail::whole_range_size(st.com.n1, st.com.f.data(), st.com.fmin1[st.com.if1]);
  }
};

// The list of w events whose only size taking part is the whole range (f(m) = 0 below w), as
// whole_range_top bounds it, evaluated pointwise.
struct WholeRange {
  detail::FupCom com;
  WholeRange(std::int64_t w, double cl) {
    com.f.assign(static_cast<std::size_t>(w) + 1, 0.0);
    com.f.back() = 1.0;
    com.n1 = w;
    com.cl1 = cl;
    com.if1 = 1;
    com.meanmax = upperlim::kMeanMax;
    for (int k = 1; k <= 7; ++k) com.fmin1[k] = upperlim::kFmin[k];
  }
};

// Sorted random fractions; with `ends`, about a third of them exactly 0 or 1 (events outside a
// signal's spectrum, as in the scan's pseudo-experiments).
std::vector<double> random_list(std::mt19937_64& rng, std::int64_t n, bool ends) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fs(static_cast<std::size_t>(n));
  for (double& v : fs) {
    v = u(rng);
    if (ends && u(rng) < 1.0 / 3.0) v = u(rng) < 0.5 ? 0.0 : 1.0;
  }
  std::sort(fs.begin(), fs.end());
  return fs;
}

TEST(WholeRangeSize, IsTheFirstSizeTakingPartWithTheWholeRange) {
  struct Case {
    std::vector<double> f;
    double fmin;
    std::int64_t w;
  };
  const Case cases[] = {
      {{0.3, 0.7, 1.0}, 0.0, 2},        // events inside (0, 1): the list's own size n
      {{0.4, 1.0, 1.0, 1.0}, 0.0, 1},   // events at the ends: an earlier size covers all
      {{1.0, 1.0}, 0.0, 0},             // no event inside (0, 1)
      {{1.0, 1.0}, 1.0, 1},             // a share not above fmin takes no part
      {{0.0, 0.5, 1.0}, 0.0, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::whole_range_size(static_cast<std::int64_t>(c.f.size()) - 1, c.f.data(), c.fmin),
              c.w);
}

// fup of the whole-range size alone at dense means of [T, 54.5] (T itself and the double above
// included): positive, as the bounds showed; and T lies inside the bracket of its own lists.
TEST(WholeRangeTop, FupOfTheSizeAloneIsPositiveAboveIt) {
  for (const double cl : {0.9, 0.95}) {
    upperlim::Workspace ws;
    detail::FupCom& com = ws.state().com;
    com.cl1 = cl;
    com.if1 = 1;
    for (int k = 1; k <= 7; ++k) com.fmin1[k] = upperlim::kFmin[k];
    for (const std::int64_t w : {0, 1, 2, 3, 4, 7, 12, 20, 28}) {
      const double top = detail::whole_range_top(*upperlim::testing::shipped_tables(), com, w);
      const double dw = static_cast<double>(w);
      EXPECT_GT(top, std::log(1.0 / (1.0 - cl))) << w;
      if (w >= 1) {
        EXPECT_LT(top, dw + 4.0 * std::sqrt(dw) + 5.0) << w;
      }
      WholeRange g(w, cl);
      auto fup = [&](double x) { return detail::interval_confidence(*upperlim::testing::shipped_tables(), g.com, x); };
      EXPECT_GT(fup(top), 0.0) << w;
      EXPECT_GT(fup(std::nextafter(top, 100.0)), 0.0) << w;
      EXPECT_GT(fup(upperlim::kMeanMax), 0.0) << w;
      constexpr int kPoints = 3000;
      for (int k = 1; k < kPoints; ++k) {
        const double x = top * std::pow(upperlim::kMeanMax / top, k / double(kPoints));
        ASSERT_GT(fup(x), 0.0) << "w " << w << " cl " << cl << " x " << x;
      }
    }
  }
}

// Every list whose whole-range size is w is excluded above w's top (its CMax is at least that
// size's level): random lists with and without events at the ends, dense means up to their top.
TEST(WholeRangeTop, EveryListOfTheSizeIsExcludedAboveIt) {
  std::mt19937_64 rng(20270102);
  upperlim::Workspace ws;
  for (int t = 0; t < 120; ++t) {
    const std::int64_t n = 1 + t % 20;
    Prepared p(random_list(rng, n, t % 2 == 1), 0.9);
    const std::int64_t w = p.whole_size();
    const double top = detail::whole_range_top(*upperlim::testing::shipped_tables(), p.st.com, w);
    const double dn = static_cast<double>(n);
    const double bracket_top = dn + 4.0 * std::sqrt(dn) + 5.0;
    for (int k = 0; k <= 200 && top < bracket_top; ++k) {
      const double x = top + (bracket_top - top) * k / 200.0;
      ASSERT_GT(detail::interval_confidence(*upperlim::testing::shipped_tables(), p.st.com, x), 0.0)
          << "list " << t << " n " << n << " w " << w << " x " << x;
    }
  }
}

// The engine's limits (scan up to the shown top) against the scan over the whole bracket, on
// lists of 1 to 25 events with and without events at the ends: the same limit and excluded
// ranges within three root accuracies, the same flags.
TEST(ProvenTop, LimitsAndExcludedRangesAreThoseOfTheWholeBracket) {
  std::mt19937_64 rng(20270103);
  upperlim::Workspace ws;
  int lowered = 0;
  for (int t = 0; t < 150; ++t) {
    const std::int64_t n = 1 + t % 25;
    const std::vector<double> fs = random_list(rng, n, t % 3 != 0);
    upperlim::Problem problem;
    problem.fc = fs;
    upperlim::Result r;
    ASSERT_EQ(upperlim::compute_limit(*upperlim::testing::shipped_tables(), problem, ws, r), upperlim::Status::ok);
    if (r.road != upperlim::Road::root_search) continue;

    Prepared p(fs, 0.9);
    const double dn = static_cast<double>(n);
    const double bot = std::log(10.0), top = dn + 4.0 * std::sqrt(dn) + 5.0;
    const double fbot = detail::interval_confidence(*upperlim::testing::shipped_tables(), p.st.com, bot);
    std::vector<upperlim::ExcludedRange> excluded;
    const detail::CrossingScan whole =
        detail::last_crossing(*upperlim::testing::shipped_tables(), p.st.com, bot, top, fbot, detail::ScanSteps{}, excluded);
    ASSERT_TRUE(whole.found) << t;
    lowered += detail::whole_range_top(*upperlim::testing::shipped_tables(), p.st.com, p.whole_size()) < top;
    const double tol = 3.0 * kEps * (1.0 + whole.limit);
    EXPECT_NEAR(r.limit, whole.limit, tol) << "list " << t << " n " << n;
    ASSERT_EQ(r.excluded.size(), excluded.size()) << "list " << t;
    for (std::size_t k = 0; k < excluded.size(); ++k) {
      EXPECT_NEAR(r.excluded[k].low, excluded[k].low, tol) << "list " << t;
      EXPECT_NEAR(r.excluded[k].high, excluded[k].high, tol) << "list " << t;
    }
    EXPECT_EQ(upperlim::has_flag(r.flags, upperlim::Flag::LaterCrossing), !excluded.empty());
  }
  EXPECT_GT(lowered, 100);  // the shown top lies inside the bracket for almost every list
}

// A workspace's tops are functions of the table set, cl, fmin index and size alone: the same
// bits in a fresh workspace as after other sizes and another cl, and another cl gives its own.
TEST(WholeRangeTop, DependsOnNothingTheWorkspaceSawBefore) {
  auto top_in = [](upperlim::Workspace& ws, double cl, std::int64_t w) {
    detail::FupCom& com = ws.state().com;
    com.cl1 = cl;
    com.if1 = 1;
    for (int k = 1; k <= 7; ++k) com.fmin1[k] = upperlim::kFmin[k];
    return detail::whole_range_top(*upperlim::testing::shipped_tables(), com, w);
  };
  upperlim::Workspace used;
  for (std::int64_t w = 0; w < 10; ++w) top_in(used, 0.95, w);
  for (std::int64_t w = 0; w < 10; ++w) {
    upperlim::Workspace fresh;
    const double a = top_in(fresh, 0.9, w);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(top_in(used, 0.9, w)));
    EXPECT_NE(a, top_in(fresh, 0.95, w)) << w;
  }
  upperlim::Workspace any;
  EXPECT_EQ(top_in(any, 0.9, detail::FupCache::Tops::kSizes), upperlim::kMeanMax);
}

// The top over the settings the tests above keep fixed: both level forms, every fmin index, cl
// on and off the level grids, lists of 1 to 40 events of every kind of upperlim/test_lists.h.
// fup is positive at the top, the double above it, 12 and the double above it (where the top
// lies below), 54.5 and at 400 random means of [top, 54.5] crowded towards the top; and the
// engine's limit (its scan ending at the top) is the scan's over the whole bracket within three
// root accuracies, with as many excluded ranges. Longer with UPPERLIM_SWEEP_SCALE (label long).
TEST(WholeRangeTop, HoldsForEveryLevelFormClFminIndexAndKindOfList) {
  const int lists = 120 * upperlim::testing::sweep_scale();
  int compared = 0;
  for (const bool deficit : {true, false}) {
    const auto load = upperlim::TableSet::load(kRoot + "/data/tables",
                                               upperlim::TableOptions{.deficit_levels = deficit});
    ASSERT_TRUE(load);
    const upperlim::TableSet& tables = *load.tables;
    std::mt19937_64 rng(deficit ? 20270121 : 20270122);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    upperlim::Workspace ws;
    for (int t = 0; t < lists; ++t) {
      const auto n = static_cast<std::int64_t>(1 + rng() % 40);
      const int kind = t % upperlim::testing::kListKinds;
      const std::vector<double> fs = upperlim::testing::sweep_list(rng, n, kind);
      const double cl = upperlim::testing::kSweepCls[rng() % std::size(upperlim::testing::kSweepCls)];
      const auto ifmin = static_cast<std::int64_t>(1 + rng() % 7);
      Prepared p(fs, cl, ifmin);
      detail::FupCom& com = p.st.com;
      const std::int64_t w = detail::whole_range_size(n, com.f.data(), com.fmin1[ifmin]);
      const double top = detail::whole_range_top(tables, com, w);
      const auto where = [&] {
        return testing::Message() << (deficit ? "deficit" : "specified") << " list " << t << " n "
                                  << n << " kind " << kind << " cl " << cl << " fmin index "
                                  << ifmin << " w " << w << " top " << top;
      };
      for (int k = 0; k < 405 && top < upperlim::kMeanMax; ++k) {
        double x = top + (upperlim::kMeanMax - top) * std::pow(u(rng), 3.0);
        if (k == 0) x = top;
        if (k == 1) x = std::nextafter(top, 100.0);
        if (k == 2) x = upperlim::kMeanMax;
        if (k == 3 && top < 12.0) x = 12.0;
        if (k == 4 && top < 12.0) x = std::nextafter(12.0, 100.0);
        ASSERT_GT(detail::interval_confidence(tables, com, x), 0.0) << where() << " x " << x;
      }
      upperlim::Problem problem;
      problem.fc = fs;
      problem.cl = cl;
      problem.fmin_index = ifmin;
      upperlim::Result r;
      ASSERT_EQ(upperlim::compute_limit(tables, problem, ws, r), upperlim::Status::ok) << where();
      if (r.road != upperlim::Road::root_search) continue;
      const double dn = static_cast<double>(n);
      const double bot = std::log(1.0 / (1.0 - cl)), bracket_top = dn + 4.0 * std::sqrt(dn) + 5.0;
      const double fbot = detail::interval_confidence(tables, com, bot);
      std::vector<upperlim::ExcludedRange> excluded;
      const detail::CrossingScan whole = detail::last_crossing(
          tables, com, bot, bracket_top, fbot, detail::ScanSteps{}, excluded);
      ASSERT_TRUE(whole.found) << where();
      ++compared;
      EXPECT_NEAR(r.limit, whole.limit, 3.0 * kEps * (1.0 + whole.limit)) << where();
      EXPECT_EQ(r.excluded.size(), excluded.size()) << where();
    }
  }
  EXPECT_GT(compared, lists / 2);
}

}  // namespace
