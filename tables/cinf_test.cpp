// Cinf: the transformed excess, the bilinear table value with its clamped bins, the small-fraction
// power and the status codes.
//
// Fixture: ylow = -4, yhigh = 6, ntable = 100 (dy = 0.1), table(k, c) = (k + c)/64 (multiples of
// 1/64: exact in six decimals and in a 32-bit float), except row 1, which holds 50 so that any use
// of it shows. Interpolation and the extrapolations of the clamped bins are exact on data linear
// in the row and column numbers, so inside the table
//   C = (ybin + fbin)/64,  ybin = (ytemp - ylow)/dy,  fbin = f nf,
//   ytemp = y (1 - 0.3 ln f) - 1.7 ln f.
//
// Tolerance: ybin is (ytemp + 4)/0.1 with |ytemp| <= 6; its roundings are a few eps of 10 over
// 0.1, about 4 * 10 * eps / 0.1 = 9e-14 in ybin, 1.4e-15 in C. 1e-13 is used; after the power
// of the small-fraction branch the relative error kTol/C of the base is multiplied by the
// exponent, and that is the tolerance there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tables/tables.h"
#include "tables/test_support.h"
#include "tables/testing.h"

namespace {

namespace tt = tables::testing;
constexpr double kTol = 1e-13;

double ytemp_of(double y, double f) {
  const double flog = std::log(f);
  return y * (1.0 - 0.3 * flog) - 1.7 * flog;
}

double c_expected(double y, double f, int nf) {
  return ((ytemp_of(y, f) + 4.0) / 0.1 + f * nf) / 64.0;
}

class CinfTest : public ::testing::Test {
 protected:
  void write(int nf) {
    tt::write_ymintable(dir_.path(), -4.0, 6.0, nf, 100,
                        [](int k, int c) { return k == 1 ? 50.0 : (k + c) / 64.0; });
  }
  void SetUp() override {
    tt::reset_all();
    write(100);
  }
  void TearDown() override { tt::reset_all(); }
  tt::ScopedTableDir dir_;
};

TEST_F(CinfTest, InsideTheTableTheValueIsBilinearInTransformedExcessAndFraction) {
  struct Case {
    double y, f;
  };
  // All with ytemp inside [-4, 6].
  const Case cases[] = {{0.0, 0.5},  {-2.0, 0.01}, {-0.7, 0.123}, {2.5, 0.99},
                        {-1.0, 1.0}, {-0.4, 0.0371}, {-0.2, 0.6789}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "y " << c.y << " f " << c.f);
    std::int64_t istat = -1;
    EXPECT_NEAR(Cinf(c.y, c.f, istat), c_expected(c.y, c.f, 100), kTol);
    EXPECT_EQ(istat, 0);
  }
}

TEST_F(CinfTest, TheEndsOfTheExcessRangeUseTheNearestRowsAndNeverRowOne) {
  std::int64_t istat = -1;
  // At f = 1 the transform is the identity. y = yhigh: row 100 alone, column 100 alone.
  EXPECT_NEAR(Cinf(6.0, 1.0, istat), (100.0 + 100.0) / 64.0, kTol);
  EXPECT_EQ(istat, 0);
  // y = ylow: ybin = 0, rows 2 and 3 extrapolated (3 T(2) - 2 T(3)); row 1 (50) plays no part.
  EXPECT_NEAR(Cinf(-4.0, 1.0, istat), (0.0 + 100.0) / 64.0, kTol);
  EXPECT_EQ(istat, 0);
  EXPECT_NEAR(Cinf(-3.95, 1.0, istat), (0.5 + 100.0) / 64.0, kTol);
  EXPECT_EQ(istat, 0);
}

