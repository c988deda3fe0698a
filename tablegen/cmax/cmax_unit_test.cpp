// Unit tests of the critical-value generator's pieces: Poisson sampling, quantiles with atoms,
// rounding up, the assembly that keeps atoms covered between columns, the asymptotic fit, and
// the three file layouts read back through the real CMaxinf loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/poisson.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tablegen/cmax/cmax_sim.h"
#include "tablegen/cmax/cmax_tables.h"
#include "tables/tables.h"
#include "tables/testing.h"

namespace tablegen::cmax {
namespace {

TEST(PoissonInverse, ReturnsTheSmallestCountWhoseDistributionFunctionExceedsU) {
  // Reference: Boost.Math's Poisson distribution function.
  for (double mu : {0.5, 4.0, 31.7, 1000.0}) {
    const common::PoissonInverse inv(mu);
    const boost::math::poisson_distribution<double> pd(mu);
    const auto lo = static_cast<std::int64_t>(std::max(0.0, mu - 6 * std::sqrt(mu)));
    const auto hi = static_cast<std::int64_t>(mu + 6 * std::sqrt(mu) + 3);
    for (std::int64_t n = lo; n <= hi; ++n) {
      const double c = boost::math::cdf(pd, static_cast<double>(n));
      // Just below P(N <= n) the count is at most n; just above it, more than n. The margin
      // covers the table's summation error (a few ulps of 1).
      EXPECT_LE(inv(c * (1 - 1e-12)), n) << "mu " << mu << " n " << n;
      if (c < 1 - 1e-11) {
        EXPECT_GT(inv(c * (1 + 1e-12) + 1e-15), n) << "mu " << mu << " n " << n;
      }
    }
  }
}

TEST(StratifiedCounts, MatchThePoissonLawToOneTrialAtEveryCount) {
  // One uniform per slice [t/T, (t+1)/T): #{N_t <= n} differs from T P(N <= n) by at most 1.
  const std::int64_t trials = 5000;
  for (double mu : {1.6, 4.0, 12.0}) {
    const common::PoissonInverse inv(mu);
    const boost::math::poisson_distribution<double> pd(mu);
    std::vector<double> fc(static_cast<std::size_t>(inv.nmax() + 2));
    std::vector<std::int64_t> count(static_cast<std::size_t>(inv.nmax() + 1), 0);
    for (std::int64_t t = 0; t < trials; ++t)
      ++count[static_cast<std::size_t>(draw_trial(7, FileId::CMaxflowNew, trials, t, inv, fc.data()))];
    std::int64_t cum = 0;
    double worst = 0;
    for (std::int64_t n = 0; n <= inv.nmax(); ++n) {
      cum += count[static_cast<std::size_t>(n)];
      worst = std::max(worst, std::fabs(cum - trials * boost::math::cdf(pd, static_cast<double>(n))));
    }
    EXPECT_LE(worst, 1.0 + 1e-9) << "mu " << mu;
  }
}

TEST(CommonRandomNumbers, ATrialKeepsItsEventsWhenTheMeanGrows) {
  // The count is a quantile at the trial's fixed uniform, so it cannot fall as mu grows, and the
  // positions are a prefix of one sequence, so the smaller list is contained in the larger one.
  const std::int64_t trials = 1000;
  const common::PoissonInverse a(3.0), b(3.5);
  std::vector<double> fa(static_cast<std::size_t>(b.nmax() + 2)), fb(fa.size());
  int grew = 0;
  for (std::int64_t t = 0; t < trials; ++t) {
    const auto na = draw_trial(11, FileId::CMaxfLow, trials, t, a, fa.data());
    const auto nb = draw_trial(11, FileId::CMaxfLow, trials, t, b, fb.data());
    ASSERT_LE(na, nb) << "trial " << t;
    ASSERT_TRUE(std::includes(fb.begin() + 1, fb.begin() + nb + 1, fa.begin() + 1, fa.begin() + na + 1))
        << "trial " << t;
    grew += nb > na;
  }
  EXPECT_GT(grew, 0);
}

TEST(SortUnitValues, GivesTheArrayOfAFullSort) {
  // Sizes on both sides of the small-array switch; uniforms, repeated values, values at 0 and
  // just below 1, runs in one bucket, and values outside [0, 1) (still sorted).
  std::mt19937_64 gen(4);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int64_t n : {0, 1, 2, 31, 32, 33, 100, 1000, 40000})
    for (int shape = 0; shape < 5; ++shape) {
      if (shape == 3 && n > 1000) continue;  // one bucket: the insertion pass is quadratic
      std::vector<double> x(static_cast<std::size_t>(n));
      for (double& v : x) {
        v = u(gen);
        if (shape == 1) v = std::floor(v * 7.0) / 7.0;
        if (shape == 2) v = v < 0.5 ? 0.0 : std::nextafter(1.0, 0.0);
        if (shape == 3) v = 0.25 + v * 1e-9;
        if (shape == 4) v = 3.0 * v - 1.0;
      }
      std::vector<double> want = x;
      std::sort(want.begin(), want.end());
      sort_unit_values(x.data(), n);
      ASSERT_EQ(x, want) << "n " << n << " shape " << shape;
    }
}

TEST(QuantileRank, IsTheExactCeilingOfLevelTimesCount) {
  struct Case {
    std::int64_t num, den, n, rank;
  };
  // Hand-computed: ceil(0.9 * 1000) = 900, ceil(0.9025 * 1000) = 903 (902.5 up),
  // ceil(0.9 * 7) = 7 (6.3 up), ceil(0.8 * 5) = 4 exactly, ceil(0.9975 * 1e6) = 997500.
  for (const Case& c : {Case{360, 400, 1000, 900}, Case{361, 400, 1000, 903}, Case{180, 200, 7, 7},
                        Case{160, 200, 5, 4}, Case{399, 400, 1000000, 997500}})
    EXPECT_EQ(quantile_rank(c.num, c.den, c.n), c.rank) << c.num << "/" << c.den << " of " << c.n;
}

TEST(QuantileOfSorted, SitsOnAnAtomWhenTheLevelFallsInsideItsMass) {
  // Six experiments, three of them on the atom of one event (value 0.5).
  std::vector<Entry> e = {{0.7, -1}, {0.5, 1}, {0.1, -1}, {0.5, 1}, {0.2, -1}, {0.5, 1}};
  sort_entries(e);
  // Level 1/2: rank 3 is the first atom entry; 2 values lie below it, 5 at or below.
  Quantile q = quantile_of_sorted(e, 1, 2);
  EXPECT_EQ(q.q, 0.5);
  EXPECT_EQ(q.atom, 1);
  EXPECT_EQ(q.lt, 2);
  EXPECT_EQ(q.le, 5);
  // Level 1/3: rank 2, the continuous value 0.2.
  q = quantile_of_sorted(e, 1, 3);
  EXPECT_EQ(q.q, 0.2);
  EXPECT_EQ(q.atom, -1);
  // Level 1: the largest value.
  q = quantile_of_sorted(e, 1, 1);
  EXPECT_EQ(q.q, 0.7);
  EXPECT_EQ(q.le, 6);
}

TEST(QuantilesOf, EqualTheQuantilesOfTheFullySortedEntries) {
  // Values on a coarse grid, so that runs of equal values (atoms and non-atoms mixed) straddle
  // the split at the lowest rank; level sets of both critical-value layouts and one from 0.
  std::mt19937_64 gen(21);
  struct Levels {
    std::int64_t num0;
    int rows;
    std::int64_t den;
  };
  const Levels sets[] = {{320, 80, 400}, {160, 40, 200}, {0, 11, 10}, {199, 1, 200}};
  for (std::int64_t n : {1, 2, 3, 7, 40, 1000, 20001})
    for (int grid : {3, 50, 100000})
      for (const Levels& l : sets) {
        std::uniform_int_distribution<int> v(0, grid - 1), a(-1, 4);
        std::vector<Entry> e(static_cast<std::size_t>(n));
        for (Entry& x : e) {
          x.cmax = static_cast<double>(v(gen)) / grid;
          x.atom = a(gen) < 2 ? -1 : a(gen);
        }
        std::vector<Entry> sorted = e;
        sort_entries(sorted);
        std::vector<Quantile> got(static_cast<std::size_t>(l.rows));
        quantiles_of(e, l.num0, l.rows, l.den, got.data());
        for (int i = 0; i < l.rows; ++i) {
          const Quantile want = quantile_of_sorted(sorted, l.num0 + i, l.den);
          const Quantile& q = got[static_cast<std::size_t>(i)];
          ASSERT_EQ(q.q, want.q) << "n " << n << " grid " << grid << " level " << l.num0 + i;
          ASSERT_EQ(q.atom, want.atom) << "n " << n << " grid " << grid << " level " << l.num0 + i;
          ASSERT_EQ(q.le, want.le) << "n " << n << " grid " << grid << " level " << l.num0 + i;
          ASSERT_EQ(q.lt, want.lt) << "n " << n << " grid " << grid << " level " << l.num0 + i;
        }
        // The same entries, reordered.
        sort_entries(e);
        ASSERT_TRUE(std::equal(e.begin(), e.end(), sorted.begin(), [](const Entry& x, const Entry& y) {
          return x.cmax == y.cmax && x.atom == y.atom;
        }));
      }
}

TEST(StratifiedLevelSe, CountsDisagreeingPairsOfNeighbouringStrata) {
  // Pairs (0.1, 0.9) disagree about c = 0.5, pairs (0.1, 0.2) agree: two disagreeing pairs of
  // eight trials give sqrt(2) / 8.
  const std::vector<Entry> e = {{0.1, -1}, {0.9, -1}, {0.1, -1}, {0.2, -1},
                                {0.9, -1}, {0.1, -1}, {0.3, -1}, {0.2, -1}};
  EXPECT_DOUBLE_EQ(stratified_level_se(e, 0.5), std::sqrt(2.0) / 8.0);
}

TEST(RoundUp5, GivesTheSmallestFiveDecimalValueAtOrAboveX) {
  for (double x : {0.9, 0.90000000000001, 0.899999999999, 0.912345, 0.9123450000001, 1.0,
                   0.80249999, 0.97953261, -0.0123456}) {
    const std::int64_t k = round_up_5(x);
    EXPECT_GE(static_cast<double>(k) / 1e5, x) << x;
    EXPECT_LT(static_cast<double>(k - 1) / 1e5, x) << x;
  }
  EXPECT_EQ(round_up_5(0.9), 90000);
  EXPECT_EQ(round_up_5(0.90000000000001), 90001);
}

// Any double, finite or not, gives an answer in bounded time: within |x| <= 1e10 the least
// five-decimal value at or above x, beyond it the clamp (a foreign piece once sent 1e300 here,
// where k + 1 == k in double and the stepping never ended).
TEST(RoundUp5, EndsForEveryInputAndClampsOutsideItsRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    std::int64_t want;  // 0: check the defining property instead
  };
  const Case cases[] = {{1e300, kRoundUp5Limit},
                        {std::numeric_limits<double>::max(), kRoundUp5Limit},
                        {inf, kRoundUp5Limit},
                        {std::nan(""), kRoundUp5Limit},
                        {-1e300, -kRoundUp5Limit},
                        {-inf, -kRoundUp5Limit},
                        {1.0000000001e10, kRoundUp5Limit},
                        {1e10, kRoundUp5Limit},
                        {-1e10, -kRoundUp5Limit},
                        {9876543210.123456, 0},
                        {-9876543210.123456, 0},
                        {std::numeric_limits<double>::denorm_min(), 1},
                        {-0.0, 0}};
  for (const auto& c : cases) {
    const std::int64_t k = round_up_5(c.x);
    if (c.want != 0) {
      EXPECT_EQ(k, c.want) << c.x;
    } else {
      EXPECT_GE(static_cast<double>(k) / 1e5, c.x) << c.x;
      EXPECT_LT(static_cast<double>(k - 1) / 1e5, c.x) << c.x;
    }
  }
  EXPECT_EQ(round_up_5(-0.0), 0);
}

