// y_vs_CLf: table region, the small-fraction mappings, the normal-quantile branch, the status
// codes, the level 0.975 and the 32-bit staging of the file.
//
// Fixture: t(j, k) = (j + k)/32, a multiple of 1/32 (exact in five decimals and in a 32-bit float),
// linear in the row number j and the column number k. Bilinear interpolation then gives
// t = (J + K)/32 with J the fractional row of the level on its grid (step 0.001 below 0.975, rows
// 1..175; step 0.0001 from row 176 = 0.975) and K = f nf, and y = (t + 1.7 ln f)/(1 - 0.3 ln f).
//
// Tolerance: the fractional row is (cl - cls(icl))/dcl; cl and cls(icl) are each within an ulp
// of a number below 1, so their difference is within 2 eps, i.e. 2 eps / 1e-4 = 4.4e-12 in J at
// the fine step; divided by 32 and by (1 - 0.3 ln f) >= 1 this stays below 2e-13. The remaining
// roundings are a few eps of values below 20. 1e-12 covers both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "special/special.h"
#include "tables/tables.h"
#include "tables/test_support.h"
#include "tables/testing.h"

namespace {

namespace tt = tables::testing;
constexpr double kTol = 1e-12;

double row_of(double cl) { return cl < 0.975 ? (cl - 0.799) / 0.001 : 176.0 + (cl - 0.975) / 0.0001; }

double y_expected(double cl, double f, int nf) {
  const double t = (row_of(cl) + f * nf) / 32.0;
  const double flog = std::log(f);
  return (t + 1.7 * flog) / (1.0 - 0.3 * flog);
}

class YvsClfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::reset_all();
    tt::write_y_vs_CLf(dir_.path(), 100, [](int j, int k) { return (j + k) / 32.0; });
  }
  void TearDown() override { tt::reset_all(); }
  tt::ScopedTableDir dir_;
};

TEST_F(YvsClfTest, MainRegionInterpolatesTheTableAndUndoesTheTransform) {
  struct Case {
    double cl, f;
  };
  const Case cases[] = {{0.9, 0.5},     {0.8, 0.01},    {0.9999, 0.5},  {0.9755, 1.0},
                        {0.97, 0.0234}, {0.974, 0.77},  {0.8005, 0.99}, {0.99, 0.015},
                        {0.9749, 0.3},  {0.9871, 0.123}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cl " << c.cl << " f " << c.f);
    std::int64_t istat = -1;
    EXPECT_NEAR(y_vs_CLf(c.cl, c.f, istat), y_expected(c.cl, c.f, 100), kTol);
    EXPECT_EQ(istat, 0);
  }
}

TEST_F(YvsClfTest, LevelPoint975UsesItsOwnRowNotATenStepExtrapolation) {
  // Row 176 holds 0.975: t = (176 + K)/32. The bare bin formula would have taken rows 175/176
  // with a weight near 10, i.e. a row coordinate near 185.
  for (double f : {0.3, 0.01, 1.0}) {
    SCOPED_TRACE(f);
    std::int64_t istat = -1;
    const double flog = std::log(f);
    const double expected = ((176.0 + f * 100) / 32.0 + 1.7 * flog) / (1.0 - 0.3 * flog);
    EXPECT_NEAR(y_vs_CLf(0.975, f, istat), expected, kTol);
    EXPECT_EQ(istat, 0);
  }
}

TEST_F(YvsClfTest, SmallFractionsAreMappedToTheReferenceFractions) {
  struct Case {
    double clin, fin;
    double fref;  // the reference fraction expected to serve the mapped level
  };
  // 0.5 at 0.005: about 0.708 at 0.01 (below 0.8), about 0.969 at 0.1.
  // 0.9 at 0.005: about 0.949 at 0.01.  0.7 at 0.008: about 0.752 at 0.01, 0.974 at 0.1 (a level
  // below 0.8 with a fraction below 0.01 is not status 5).
  const Case cases[] = {{0.5, 0.005, 0.1}, {0.9, 0.005, 0.01}, {0.7, 0.008, 0.1}, {0.99, 0.002, 0.01}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "clin " << c.clin << " fin " << c.fin);
    const double mapped = std::pow(c.clin, (1.0 / c.fref - 0.94) / (1.0 / c.fin - 0.94));
    ASSERT_GE(mapped, 0.8);
    ASSERT_LE(mapped, 0.9999);
    std::int64_t istat = -1;
    EXPECT_NEAR(y_vs_CLf(c.clin, c.fin, istat), y_expected(mapped, c.fref, 100), kTol);
    EXPECT_EQ(istat, 1);
  }
}

