// Tests of the interval tables f(m): the largest expected share of an interval holding m events.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine_fixture.h"
#include "upperlim.h"

namespace {

using engine_testing::reference_interval_table;

std::vector<double> sorted_uniform_events(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2);
  for (int i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = u(gen);
  std::sort(fc.begin() + 1, fc.begin() + n + 1);
  fc.front() = 0.0;
  fc.back() = 1.0;
  return fc;
}

// Position of the first entry where two tables differ, or -1.
std::int64_t first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t m = 0; m < a.size(); ++m) {
    if (!(a[m] == b[m]) && !(std::isnan(a[m]) && std::isnan(b[m]))) return static_cast<std::int64_t>(m);
  }
  return -1;
}

TEST(IntervalTable, HoldsTheLargestGapOfEachSizeForAHandWorkedList) {
  // Events 1/8, 1/2, 5/8 (binary fractions, so every difference is exact):
  // gaps 1/8, 3/8, 1/8, 3/8; two-gap spans 1/2, 1/2, 1/2; three-gap spans 5/8, 7/8; whole 1.
  const std::vector<double> fc = {0.0, 0.125, 0.5, 0.625, 1.0};
  std::vector<double> f(4, -1.0);
  BuildIntervalTable(3, fc.data(), f.data());
  EXPECT_EQ(f, (std::vector<double>{0.375, 0.5, 0.875, 1.0}));
}

TEST(IntervalTable, AgreesBitForBitWithTheDoubleLoopAcrossBlockAndChunkBoundaries) {
  // Sizes around the lane count (8), the size block (32) and the start-point chunk (2048).
  for (int n : {1, 2, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 2047, 2048, 2049, 2100, 4200}) {
    const auto fc = sorted_uniform_events(n, 1000u + static_cast<std::uint64_t>(n));
    std::vector<double> f(static_cast<std::size_t>(n) + 1, -1.0);
    BuildIntervalTable(n, fc.data(), f.data());
    const auto ref = reference_interval_table(fc);
    const std::int64_t at = first_difference(f, ref);
    EXPECT_EQ(at, -1) << "n = " << n << ": first difference at m = " << at;
  }
}

TEST(IntervalTable, StartsFromZeroSoUnorderedFractionsNeverGiveNegativeEntries) {
  // Decreasing fractions: every difference that spans fewer than all events is negative.
  const std::vector<double> fc = {0.0, 0.9, 0.6, 0.3, 1.0};
  std::vector<double> f(4, -1.0);
  BuildIntervalTable(3, fc.data(), f.data());
  EXPECT_EQ(f, reference_interval_table(fc));
  for (double v : f) EXPECT_GE(v, 0.0);
  EXPECT_EQ(f[3], 1.0);
}

TEST(IntervalTable, IgnoresNotANumberDifferencesLikeTheStrictComparison) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto fc = sorted_uniform_events(40, 7);
  fc[17] = nan;
  std::vector<double> f(41, -1.0);
  BuildIntervalTable(40, fc.data(), f.data());
  const auto ref = reference_interval_table(fc);
  EXPECT_EQ(first_difference(f, ref), -1);
  for (double v : f) EXPECT_FALSE(std::isnan(v));
}

TEST(IntervalTable, NoEventsGivesTheWholeRange) {
  const std::vector<double> fc = {0.0, 1.0};
  double f = -1.0;
  BuildIntervalTable(0, fc.data(), &f);
  EXPECT_EQ(f, 1.0);
}

TEST(WeightedIntervalTable, AgreesBitForBitWithTheDoubleLoopOfItsFormula) {
  for (int n : {1, 5, 33, 70, 2049, 2300}) {
    const auto fc = sorted_uniform_events(n, 2000u + static_cast<std::uint64_t>(n));
    const auto fb = sorted_uniform_events(n, 3000u + static_cast<std::uint64_t>(n));
    for (double wb : {0.0, 0.3, 0.999}) {
      const double ws = 1.0 - wb;
      std::vector<double> f(static_cast<std::size_t>(n) + 1, -1.0);
      BuildWeightedIntervalTable(n, fc.data(), fb.data(), ws, wb, f.data());
      const auto ref = reference_interval_table(fc, fb, ws, wb);
      const std::int64_t at = first_difference(f, ref);
      EXPECT_EQ(at, -1) << "n = " << n << ", wb = " << wb << ": first difference at m = " << at;
    }
  }
}

TEST(WeightedIntervalTable, WithNoBackgroundShareEqualsThePlainTable) {
  const auto fc = sorted_uniform_events(300, 11);
  std::vector<double> fb(fc.size(), 0.5);  // never counts with weight 0
  std::vector<double> plain(301), weighted(301);
  BuildIntervalTable(300, fc.data(), plain.data());
  BuildWeightedIntervalTable(300, fc.data(), fb.data(), 1.0, 0.0, weighted.data());
  EXPECT_EQ(plain, weighted);
}

}  // namespace