// A kept column is used only as the column it claims to be: any one field off is refused.
TEST(ColumnFits, RefusesAColumnOfAnotherMeanTrialCountShapeOrWithImpossibleValues) {
  const Grid g = grid_for(Family::Medium);
  const int col = 17;
  ColumnResult good;
  good.mu = g.means[col];
  good.trials = 400;
  good.nplanes = g.nplanes;
  good.nrows = g.nrows;
  good.q.assign(static_cast<std::size_t>(g.nplanes * g.nrows), Quantile{0.9, 3, 380, 370});
  ASSERT_TRUE(column_fits(g, col, 400, good));
  EXPECT_FALSE(column_fits(g, col + 1, 400, good)) << "another column's mean";
  EXPECT_FALSE(column_fits(g, static_cast<int>(g.means.size()), 400, good)) << "past the grid";
  EXPECT_FALSE(column_fits(g, col, 401, good)) << "another trial count";
  EXPECT_FALSE(column_fits(grid_for(Family::Low), col, 400, good)) << "another family's grid";
  using Edit = void (*)(ColumnResult&);
  const Edit edits[] = {
      [](ColumnResult& c) { c.nplanes = 1; },
      [](ColumnResult& c) { c.nrows = 80; },
      [](ColumnResult& c) { c.q.pop_back(); },
      [](ColumnResult& c) { c.q[5].q = std::nan(""); },
      [](ColumnResult& c) { c.q[5].q = 1e300; },
      [](ColumnResult& c) { c.q[5].q = -0.1; },
      [](ColumnResult& c) { c.q[5].atom = 1000000; },
      [](ColumnResult& c) { c.q[5].atom = -2; },
      [](ColumnResult& c) { c.q[5].le = 401; },
      [](ColumnResult& c) { c.q[5].lt = c.q[5].le + 1; },
  };
  int k = 0;
  for (Edit e : edits) {
    ColumnResult bad = good;
    e(bad);
    EXPECT_FALSE(column_fits(g, col, 400, bad)) << "edit " << k;
    ++k;
  }
}