TEST_F(YvsClfTest, SmallFractionsOutsideBothMappingsUseTheNormalQuantile) {
  // 0.9999 at 0.001 maps to about 0.99999 at 0.01, above 0.9999, and is not retried at 0.1;
  // 0.9995 at 1e-4 likewise; 0.05 at 0.009 maps to about 0.068 at 0.01 and 0.78 at 0.1.
  struct Case {
    double clin, fin;
  };
  const Case cases[] = {{0.9999, 0.001}, {0.05, 0.009}, {0.9995, 1e-4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "clin " << c.clin << " fin " << c.fin);
    const double arg = std::pow(c.clin, 0.051 / (1.0 / c.fin - 0.946));
    std::int64_t istat = -1;
    const double y = y_vs_CLf(c.clin, c.fin, istat);
    EXPECT_EQ(istat, 2);
    EXPECT_EQ(y, -DGAUSN(arg));
    // Cross-check with an independent normal quantile (bisection on erfc): DGAUSN is accurate to
    // far better than 1e-6 over this range.
    EXPECT_NEAR(y, -tt::normal_quantile(arg), 1e-6);
  }
}

TEST_F(YvsClfTest, StatusCodesWithoutAValueReturnMinusTen) {
  struct Case {
    double clin, fin;
    std::int64_t istat;
  };
  const Case cases[] = {
      {0.99995, 0.5, 3}, {0.99995, 2.0, 3},  // the level test comes first
      {0.9, 1.5, 4},     {0.7, 1.0001, 4},
      {0.79, 0.5, 5},    {0.5, 0.01, 5},
      {0.9, 0.0, 6},  // 1/fin is infinite: the normal quantile's argument is 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "clin " << c.clin << " fin " << c.fin);
    std::int64_t istat = -1;
    EXPECT_EQ(y_vs_CLf(c.clin, c.fin, istat), -10.0);
    EXPECT_EQ(istat, c.istat);
  }
}

TEST_F(YvsClfTest, TableValuesAreReadThroughSinglePrecision) {
  // A value 0.1 in the file is held as the float nearest to 0.1, widened: at an exact grid point
  // (row 1 = 0.8, f = 1 so that ln f = 0 and the column nf alone) the result is that float.
  tt::reset_all();
  tt::write_y_vs_CLf(dir_.path(), 100, [](int, int) { return 0.1; });
  std::int64_t istat = -1;
  const double y = y_vs_CLf(0.8, 1.0, istat);
  EXPECT_EQ(istat, 0);
  EXPECT_NEAR(y, static_cast<double>(0.1f), 2 * tables::testing::kEps);
  EXPECT_GT(std::fabs(y - 0.1), 1e-9);  // the float is 1.49e-9 away from 0.1
}

TEST_F(YvsClfTest, AFirstCallWithoutAValueStillLoadsTheTable) {
  std::int64_t istat = -1;
  EXPECT_EQ(y_vs_CLf(0.99995, 0.5, istat), -10.0);
  EXPECT_EQ(istat, 3);
  std::remove((dir_.path() + "/y_vs_CLf.txt").c_str());
  EXPECT_NEAR(y_vs_CLf(0.9, 0.5, istat), y_expected(0.9, 0.5, 100), kTol);
  EXPECT_EQ(istat, 0);
}

TEST_F(YvsClfTest, FewerColumnsClampTheFractionBinToTheLastPair) {
  tt::reset_all();
  tt::write_y_vs_CLf(dir_.path(), 20, [](int j, int k) { return (j + k) / 32.0; });
  for (double f : {0.01, 0.03, 0.5, 1.0}) {  // f nf below 1 is extrapolated from columns 1 and 2
    SCOPED_TRACE(f);
    std::int64_t istat = -1;
    EXPECT_NEAR(y_vs_CLf(0.93, f, istat), y_expected(0.93, f, 20), kTol);
    EXPECT_EQ(istat, 0);
  }
}

}  // namespace