TEST_F(CinfTest, OutsideTheExcessRangeTheLevelIsOneBelowAndZeroAbove) {
  struct Case {
    double y, f, result;
    std::int64_t istat;
  };
  const Case cases[] = {{-4.001, 1.0, 1.0, 2}, {-50.0, 0.3, 1.0, 2}, {6.001, 1.0, 0.0, 3},
                        {40.0, 0.3, 0.0, 3},
                        // with a fraction below 0.01 these statuses replace 1, and no power is applied
                        {-50.0, 0.001, 1.0, 2}, {40.0, 0.001, 0.0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "y " << c.y << " f " << c.f);
    std::int64_t istat = -1;
    EXPECT_EQ(Cinf(c.y, c.f, istat), c.result);
    EXPECT_EQ(istat, c.istat);
  }
}

TEST_F(CinfTest, FractionsOutsideZeroToOneGiveOneWithTheirStatus) {
  struct Case {
    double f;
    std::int64_t istat;
  };
  const Case cases[] = {{1.0001, 4}, {3.0, 4}, {0.0, 5}, {1e-11, 5}, {-0.5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    std::int64_t istat = -1;
    EXPECT_EQ(Cinf(0.3, c.f, istat), 1.0);
    EXPECT_EQ(istat, c.istat);
  }
}

TEST_F(CinfTest, SmallFractionsAreAnsweredAtOnePercentAndRaisedToAPower) {
  // At f = 0.01, ytemp = 2.38 y + 7.83: y = -3 and -4.5 give ytemp 0.68 and -2.89 (C = 0.75, 0.19).
  for (double fin : {0.005, 0.001, 1e-4}) {
    for (double y : {-3.0, -4.5}) {
      SCOPED_TRACE(::testing::Message() << "fin " << fin << " y " << y);
      const double base = c_expected(y, 0.01, 100);
      const double power = (1.0 / fin - 0.94) / 99.06;
      std::int64_t istat = -1;
      const double c = Cinf(y, fin, istat);
      EXPECT_EQ(istat, 1);
      const double expected = std::pow(base, power);
      // An absolute error kTol in the base is a relative one of kTol/base, multiplied by the power.
      EXPECT_NEAR(c, expected, std::fabs(expected) * (1.0 + power) * kTol / base);
    }
  }
  // fin = 0.01 exactly is answered directly, with column 1 alone (nf = 100).
  std::int64_t istat = -1;
  EXPECT_NEAR(Cinf(-2.0, 0.01, istat), c_expected(-2.0, 0.01, 100), kTol);
  EXPECT_EQ(istat, 0);
}

TEST_F(CinfTest, FewerColumnsClampTheFractionBinToTheFirstAndLastPairs) {
  tt::reset_all();
  write(50);  // f = 0.01 gives fbin 0.5, extrapolated from columns 1 and 2
  for (double f : {0.01, 0.015, 0.5, 1.0}) {
    SCOPED_TRACE(f);
    std::int64_t istat = -1;
    EXPECT_NEAR(Cinf(-2.0, f, istat), c_expected(-2.0, f, 50), kTol);
    EXPECT_EQ(istat, 0);
  }
}

TEST_F(CinfTest, AFirstCallThatNeedsNoTableStillLoadsIt) {
  std::int64_t istat = -1;
  EXPECT_EQ(Cinf(0.0, 2.0, istat), 1.0);
  EXPECT_EQ(istat, 4);
  std::remove((dir_.path() + "/ymintable.txt").c_str());
  EXPECT_NEAR(Cinf(0.0, 0.5, istat), c_expected(0.0, 0.5, 100), kTol);
}

TEST_F(CinfTest, TableValuesAreReadThroughSinglePrecision) {
  tt::reset_all();
  tt::write_ymintable(dir_.path(), -4.0, 6.0, 100, 100, [](int, int) { return 0.1; });
  std::int64_t istat = -1;
  EXPECT_NEAR(Cinf(0.0, 1.0, istat), static_cast<double>(0.1f), 2 * tables::testing::kEps);
  EXPECT_GT(std::fabs(Cinf(0.0, 1.0, istat) - 0.1), 1e-9);  // the float is 1.49e-9 away from 0.1
}

}  // namespace