// A small low-table grid of 3 columns and 1 row for the assembly tests.
Grid tiny_grid() {
  Grid g = grid_for(Family::Low);
  g.nrows = 1;
  g.level_num0 = 360;  // 0.9
  g.means = {4.0, 4.0125, 4.025};
  return g;
}

ColumnResult column(double mu, double q, std::int32_t atom) {
  ColumnResult c;
  c.mu = mu;
  c.trials = 1000;
  c.nplanes = 1;
  c.nrows = 1;
  c.q = {Quantile{q, atom, 0, 0}};
  return c;
}

// A concave, increasing atom level with the largest curvature a Poisson tail can have (second
// derivative -1): over one pair (h = 0.0125) the chord sags below it by h^2 / 8 = 1.95e-5, more
// than the rounding headroom of 1e-5, so the ends must be raised.
double concave_atom(std::int64_t, double mu) { return 0.99 - 0.5 * (4.05 - mu) * (4.05 - mu); }

TEST(Assemble, KeepsTheInterpolatedValueAboveAnAtomThatBothEndsSitOn) {
  const Grid g = tiny_grid();
  std::vector<ColumnResult> cols;
  for (double mu : g.means) cols.push_back(column(mu, concave_atom(1, mu), 1));
  const Assembled v = assemble(g, cols, concave_atom);
  double worst = 1;
  for (int c = 0; c + 1 < 3; ++c)
    for (int j = 0; j <= 10000; ++j) {
      const double x = j / 10000.0;
      const double mu = g.means[c] + x * (g.means[c + 1] - g.means[c]);
      worst = std::min(worst, (1 - x) * v.value(c, 0, 0) + x * v.value(c + 1, 0, 0) - concave_atom(1, mu));
    }
  EXPECT_GE(worst, 0.0) << "interpolation cuts below the atom by " << -worst;
  EXPECT_GT(v.raised_cells, 0);
  // The raise is just enough: the middle column is raised for both of its pairs, by at most the
  // sag 1.95e-5 each, plus the rounding steps.
  for (int c = 0; c < 3; ++c)
    EXPECT_LE(v.value(c, 0, 0) - concave_atom(1, g.means[c]), 2 * 1.95e-5 + 3e-5) << c;
}

