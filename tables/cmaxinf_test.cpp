// CMaxinf: the three roads (low-mean, medium-mean, main table with its asymptotic form), the forced
// 0.8 entries, the comparison with cl, the range stops and the reloads of usenewcmax.
//
// Fixture ("linear" tables): every stored value is a multiple of 1/32 (exact in the file's five
// decimals and in binary) and linear in the row and column numbers, so that each bilinear
// interpolation equals a closed form of the fractional row r and column kappa:
//   table3(i, k)    = 2 + (i + k)/32                      low-mean grid, "CMaxflowNew.txt"
//   table2(i, j, k) = 40 + j + (i + k)/32                 medium-mean grid, "CMaxfLow.txt"
//   table(i, j, k)  = 100 + j + i/32 + 4k                 main table, "CMaxf.txt"
//   a(i, j) = 200 + j + i/32, b(i, j) = 64 + i/8          asymptotic coefficients
// All values exceed every cl, so the result is the interpolated value itself.
//
// Tolerance: the fractional coordinates come from a few roundings of products such as
// (cl - cls(i)) / 0.0025 or 80 mu - 127, each within 4 eps of its operands' magnitude divided by
// the grid step (at most about 1e-12 in kappa for the main table's ln-mean step of 0.094 and
// |ln mu| < 9); the values are below 400, so their own rounding is below 400 * 4 eps = 3.6e-13.
// A tolerance of 1e-11 covers both with margin and is still far below any grid step (1/32).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tables/tables.h"
#include "tables/test_support.h"
#include "tables/testing.h"

