// Checks of the shipped "CLtableNew.txt" and "CLtable.txt" (data/tables/) and of the manifest.
//
// References: the closed form of C_0 (the largest-gap law, evaluated in long double, itself
// tested against the mixture of exact conditional laws in method_test), exact Poisson sums,
// and an independent brute-force simulation of the Poisson process for m > 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tablegen/cltables/cltables.h"
#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"
#include "special/special.h"
#include "tables/tables.h"
#include "tables/testing.h"

namespace {

namespace cl = tablegen::cltables;

const std::string kTables = std::string(UPPERLIM_SOURCE_ROOT_PATH) + "/data/tables";

cl::Table load(const cl::Layout& lay) {
  std::string text, why;
  cl::Table t;
  EXPECT_TRUE(tablegen::read_file(kTables + "/" + lay.file, text)) << lay.file;
  EXPECT_TRUE(cl::parse_table(lay, text, t, &why)) << lay.file << ": " << why;
  return t;
}

const cl::Layout* const kLayouts[] = {&cl::cltablenew_layout(), &cl::cltable_layout()};

// P(N > m) for N ~ Poisson(mu), summed upwards from m + 1 in long double.
long double poisson_above(int m, double mu) {
  long double pmf = std::exp(-static_cast<long double>(mu));
  for (int k = 1; k <= m + 1; ++k) pmf = pmf * mu / k;
  long double sum = 0;
  for (int k = m + 1; k < m + 1 + 2000 && pmf > 1e-40L * (sum + 1e-300L); ++k) {
    sum += pmf;
    pmf = pmf * mu / (k + 1);
  }
  return sum;
}

// The accuracy that users of the lookups get: ConfLevNew (which hands mu > 12 to ConfLev) at
// means on and between the grid points, against the closed form, where C is in [0.05, 0.995].
TEST(ShippedTables, LookupsMatchTheLargestGapClosedFormWithin3e3) {
  ASSERT_EQ(chdir(kTables.c_str()), 0);
  tables::testing::reset_ConfLev();
  tables::testing::reset_ConfLevNew();
  double worst = 0, wmu = 0, wx = 0, wc = 0, wv = 0;
  std::int64_t checked = 0;
  const std::int64_t m = 0;
  for (int a = 0; a <= 700; ++a) {
    const double mu = std::exp(std::log(54.0) * a / 700.0);  // 1 .. 54, mostly off the grid
    for (int b = 1; b <= 500; ++b) {
      const double x = mu * b / 500.0;
      const double c = cl::c0_closed_form(x, mu);
      if (!std::isfinite(c) || c < 0.05 || c > 0.995) continue;
      std::int64_t icode = -1;
      const double v = ConfLevNew(m, x, mu, icode);
      ASSERT_EQ(icode, 0) << "mu " << mu << ", x " << x;
      ++checked;
      if (std::fabs(v - c) > worst) worst = std::fabs(v - c), wmu = mu, wx = x, wc = c, wv = v;
    }
  }
  EXPECT_GT(checked, 100000);
  EXPECT_LE(worst, 3e-3) << "worst at mu " << wmu << ", x " << wx << ": lookup " << wv
                         << ", exact " << wc;
  std::printf("[ measured ] max |ConfLevNew - C_0| = %.3e (mu %.4f, x %.4f, C %.4f), %lld points\n",
              worst, wmu, wx, wc, static_cast<long long>(checked));
}

// The upper tail above mean 12, where ConfLev serves m = 0: between the last tabulated level and
// the end point (mu, P(N > m)) the lookup's parabola overshoots and is clamped at P(N > m), which
// is 1 to double precision for small m. With levels ending at 0.998 it gave C = 1 where C_0 is
// 0.9989 (mu 47, x 10.5), and the 0.995 critical values of CMax sat on 1. Critical values reach
// 0.999 at cl 0.995, so C must be resolved up to the table's last level, 0.9999.
TEST(ShippedTables, LookupsResolveTheUpperTailUpTo09999AboveMeanTwelve) {
  ASSERT_EQ(chdir(kTables.c_str()), 0);
  tables::testing::reset_ConfLev();
  tables::testing::reset_ConfLevNew();
  double worst = 0, wmu = 0, wx = 0, wc = 0, wv = 0;
  std::int64_t checked = 0;
  const std::int64_t m = 0;
  for (int a = 0; a <= 300; ++a) {
    const double mu = 12.01 * std::exp(std::log(54.5 / 12.01) * a / 300.0);
    for (int b = 1; b <= 1000; ++b) {
      const double x = mu * b / 1000.0;
      const double c = cl::c0_closed_form(x, mu);
      if (!std::isfinite(c) || c <= 0.995 || c > 0.9999) continue;
      std::int64_t icode = -1;
      const double v = ConfLevNew(m, x, mu, icode);
      ASSERT_EQ(icode, 0) << "mu " << mu << ", x " << x;
      ++checked;
      if (std::fabs(v - c) > worst) worst = std::fabs(v - c), wmu = mu, wx = x, wc = c, wv = v;
    }
  }
  EXPECT_GT(checked, 5000);
  EXPECT_LE(worst, 3e-4) << "worst at mu " << wmu << ", x " << wx << ": lookup " << wv
                         << ", exact " << wc;
  std::printf("[ measured ] upper tail: max |ConfLevNew - C_0| = %.3e (mu %.4f, x %.4f, C %.6f)\n",
              worst, wmu, wx, wc);
}

// Each stored x for m = 0 against the closed form at the stored mean: the table's own error.
TEST(ShippedTables, RawValuesForMZeroMatchTheClosedFormWithin1e3) {
  for (const cl::Layout* lay : kLayouts) {
    const cl::Table t = load(*lay);
    double worst = 0, wmu = 0, wcl = 0;
    int checked = 0;
    for (int i = 1; i <= t.nmean; ++i)
      for (int j = 1; j <= t.count(0, i); ++j) {
        const double c = cl::c0_closed_form(t.x(0, j, i), t.means[i - 1]);
        if (!std::isfinite(c)) continue;  // cancellation in the closed form (tiny x only)
        ++checked;
        const double d = std::fabs(c - t.levels[j - 1]);
        if (d > worst) worst = d, wmu = t.means[i - 1], wcl = t.levels[j - 1];
      }
    EXPECT_GT(checked, t.nmean * 5) << lay->file;
    EXPECT_LE(worst, 1e-3) << lay->file << ": worst at mean " << wmu << ", level " << wcl;
    std::printf("[ measured ] %s: max |C_0(xcl) - cl| = %.3e (mean %.4f, level %.4f)\n", lay->file,
                worst, wmu, wcl);
  }
}

// For m > 0 there is no closed form: simulate the Poisson process directly (independent code and
// random numbers: N from std::poisson_distribution, sorted uniforms, brute-force windows) and
// count how often mu F_m < xcl. The binomial standard error is sqrt(cl (1 - cl) / T); allow 4.5 of
// them plus the 1e-3 accuracy target, so a chance failure has probability ~1e-5 per point.
TEST(ShippedTables, RawValuesForMAboveZeroAgreeWithADirectSimulation) {
  struct Case {
    const cl::Layout* lay;
    int m, i;
  };
  const Case cases[] = {{kLayouts[0], 1, 11}, {kLayouts[0], 3, 31}, {kLayouts[0], 5, 51},
                        {kLayouts[0], 2, 21}, {kLayouts[1], 8, 25}, {kLayouts[1], 20, 35},
                        {kLayouts[1], 50, 41}};
  const int trials = 40000;
  std::mt19937_64 rng(987654321);
  for (const auto& c : cases) {
    const cl::Table t = load(*c.lay);
    const double mu = t.means[c.i - 1];
    const int count = static_cast<int>(t.count(c.m, c.i));
    ASSERT_GT(count, 3) << c.lay->file << " m " << c.m << " i " << c.i;
    std::vector<int> below(count, 0);
    std::poisson_distribution<int> pois(mu);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::vector<double> x;
    for (int tr = 0; tr < trials; ++tr) {
      const int n = pois(rng);
      if (n <= c.m) continue;  // F_m = 1: mu F_m = mu is never below any xcl < mu
      x.assign(1, 0.0);
      for (int k = 0; k < n; ++k) x.push_back(unif(rng));
      x.push_back(1.0);
      std::sort(x.begin(), x.end());
      double f = 0;
      for (int a = 0; a + c.m + 1 <= n + 1; ++a) f = std::max(f, x[a + c.m + 1] - x[a]);
      for (int j = 0; j < count; ++j) below[j] += mu * f < t.x(c.m, j + 1, c.i);
    }
    for (int j = 0; j < count; ++j) {
      const double level = t.levels[j];
      const double p = static_cast<double>(below[j]) / trials;
      const double tol = 4.5 * std::sqrt(level * (1 - level) / trials) + 1e-3;
      EXPECT_NEAR(p, level, tol) << c.lay->file << " m " << c.m << ", mean " << mu << ", level "
                                 << level;
    }
  }
}

TEST(ShippedTables, CountsAreExactlyTheLevelsBelowThePoissonTail) {
  for (const cl::Layout* lay : kLayouts) {
    const cl::Table t = load(*lay);
    for (int i = 1; i <= t.nmean; ++i)
      for (int m = 0; m <= t.mmax; ++m) {
        const long double p = poisson_above(m, t.means[i - 1]);
        std::int64_t expect = 0;
        while (expect < t.nlevel && t.levels[expect] < p) ++expect;
        EXPECT_EQ(t.count(m, i), expect)
            << lay->file << ": m " << m << ", mean " << t.means[i - 1] << ", P(N > m) " << (double)p;
      }
  }
}

TEST(ShippedTables, LevelListsIncreaseStrictlyAndStayInsideTheirMeans) {
  for (const cl::Layout* lay : kLayouts) {
    const cl::Table t = load(*lay);
    for (std::size_t j = 0; j < lay->levels.size(); ++j)
      EXPECT_NEAR(t.levels[j], lay->levels[j], lay->single_precision ? 1e-7 : 0) << lay->file;
    for (int i = 1; i <= t.nmean; ++i) {
      EXPECT_NEAR(t.means[i - 1], std::exp((i - 1) * lay->dlog), 5e-6 + 1e-6) << lay->file << " " << i;
      for (int m = 0; m <= t.mmax; ++m)
        for (int j = 1; j <= t.count(m, i); ++j) {
          const double x = t.x(m, j, i);
          EXPECT_GT(x, j == 1 ? 0.0 : t.x(m, j - 1, i)) << lay->file << " m " << m << " i " << i
                                                        << " j " << j;
          EXPECT_LT(x, t.means[i - 1]) << lay->file << " m " << m << " i " << i << " j " << j;
        }
    }
  }
}

// Every file listed in the manifest is the file shipped, byte for byte.
TEST(ShippedTables, ManifestMatchesEveryListedFile) {
  std::string manifest;
  ASSERT_TRUE(tablegen::read_file(kTables + "/MANIFEST", manifest));
  std::istringstream in(manifest);
  std::string line;
  std::vector<std::string> listed;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string file, word, sha;
    words >> file;
    while (words >> word)
      if (word.rfind("sha256=", 0) == 0) sha = word.substr(7);
    listed.push_back(file);
    EXPECT_EQ(sha.size(), 64u) << line;
    EXPECT_EQ(tablegen::sha256_file(kTables + "/" + file), sha) << file;
  }
  for (const cl::Layout* lay : kLayouts)
    EXPECT_NE(std::find(listed.begin(), listed.end(), lay->file), listed.end()) << lay->file;
  std::printf("[ measured ] %zu files listed in MANIFEST\n", listed.size());
}

}  // namespace