TEST(Assemble, ExtendsAnAtomToTheNextColumnWhereItsStretchEndsBetweenThem) {
  // Column 1 sits on the atom, column 2 has dropped below it (the stretch ends inside the pair);
  // the third column is far from any atom.
  const Grid g = tiny_grid();
  std::vector<ColumnResult> cols = {column(4.0, concave_atom(1, 4.0), 1), column(4.0125, 0.91, -1),
                                    column(4.025, 0.912, -1)};
  const Assembled v = assemble(g, cols, concave_atom);
  EXPECT_EQ(v.at(0, 0, 0), round_up_5(concave_atom(1, 4.0))) << "the atom column itself moved";
  for (int j = 0; j <= 10000; ++j) {
    const double x = j / 10000.0;
    const double mu = 4.0 + x * 0.0125;
    ASSERT_GE((1 - x) * v.value(0, 0, 0) + x * v.value(1, 0, 0), concave_atom(1, mu)) << mu;
  }
  EXPECT_EQ(v.at(2, 0, 0), round_up_5(0.912)) << "a pair without atoms changed";
}

TEST(Assemble, LeavesColumnsWithoutAtomsAtTheirQuantilesRoundedUpAndMonotone) {
  Grid g = grid_for(Family::Medium);
  g.nplanes = 1;
  g.nrows = 3;  // 0.8, 0.805, 0.81
  g.means = {20.0, 20.1};
  std::vector<ColumnResult> cols(2);
  for (int c = 0; c < 2; ++c) {
    cols[c].nplanes = 1;
    cols[c].nrows = 3;
    // A quantile below its level, a decreasing pair (Monte Carlo noise), a plain value.
    cols[c].q = {Quantile{0.7, -1, 0, 0}, Quantile{0.95123401, -1, 0, 0}, Quantile{0.9512, -1, 0, 0}};
  }
  const Assembled v = assemble(g, cols, concave_atom);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(v.at(c, 0, 0), 70000) << "a quantile below its level is kept (the lookup floors at cl)";
    EXPECT_EQ(v.at(c, 0, 1), 95124) << "rounded up";
    EXPECT_EQ(v.at(c, 0, 2), 95124) << "made non-decreasing in the level";
  }
  EXPECT_EQ(v.raised_cells, 0);
  EXPECT_EQ(v.monotone_fixes, 2);
}