namespace {

namespace tt = tables::testing;
using tables::testing::read_file;
using tables::testing::redirect_stdout;

constexpr double kTol = 1e-11;

void write_linear_cmax(const std::string& dir, bool coefficients,
                       const std::vector<double>& mus = tt::default_main_mus()) {
  tt::CMaxfContent c;
  c.mus = mus;
  c.value = [](int i, int j, int k) { return 100.0 + j + i / 32.0 + 4.0 * k; };
  c.with_coefficients = coefficients;
  c.a = [](int i, int j) { return 200.0 + j + i / 32.0; };
  c.b = [](int i, int) { return 64.0 + i / 8.0; };
  tt::write_CMaxf(dir, c);
  tt::write_CMaxfLow(dir, 40, 7, 730, [](int i, int j, int k) { return 40.0 + j + (i + k) / 32.0; });
  tt::write_CMaxflowNew(dir, 840, [](int i, int k) { return 2.0 + (i + k) / 32.0; });
}

// Fractional row of cl on the low-mean levels (step 0.0025) and on the other tables' (0.005).
double low_row(double cl) { return 1.0 + (cl - 0.8) / 0.0025; }
double row(double cl) { return 1.0 + (cl - 0.8) / 0.005; }

double low_expected(double cl, double mu) {
  const double kappa = 80.0 * mu - 127.0 < 1.0 ? 1.0 : 80.0 * mu - 127.0;
  return 2.0 + (low_row(cl) + kappa) / 32.0;
}

double medium_kappa(double mu) {
  if (mu < 6.0) return 40.0 * mu - 63.0;
  if (mu < 12.0) return 20.0 * mu + 57.0;
  return 10.0 * mu + 177.0;
}
double medium_expected(double cl, int j, double mu) {
  return 40.0 + j + (row(cl) + medium_kappa(mu)) / 32.0;
}

// Main table: fractional column in ln(mean) between the bracketing stored means, extrapolated
// from the first two below mus(1), held at the last column above it.
double main_expected(double cl, int j, double mu, const std::vector<double>& mus) {
  const int n = static_cast<int>(mus.size());
  double kappa;
  if (mu > mus[n - 1]) {
    kappa = n;
  } else {
    int k = 1;  // bracket mus(k) .. mus(k+1), 1-based
    while (k < n - 1 && mu > mus[k]) ++k;
    kappa = k + (std::log(mu) - std::log(mus[k - 1])) / (std::log(mus[k]) - std::log(mus[k - 1]));
  }
  return 100.0 + j + row(cl) / 32.0 + 4.0 * kappa;
}

double asym_expected(double cl, int j, double mu) {
  return 200.0 + j + row(cl) / 32.0 + (64.0 + row(cl) / 8.0) / std::sqrt(mu);
}

struct Case {
  double cl;
  int ifmin;
  double mu;
};

class CMaxinfTest : public ::testing::Test {
 protected:
  void SetUp() override { tt::reset_all(); }
  void TearDown() override { tt::reset_all(); }
  tt::ScopedTableDir dir_;
};

TEST_F(CMaxinfTest, LowMeanRoadInterpolatesBilinearlyInLevelAndMean) {
  write_linear_cmax(dir_.path(), false);
  // Means up to 12 inclusive; levels over the whole accepted range of the 80 rows.
  const Case cases[] = {{0.9, 1, 12.0},    {0.85, 3, 5.0},  {0.8123, 1, 3.3},  {0.99, 7, 7.77},
                        {0.9974, 2, 11.99}, {0.9, 1, 3.0125}, {0.95, 1, 1.6}, {0.8777, 4, 6.54321}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cl " << c.cl << " ifmin " << c.ifmin << " mu " << c.mu);
    EXPECT_NEAR(CMaxinf(c.cl, c.ifmin, c.mu), low_expected(c.cl, c.mu), kTol);
  }
}

TEST_F(CMaxinfTest, LowMeanRoadForcesTheLowestRowToPointEightInColumnsTwoTo112Only) {
  write_linear_cmax(dir_.path(), false);
  // At cl = 0.8 (row 1 alone) the forced 0.8 is the value, and the result is cl = 0.8 itself.
  for (double mu : {1.6125, 2.0, 2.5, 2.9875}) {
    SCOPED_TRACE(mu);
    EXPECT_NEAR(CMaxinf(0.8, 1, mu), 0.8, 4 * tables::testing::kEps);
  }
  // Columns 1 (mean 1.6) and 113 (mean 3.0) keep the file's values.
  EXPECT_NEAR(CMaxinf(0.8, 1, 1.6), 2.0 + (1.0 + 1.0) / 32.0, kTol);
  EXPECT_NEAR(CMaxinf(0.8, 1, 3.0), 2.0 + (1.0 + 113.0) / 32.0, kTol);
  // Between rows 1 and 2 the forced entry is mixed in: cl = 0.801 is 0.4 of the way to row 2.
  const double k = 80.0 * 2.0 - 127.0;  // column 33
  EXPECT_NEAR(CMaxinf(0.801, 1, 2.0), 0.6 * 0.8 + 0.4 * (2.0 + (2.0 + k) / 32.0), kTol);
}

TEST_F(CMaxinfTest, LowMeanRoadBelowOnePointSixTakesTheFirstColumn) {
  write_linear_cmax(dir_.path(), false);
  for (double mu : {1.59, 1.2, 1.0, 0.0, -3.0}) {
    SCOPED_TRACE(mu);
    EXPECT_NEAR(CMaxinf(0.9, 1, mu), 2.0 + (low_row(0.9) + 1.0) / 32.0, kTol);
  }
}

TEST_F(CMaxinfTest, MediumRoadServesMeansAboveTwelveUpTo54Point5InThePlaneOfIfmin) {
  write_linear_cmax(dir_.path(), false);
  const Case cases[] = {{0.9, 1, 12.0001}, {0.9, 3, 54.5}, {0.95, 7, 30.05}, {0.8, 2, 12.5},
                        {0.994, 5, 44.44}, {0.83, 6, 20.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cl " << c.cl << " ifmin " << c.ifmin << " mu " << c.mu);
    EXPECT_NEAR(CMaxinf(c.cl, c.ifmin, c.mu), medium_expected(c.cl, c.ifmin, c.mu), kTol);
  }
}

TEST_F(CMaxinfTest, WithTheLowMeanTableOffTheMediumRoadServesLowMeansAndGivesZeroBelowOnePointSix) {
  write_linear_cmax(dir_.path(), false);
  EXPECT_NEAR(CMaxinf(0.9, 1, 5.0), low_expected(0.9, 5.0), kTol);  // loads with table3
  usenewcmax(false);
  const Case cases[] = {{0.9, 1, 6.0}, {0.85, 2, 1.6}, {0.9, 4, 3.3}, {0.9, 1, 12.0}, {0.97, 7, 9.99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cl " << c.cl << " ifmin " << c.ifmin << " mu " << c.mu);
    EXPECT_NEAR(CMaxinf(c.cl, c.ifmin, c.mu), medium_expected(c.cl, c.ifmin, c.mu), kTol);
  }
  // Below 1.6 the medium road returns 0 at once, with no comparison with cl.
  EXPECT_EQ(CMaxinf(0.9, 1, 1.0), 0.0);
  EXPECT_EQ(CMaxinf(0.9, 1, 1.59), 0.0);
}

TEST_F(CMaxinfTest, MainRoadInterpolatesInLogMeanFromEveryQuarterStart) {
  const auto mus = tt::default_main_mus();  // 49 means: quarter positions 12, 24, 36
  write_linear_cmax(dir_.path(), false, mus);
  std::vector<double> means = {54.55,  // below mus(1): extrapolated from columns 1 and 2
                               mus[0], mus[1], std::sqrt(mus[0] * mus[1]), mus[11],
                               std::sqrt(mus[11] * mus[12]), mus[23], std::sqrt(mus[23] * mus[24]),
                               mus[35], std::sqrt(mus[35] * mus[36]), std::sqrt(mus[47] * mus[48]),
                               mus[48]};
  for (double mu : means) {
    for (int j : {1, 7}) {
      SCOPED_TRACE(::testing::Message() << "mu " << mu << " ifmin " << j);
      EXPECT_NEAR(CMaxinf(0.93, j, mu), main_expected(0.93, j, mu, mus), kTol);
    }
  }
}

TEST_F(CMaxinfTest, MainRoadHoldsTheLastColumnAboveItsMeanWithoutCoefficients) {
  const auto mus = tt::default_main_mus();
  write_linear_cmax(dir_.path(), false, mus);
  for (double mu : {5000.5, 1e4, 1e7}) {
    SCOPED_TRACE(mu);
    EXPECT_NEAR(CMaxinf(0.9, 2, mu), 100.0 + 2 + row(0.9) / 32.0 + 4.0 * 49, kTol);
  }
}

TEST_F(CMaxinfTest, AsymptoticFormServesMeansAboveTheLastColumn) {
  const auto mus = tt::default_main_mus();
  write_linear_cmax(dir_.path(), true, mus);
  const Case cases[] = {{0.9, 1, 1e4}, {0.95, 7, 5000.5}, {0.8, 3, 2.5e5}, {0.9949, 2, 7777.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cl " << c.cl << " ifmin " << c.ifmin << " mu " << c.mu);
    EXPECT_NEAR(CMaxinf(c.cl, c.ifmin, c.mu), asym_expected(c.cl, c.ifmin, c.mu), kTol);
  }
  // Inside the main table the coefficients play no part.
  EXPECT_NEAR(CMaxinf(0.9, 1, mus[20]), main_expected(0.9, 1, mus[20], mus), kTol);
}

TEST_F(CMaxinfTest, AsymptoticFormReplacesTheMediumTableAboveAShortMainTable) {
  const std::vector<double> mus = {20.0, 25.0, 30.0, 35.0, 40.0};
  write_linear_cmax(dir_.path(), true, mus);
  EXPECT_NEAR(CMaxinf(0.9, 2, 49.0), asym_expected(0.9, 2, 49.0), kTol);
  EXPECT_NEAR(CMaxinf(0.9, 2, 40.0), medium_expected(0.9, 2, 40.0), kTol);  // not above mus(5)
  EXPECT_NEAR(CMaxinf(0.9, 2, 10.0), low_expected(0.9, 10.0), kTol);        // low road unaffected
}

TEST_F(CMaxinfTest, LevelPointNineGivesTheValueOfTheNinetyPercentRowOnEveryRoad) {
  write_linear_cmax(dir_.path(), false);
  // Row 41 of table3 and row 21 of the others hold cl = 0.9.
  EXPECT_NEAR(CMaxinf(0.9, 1, 7.0), 2.0 + (41.0 + 80.0 * 7.0 - 127.0) / 32.0, kTol);
  EXPECT_NEAR(CMaxinf(0.9, 1, 20.0), 40.0 + 1 + (21.0 + 377.0) / 32.0, kTol);
  const auto mus = tt::default_main_mus();
  EXPECT_NEAR(CMaxinf(0.9, 1, mus[5]), 100.0 + 1 + 21.0 / 32.0 + 4.0 * 6, kTol);
}

TEST_F(CMaxinfTest, ResultIsNeverBelowClOnAnyRoad) {
  // Every critical value 0.5: the result is cl itself on each road.
  tt::write_cmax_tables(dir_.path(), [](double, int, double) { return 0.5; },
                        [](double, int) { return 0.5; }, [](double, int) { return 0.0; });
  for (double mu : {2.0, 5.0, 12.0, 30.0, 54.5, 100.0, 1e5}) {
    SCOPED_TRACE(mu);
    EXPECT_EQ(CMaxinf(0.9, 1, mu), 0.9);
    EXPECT_EQ(CMaxinf(0.83, 4, mu), 0.83);
  }
}

TEST_F(CMaxinfTest, ConstantFixtureGivesItsValueWhereItExceedsCl) {
  tt::write_cmax_constant(dir_.path(), 0.95);
  for (double mu : {1.7, 4.0, 12.0, 33.0, 60.0, 1e6}) {
    SCOPED_TRACE(mu);
    EXPECT_NEAR(CMaxinf(0.9, 1, mu), 0.95, 4 * tables::testing::kEps);
  }
}

TEST_F(CMaxinfTest, LevelsJustBelowPointEightAreExtrapolatedFromTheFirstTwoRows) {
  write_linear_cmax(dir_.path(), false);
  // (0.797 - 0.7975) * 400 = -0.2 truncates to 0, taken as bin 1; row coordinate -0.2 + 1.
  EXPECT_NEAR(CMaxinf(0.797, 1, 4.0), low_expected(0.797, 4.0), kTol);
  // (0.7925 - 0.795) * 200 = -0.5 truncates to 0 likewise on the medium road.
  EXPECT_NEAR(CMaxinf(0.7925, 1, 30.0), medium_expected(0.7925, 1, 30.0), kTol);
}

using CMaxinfDeathTest = CMaxinfTest;

TEST_F(CMaxinfDeathTest, IfminOutsideItsRangeWritesItsMessageAndStopsNormallyOnEveryRoad) {
  write_linear_cmax(dir_.path(), false);
  struct Stop {
    std::int64_t ifmin;
    double mu;
    const char* line;
  };
  const Stop stops[] = {{0, 5.0, "        0 is outside the allowed range of Ifmin values\n"},
                        {8, 30.0, "        8 is outside the allowed range of Ifmin values\n"},
                        {-3, 100.0, "       -3 is outside the allowed range of Ifmin values\n"}};
  const std::string out = dir_.path() + "/stdout.txt";
  for (const auto& s : stops) {
    SCOPED_TRACE(s.ifmin);
    EXPECT_EXIT(
        {
          redirect_stdout(out);
          CMaxinf(0.9, s.ifmin, s.mu);
          std::_Exit(7);  // not reached when the run stops
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(out), s.line);
  }
}

TEST_F(CMaxinfDeathTest, LevelOutsideTheRoadsBinsWritesItsMessageAndStopsNormally) {
  write_linear_cmax(dir_.path(), false);
  struct Stop {
    double cl;
    double mu;
    const char* line;
  };
  const Stop stops[] = {{0.79, 5.0, "   0.7900 is outside the allowed range of CL values\n"},
                        {0.998, 5.0, "   0.9980 is outside the allowed range of CL values\n"},
                        {0.789, 30.0, "   0.7890 is outside the allowed range of CL values\n"},
                        {0.996, 100.0, "   0.9960 is outside the allowed range of CL values\n"},
                        {1.5, 30.0, "   1.5000 is outside the allowed range of CL values\n"}};
  const std::string out = dir_.path() + "/stdout.txt";
  for (const auto& s : stops) {
    SCOPED_TRACE(s.cl);
    EXPECT_EXIT(
        {
          redirect_stdout(out);
          CMaxinf(s.cl, 1, s.mu);
          std::_Exit(7);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(out), s.line);
  }
}

TEST_F(CMaxinfTest, UsenewcmaxTrueReloadsAllThreeFiles) {
  write_linear_cmax(dir_.path(), false);
  EXPECT_NEAR(CMaxinf(0.9, 1, 5.0), low_expected(0.9, 5.0), kTol);
  // New files, every value raised by 1/2 (and coefficients added): seen only after the switch.
  tt::CMaxfContent c;
  c.value = [](int i, int j, int k) { return 100.5 + j + i / 32.0 + 4.0 * k; };
  c.with_coefficients = true;
  c.a = [](int i, int j) { return 200.0 + j + i / 32.0; };
  c.b = [](int i, int) { return 64.0 + i / 8.0; };
  tt::write_CMaxf(dir_.path(), c);
  tt::write_CMaxfLow(dir_.path(), 40, 7, 730, [](int i, int j, int k) { return 40.5 + j + (i + k) / 32.0; });
  tt::write_CMaxflowNew(dir_.path(), 840, [](int i, int k) { return 2.5 + (i + k) / 32.0; });
  EXPECT_NEAR(CMaxinf(0.9, 1, 5.0), low_expected(0.9, 5.0), kTol);  // not reloaded yet
  EXPECT_EQ(usenewcmax(true), 0.0);
  EXPECT_NEAR(CMaxinf(0.9, 1, 5.0), low_expected(0.9, 5.0) + 0.5, kTol);
  EXPECT_NEAR(CMaxinf(0.9, 1, 30.0), medium_expected(0.9, 1, 30.0) + 0.5, kTol);
  const auto mus = tt::default_main_mus();
  EXPECT_NEAR(CMaxinf(0.9, 1, mus[3]), main_expected(0.9, 1, mus[3], mus) + 0.5, kTol);
  EXPECT_NEAR(CMaxinf(0.9, 1, 1e4), asym_expected(0.9, 1, 1e4), kTol);
}

TEST_F(CMaxinfTest, UsenewcmaxFalseReloadsWithoutOpeningTheLowMeanFile) {
  write_linear_cmax(dir_.path(), false);
  EXPECT_NEAR(CMaxinf(0.9, 1, 5.0), low_expected(0.9, 5.0), kTol);
  std::remove((dir_.path() + "/CMaxflowNew.txt").c_str());
  usenewcmax(false);
  EXPECT_NEAR(CMaxinf(0.9, 1, 5.0), medium_expected(0.9, 1, 5.0), kTol);
}

}  // namespace