TEST(Assemble, LeavesTheNoEventAtomAndAtomLevelsBelowTheRowLevelToTheLookupsFloor) {
  // Row cl = 0.9 at means around ln 10 = 2.302585, where P(N > 0) = 1 - e^-mu crosses 0.9: the
  // first column sits on the atom of no events (below 0.9), the second does not. Raising the
  // second to extend that atom would move the limit of an empty event list off ln 10.
  Grid g = tiny_grid();
  g.means = {2.3, 2.3125};
  const auto p0 = [](std::int64_t a, double mu) {
    return a == 0 ? 1 - std::exp(-mu) : 1 - std::exp(-mu) * (1 + mu);
  };
  std::vector<ColumnResult> cols = {column(2.3, p0(0, 2.3), 0), column(2.3125, 0.90095, -1)};
  Assembled v = assemble(g, cols, p0);
  EXPECT_EQ(v.at(0, 0, 0), round_up_5(p0(0, 2.3)));
  EXPECT_EQ(v.at(1, 0, 0), 90095);
  EXPECT_EQ(v.raised_cells, 0);
  // An atom of one event whose level, 1 - e^-mu (1 + mu) = 0.67 here, stays below cl = 0.9.
  cols = {column(2.3, 0.95, 1), column(2.3125, 0.91, -1)};
  v = assemble(g, cols, p0);
  EXPECT_EQ(v.raised_cells, 0);
}

// An assembled table on grid g whose cell (c, p, r) holds value(c, p, r).
template <class Value>
Assembled filled(const Grid& g, Value value) {
  Assembled v;
  v.ncols = static_cast<int>(g.means.size());
  v.nplanes = g.nplanes;
  v.nrows = g.nrows;
  v.v.resize(static_cast<std::size_t>(v.ncols * v.nplanes * v.nrows));
  for (int c = 0; c < v.ncols; ++c)
    for (int p = 0; p < v.nplanes; ++p)
      for (int r = 0; r < v.nrows; ++r) v.at(c, p, r) = value(c, p, r);
  return v;
}

TEST(FitAsymptotic, RecoversAnExactInverseSquareRootLaw) {
  const Grid g = grid_for(Family::Main);
  auto law = [&](int p, int r, double mu) { return 0.9 + 0.002 * r + 0.001 * p - (0.3 + 0.01 * r) / std::sqrt(mu); };
  const Assembled v = filled(g, [&](int c, int p, int r) { return round_up_5(law(p, r, g.means[c])); });
  const Fit fit = fit_asymptotic(g, v, kFitFrom);
  EXPECT_GE(fit.fitted_columns, 10);
  // Values carry a rounding of at most 1e-5 each (upwards), so two of them differ from the law's
  // difference by less than 1e-5. The slope of the fit through the last column, b = sum w dx dv /
  // sum w dx^2 (dx = 1/sqrt(mu) - x_L, dv = v - v_L, w the column's trials), moves by at most
  // 1e-5 sum w |dx| / sum w dx^2; a = v_L - b x_L by at most 1e-5 + x_L times that; each
  // coefficient is then rounded up by less than 1e-5 (a once more by the join's rounding).
  double sabs = 0, sxx = 0;
  const double xl = 1 / std::sqrt(g.means.back());
  for (double mu : g.means)
    if (mu >= kFitFrom) {
      const double w = static_cast<double>(column_trials(Family::Main, mu, 1 << 20));
      sabs += w * std::fabs(1 / std::sqrt(mu) - xl), sxx += w * std::pow(1 / std::sqrt(mu) - xl, 2);
    }
  const double tol_b = 1e-5 * sabs / sxx + 1e-5, tol_a = 1e-5 + xl * tol_b + 2e-5;
  for (int p = 0; p < v.nplanes; ++p)
    for (int r = 0; r < v.nrows; ++r) {
      const auto idx = static_cast<std::size_t>(p * g.nrows + r);
      EXPECT_NEAR(fit.a[idx] / 1e5, 0.9 + 0.002 * r + 0.001 * p, tol_a);
      EXPECT_NEAR(fit.b[idx] / 1e5, -(0.3 + 0.01 * r), tol_b);
    }
  for (double res : fit.max_abs_residual) EXPECT_LE(res, 4e-5);
}

// The lookup leaves the last column for the form: the form must meet it there, within the
// rounding of a (1e-5), however the last column departs from the trend of the others. Here the
// last column's value is off the law by -3e-4 .. +1.2e-3 (noise of a column of few trials, as the
// 2,500-trial columns once had: a plain least-squares fit stepped by up to 1.6e-3 at the join),
// and the form must still start from it, from above.
TEST(FitAsymptotic, MeetsTheLastColumnInEveryRowAndPlane) {
  const Grid g = grid_for(Family::Main);
  const int last_column = static_cast<int>(g.means.size()) - 1;
  const Assembled v = filled(g, [&](int c, int p, int r) {
    double x = 0.95 + 0.001 * r - 0.4 / std::sqrt(g.means[c]);
    if (c == last_column) x += 1e-4 * ((5 * p + 3 * r) % 16 - 3);
    return round_up_5(x);
  });
  const Fit fit = fit_asymptotic(g, v, kFitFrom);
  const double mul = g.means.back();
  for (int p = 0; p < v.nplanes; ++p)
    for (int r = 0; r < v.nrows; ++r) {
      const auto idx = static_cast<std::size_t>(p * g.nrows + r);
      // As the lookup forms it.
      const double form = fit.a[idx] / 1e5 + fit.b[idx] / 1e5 / std::sqrt(mul);
      const double last = v.value(v.ncols - 1, p, r);
      EXPECT_GE(form, last) << "plane " << p << " row " << r;
      EXPECT_LT(form - last, 1.01e-5) << "plane " << p << " row " << r;
    }
}

// Distinct values, at least the row's level: v(c, p, r) = level(r) + 1e-5 (1 + (13c + 7p + r) % 500).
Assembled synthetic(const Grid& g) {
  return filled(g, [&](int c, int p, int r) { return round_up_5(g.level(r)) + 1 + (13 * c + 7 * p + r) % 500; });
}

TEST(FileText, ReadsBackToTheSameValuesInEveryLayout) {
  for (Family fam : {Family::Low, Family::Medium, Family::Main}) {
    const Grid g = grid_for(fam);
    const Assembled v = synthetic(g);
    Fit fit;
    if (fam == Family::Main) fit = fit_asymptotic(g, v, kFitFrom);
    const ReadBack rb = read_back(fam, file_text(g, v, fam == Family::Main ? &fit : nullptr));
    ASSERT_TRUE(rb.ok) << g.file;
    ASSERT_EQ(rb.ncols, v.ncols) << g.file;
    ASSERT_EQ(rb.nplanes, v.nplanes) << g.file;
    for (int c = 0; c < v.ncols; ++c) {
      ASSERT_EQ(rb.means[c], g.means[c]) << g.file << " column " << c;
      for (int p = 0; p < v.nplanes; ++p)
        for (int r = 0; r < v.nrows; ++r)
          ASSERT_EQ(rb.value(c, p, r), v.value(c, p, r)) << g.file << " " << c << " " << p << " " << r;
    }
    if (fam == Family::Main) {
      ASSERT_EQ(rb.a.size(), fit.a.size());
      for (std::size_t k = 0; k < fit.a.size(); ++k) {
        EXPECT_EQ(rb.a[k], fit.a[k] / 1e5);
        EXPECT_EQ(rb.b[k], fit.b[k] / 1e5);
      }
    }
  }
}

TEST(FileText, HasTheRecordLayoutOfEachFile) {
  // Low table: 8 records of levels, then 9 records per column (the 9th holds one value).
  const Grid low = grid_for(Family::Low);
  const std::string t = file_text(low, synthetic(low), nullptr);
  std::vector<std::string> recs;
  for (std::size_t pos = 0; pos < t.size();) {
    const std::size_t e = t.find('\n', pos);
    recs.push_back(t.substr(pos, e - pos));
    pos = e + 1;
  }
  ASSERT_EQ(recs.size(), 8u + 9u * 840u);
  EXPECT_EQ(recs[0].size(), 90u);
  EXPECT_EQ(recs[0].substr(0, 18), "  0.80000  0.80250");
  EXPECT_EQ(recs[8].substr(0, 9), "  1.60000");  // mus3(1)
  EXPECT_EQ(recs[16].size(), 9u);                // table3(80, 1) alone
  // Main table: header "(2I4)", then the 47 F6.3 fields in one record.
  const Grid g = grid_for(Family::Main);
  const Assembled v = synthetic(g);
  const Fit fit = fit_asymptotic(g, v, kFitFrom);
  const std::string m = file_text(g, v, &fit);
  EXPECT_EQ(m.substr(0, 9), "  40   7\n");
  const std::size_t e2 = m.find('\n', 9);
  EXPECT_EQ(e2 - 9, 282u);
  EXPECT_EQ(m.substr(9 + 240, 42), " 0.000 0.010 0.020 0.050 0.100 0.200 0.500");
}

TEST(FileText, IsReadByTheCMaxinfLoaderAsWritten) {
  // Through the real lookup: at a row's level and a column's mean the bilinear interpolation
  // has weights 0/1 up to a few ulps, so CMaxinf returns the written value within 1e-12 (values
  // of neighbouring cells differ by less than 0.01).
  tables::testing::ScopedTableDir dir;
  Assembled vs[3];
  const Family fams[3] = {Family::Low, Family::Medium, Family::Main};
  for (int k = 0; k < 3; ++k) {
    const Grid g = grid_for(fams[k]);
    vs[k] = synthetic(g);
    Fit fit;
    if (fams[k] == Family::Main) fit = fit_asymptotic(g, vs[k], kFitFrom);
    tables::testing::write_text_file(dir.path(), g.file,
                                     file_text(g, vs[k], fams[k] == Family::Main ? &fit : nullptr));
  }
  tables::testing::reset_CMaxinf();
  double worst = 0;
  const Grid low = grid_for(Family::Low);
  for (int c = 0; c <= 832; c += 7)  // mu <= 12
    for (int r = 1; r < 79; r += 3) {  // row 1 is forced to 0.8 in columns 2..112
      const double cl = low.level(r), mu = low.means[c];
      const std::int64_t one = 1;
      const double d = std::fabs(CMaxinf(cl, one, mu) - vs[0].value(c, 0, r));
      EXPECT_LE(d, 1e-12) << "low table column " << c + 1 << " row " << r + 1;
      worst = std::max(worst, d);
    }
  const Grid med = grid_for(Family::Medium);
  for (int c = 298; c < 722; c += 5)  // 12 < mu <= 54.5
    for (std::int64_t p = 1; p <= 7; ++p)
      for (int r = 0; r < 39; r += 2) {
        const double cl = med.level(r), mu = med.means[c];
        const double d = std::fabs(CMaxinf(cl, p, mu) - vs[1].value(c, static_cast<int>(p - 1), r));
        EXPECT_LE(d, 1e-12) << "medium table column " << c + 1 << " plane " << p << " row " << r + 1;
        worst = std::max(worst, d);
      }
  const Grid mn = grid_for(Family::Main);
  for (int c = 1; c < 49; ++c)
    for (std::int64_t p = 1; p <= 7; ++p)
      for (int r = 0; r < 39; r += 3) {
        const double cl = mn.level(r), mu = mn.means[c];
        const double d = std::fabs(CMaxinf(cl, p, mu) - vs[2].value(c, static_cast<int>(p - 1), r));
        EXPECT_LE(d, 1e-12) << "main table column " << c + 1 << " plane " << p << " row " << r + 1;
        worst = std::max(worst, d);
      }
  EXPECT_LE(worst, 1e-12);
}

TEST(SimulateTrials, MarksAtomsExactlyAtTheEndPointLevelOfTheirEventCount) {
  // Fixture interval tables (closed forms) stand in for the generated ones.
  tables::testing::ScopedTableDir dir;
  tables::testing::write_all_simple_tables(dir.path());
  tables::testing::reset_all();
  const double mu = 2.5;
  const std::int64_t trials = 4000;
  const common::PoissonInverse inv(mu);
  std::vector<Entry> e(static_cast<std::size_t>(trials * 2));
  Workspace ws;
  TrialCounts counts;
  const double fmins[2] = {kFmins[0], kFmins[6]};
  simulate_trials(5, FileId::CMaxflowNew, trials, 0, trials, inv, fmins, e.data(), trials, ws, counts);
  EXPECT_EQ(counts.failed, 0);
  std::int64_t atoms = 0;
  for (std::int64_t k = 0; k < 2 * trials; ++k) {
    const Entry& x = e[static_cast<std::size_t>(k)];
    ASSERT_GE(x.cmax, 0.0);
    ASSERT_LE(x.cmax, 1.0);
    if (x.atom < 0) continue;
    ++atoms;
    ASSERT_EQ(x.cmax, atom_value(x.atom, mu)) << "trial " << k % trials;
  }
  // Every trial without events (share e^-2.5 = 8.2 %) is an atom in both planes.
  EXPECT_GE(atoms, 2 * static_cast<std::int64_t>(trials * std::exp(-mu)) - 2);
  // With fmin = 0.5 fewer sizes take part, so CMax cannot be larger than with fmin = 0.
  for (std::int64_t t = 0; t < trials; ++t)
    ASSERT_LE(e[static_cast<std::size_t>(trials + t)].cmax, e[static_cast<std::size_t>(t)].cmax);
}

TEST(Quantiles, HoldTheirLevelOnIndependentExperiments) {
  // The quantile at cl from one set of 20000 experiments, checked on another 20000 (other seed):
  // the share at or below it is at least cl, and the share strictly below it at most cl, each
  // up to 4 standard errors of the difference of two estimates, sqrt(2 cl (1 - cl) / 20000).
  tables::testing::ScopedTableDir dir;
  tables::testing::write_all_simple_tables(dir.path());
  tables::testing::reset_all();
  const std::int64_t trials = 20000;
  for (double mu : {2.0, 4.0, 9.0}) {
    const common::PoissonInverse inv(mu);
    std::vector<Entry> a(trials), b(trials);
    Workspace ws;
    TrialCounts counts;
    const double fmin0[1] = {0.0};
    simulate_trials(1, FileId::CMaxflowNew, trials, 0, trials, inv, fmin0, a.data(), trials, ws, counts);
    simulate_trials(2, FileId::CMaxflowNew, trials, 0, trials, inv, fmin0, b.data(), trials, ws, counts);
    sort_entries(a);
    sort_entries(b);
    for (std::int64_t num : {320, 360, 396}) {  // 0.8, 0.9, 0.99
      const double cl = num / 400.0;
      const double tol = 4 * std::sqrt(2 * cl * (1 - cl) / trials);
      const Quantile qa = quantile_of_sorted(a, num, 400);
      const Quantile qb = quantile_of_sorted(b, num, 400);
      (void)qb;
      std::int64_t le = 0, lt = 0;
      for (const Entry& x : b) {
        le += x.cmax <= qa.q;
        lt += x.cmax < qa.q;
      }
      EXPECT_GE(static_cast<double>(le) / trials, cl - tol) << "mu " << mu << " cl " << cl;
      EXPECT_LE(static_cast<double>(lt) / trials, cl + tol) << "mu " << mu << " cl " << cl;
    }
  }
}

}  // namespace
}  // namespace tablegen::cmax
