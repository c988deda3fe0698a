// Checks of the shipped large-mean tables data/tables/ymintable.txt and data/tables/y_vs_CLf.txt,
// through the real lookups Cinf and y_vs_CLf and through the record layer.
//
// References: Cinf(y, 1) = Phi(-y); Cinf(y, 1/2) = Phi(-y)^2 + phi(y) (y Phi(-y) - phi(y)), the
// exact law of the moving window at f = 1/2; Phi from the C library's erfc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "records/records.h"
#include "tablegen/common/registry.h"
#include "tables/tables.h"
#include "tables/testing.h"
#include "tablegen/common/work.h"

namespace {

const std::string kShipped = std::string(UPPERLIM_SOURCE_ROOT_PATH) + "/data/tables";

double upper(double y) { return 0.5 * std::erfc(y / std::sqrt(2.0)); }
double density(double y) { return std::exp(-0.5 * y * y) / std::sqrt(2.0 * M_PI); }
double cinf_half(double y) { return upper(y) * upper(y) + density(y) * (y * upper(y) - density(y)); }
double exact(double y, double f) { return f == 1.0 ? upper(y) : cinf_half(y); }

// y with exact(y, f) = p, by bisection.
double exact_quantile(double p, double f) {
  double lo = -12.0, hi = 12.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (exact(mid, f) > p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// The manifest's fields of one file.
std::map<std::string, std::string> manifest_fields(const std::string& file) {
  std::string text;
  std::map<std::string, std::string> out;
  if (!tablegen::read_file(kShipped + "/MANIFEST", text)) return out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string w;
    words >> w;
    if (w != file) continue;
    while (words >> w) {
      const auto eq = w.find('=');
      if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  return out;
}

struct YminFile {
  float ylow = 0, yhigh = 0;
  std::int32_t nmin = 0, nf = 0, ntable = 0, ntrials = 0;
  std::vector<std::vector<float>> cols;
};
YminFile read_ymintable() {
  YminFile y;
  auto in = records::InputFile::open_existing(kShipped + "/ymintable.txt");
  in->read(records::Format("(2F9.5,3I5,I9)"), {y.ylow, y.yhigh, y.nmin, y.nf, y.ntable, y.ntrials});
  const records::Format body("(10F9.6)");
  y.cols.resize(static_cast<std::size_t>(y.nf), std::vector<float>(static_cast<std::size_t>(y.ntable)));
  for (auto& c : y.cols) in->read(body, {std::span<float>(c)});
  return y;
}

class ShippedLargeMean : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tables::testing::ScopedTableDir;
    for (const char* f : {"ymintable.txt", "y_vs_CLf.txt"}) {
      std::string bytes;
      ASSERT_TRUE(tablegen::read_file(kShipped + "/" + f, bytes)) << f;
      tables::testing::write_text_file(dir_->path(), f, bytes);
    }
    tables::testing::reset_Cinf();
    tables::testing::reset_y_vs_CLf();
  }
  static void TearDownTestSuite() {
    tables::testing::reset_Cinf();
    tables::testing::reset_y_vs_CLf();
    delete dir_;
  }
  static tables::testing::ScopedTableDir* dir_;
};
tables::testing::ScopedTableDir* ShippedLargeMean::dir_ = nullptr;

class ExactColumns : public ShippedLargeMean, public ::testing::WithParamInterface<double> {};

TEST_P(ExactColumns, CinfMatchesTheExactLawWithinTwoThousandths) {
  // Target: max |error| <= 2e-3 where the exact level lies in [1e-3, 0.999].
  const double f = GetParam();
  double worst = 0.0, at = 0.0;
  for (double y = -6.0; y <= 6.0; y += 0.001) {
    const double p = exact(y, f);
    if (p < 1e-3 || p > 0.999) continue;
    std::int64_t istat = -1;
    const double c = Cinf(y, f, istat);
    ASSERT_EQ(istat, 0);
    if (std::fabs(c - p) > worst) {
      worst = std::fabs(c - p);
      at = y;
    }
  }
  std::printf("[ f = %.2f ] max |Cinf - exact| = %.2e at y = %.3f (target 2e-3)\n", f, worst, at);
  EXPECT_LE(worst, 2e-3) << "at y = " << at;
}

TEST_P(ExactColumns, TailsBeyondTheBodyFollowTheExactLaw) {
  // Levels 0.999 .. 0.99999 (1 - C from 1e-3 to 1e-5) come from the counts and, below 300
  // trials, from the fitted tail; 1 - C must be within 15 % of the exact tail there (Monte Carlo
  // error at 1e-5 of 4e6 trials: 16 %, at 300 trials 6 %; the fitted form smooths it).
  const double f = GetParam();
  double worst = 0.0;
  for (double q = 1e-3; q >= 1e-5; q /= 1.2) {
    const double y = exact_quantile(1.0 - q, f);
    std::int64_t istat = -1;
    const double c = Cinf(y, f, istat);
    worst = std::max(worst, std::fabs((1.0 - c) - q) / q);
  }
  std::printf("[ f = %.2f ] upper tail worst relative error %.3f\n", f, worst);
  EXPECT_LE(worst, 0.15);
}

TEST_P(ExactColumns, DeviationsAreTheExactQuantilesWithinTheirMonteCarloError) {
  // y_vs_CLf(cl, f) against the exact quantile; the standard error of an empirical quantile is
  // sqrt(cl (1 - cl) / n) / density, with the density from the exact law; allow 5 of them plus
  // the F9.5 rounding.
  const double f = GetParam();
  const auto fields = manifest_fields("y_vs_CLf.txt");
  ASSERT_TRUE(fields.count("trials"));
  const double n = std::stod(fields.at("trials"));
  for (int j = 1; j <= 425; j += 8) {
    const double cl = j <= 175 ? j * 0.001 + 0.799 : j * 0.0001 + 0.9574;
    const double y = exact_quantile(cl, f);
    const double dens = (exact(y - 1e-4, f) - exact(y + 1e-4, f)) / 2e-4;
    const double se = std::sqrt(cl * (1.0 - cl) / n) / dens;
    std::int64_t istat = -1;
    EXPECT_NEAR(y_vs_CLf(cl, f, istat), y, 5.0 * se + 1e-5) << "cl " << cl;
    EXPECT_EQ(istat, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(WholeAndHalf, ExactColumns, ::testing::Values(1.0, 0.5),
                         [](const auto& info) { return info.param == 1.0 ? "WholeRange" : "HalfWindow"; });

TEST_F(ShippedLargeMean, DeviationsInvertCinfAtAndBetweenColumns) {
  // Target: |Cinf(y_vs_CLf(c, f), f) - c| <= 2e-3 for c in [0.8, 0.999].
  double worst = 0.0, wf = 0.0, wc = 0.0;
  for (double f = 0.01; f <= 1.0; f += 0.00437)
    for (double cl = 0.8; cl <= 0.999; cl += 0.00071) {
      std::int64_t s1 = -1, s2 = -1;
      const double c = Cinf(y_vs_CLf(cl, f, s1), f, s2);
      ASSERT_EQ(s1, 0);
      ASSERT_EQ(s2, 0);
      if (std::fabs(c - cl) > worst) {
        worst = std::fabs(c - cl);
        wf = f;
        wc = cl;
      }
    }
  std::printf("[ shipped ] max |Cinf(y_vs_CLf(c, f), f) - c| = %.2e at f = %.4f, c = %.5f "
              "(target 2e-3)\n", worst, wf, wc);
  EXPECT_LE(worst, 2e-3) << "f = " << wf << ", c = " << wc;
}

TEST_F(ShippedLargeMean, DeviationsInvertCinfBelowTheSmallestColumn) {
  // Below f = 0.01 both lookups answer from the f = 0.01 column: Cinf raises it to the power
  // p = (1/fin - 0.94) / 99.06 and y_vs_CLf reads it at the level cl^(1/p), so they agree up to
  // interpolation wherever y_vs_CLf stays in its table (status 1); same target 2e-3.
  double worst = 0.0;
  int used = 0;
  for (double f : {0.0099, 0.008, 0.005, 0.002, 0.001})
    for (double cl = 0.8; cl <= 0.999; cl += 0.0013) {
      std::int64_t s1 = -1, s2 = -1;
      const double y = y_vs_CLf(cl, f, s1);
      if (s1 != 1) continue;
      const double c = Cinf(y, f, s2);
      ASSERT_EQ(s2, 1);
      worst = std::max(worst, std::fabs(c - cl));
      ++used;
    }
  std::printf("[ shipped, f < 0.01 ] max |Cinf(y_vs_CLf(c, f), f) - c| = %.2e over %d points\n",
              worst, used);
  EXPECT_GT(used, 400);
  EXPECT_LE(worst, 2e-3);
}

TEST(ShippedYmintable, ColumnsFallFromAboveTheTopLevelToBelowTheBottom) {
  const YminFile y = read_ymintable();
  EXPECT_EQ(y.nf, 100);
  EXPECT_EQ(y.ntable, 1400);
  EXPECT_EQ(y.nmin, 0);
  EXPECT_EQ(y.ylow, -8.0f);
  EXPECT_EQ(y.yhigh, 6.0f);
  for (std::size_t c = 0; c < y.cols.size(); ++c) {
    const auto& col = y.cols[c];
    EXPECT_GT(col[1], 0.99999f) << "column " << c + 1;  // row 2: the first row a lookup uses
    EXPECT_LT(col.back(), 0.00001f) << "column " << c + 1;
    for (std::size_t k = 1; k < col.size(); ++k)
      ASSERT_LE(col[k], col[k - 1]) << "column " << c + 1 << " row " << k + 1;
  }
}

TEST(ShippedYvsCLf, DeviationsFallAsTheLevelRises) {
  auto in = records::InputFile::open_existing(kShipped + "/y_vs_CLf.txt");
  float ylow = 0, yhigh = 0;
  std::int32_t nmin = 0, nf = 0, ntable = 0, ntrials = 0;
  in->read(records::Format("(2F9.5,3I5,I9)"), {ylow, yhigh, nmin, nf, ntable, ntrials});
  EXPECT_EQ(nf, 100);
  EXPECT_EQ(ntable, 425);
  const records::Format body("(10F9.5)");
  std::vector<float> col(425);
  for (int k = 1; k <= nf; ++k) {
    in->read(body, {std::span<float>(col)});
    for (std::size_t j = 0; j < col.size(); ++j) {
      EXPECT_GE(col[j], ylow);
      EXPECT_LE(col[j], yhigh);
      if (j > 0) {
        ASSERT_LT(col[j], col[j - 1]) << "column " << k << " row " << j + 1;
      }
    }
  }
}

TEST(ShippedLargeMeanManifest, HashesAndTrialCountsMatchTheFiles) {
  for (const char* f : {"ymintable.txt", "y_vs_CLf.txt"}) {
    const auto fields = manifest_fields(f);
    ASSERT_TRUE(fields.count("sha256")) << f;
    if (fields.count("sha256")) {
      EXPECT_EQ(fields.at("sha256"), tablegen::sha256_file(kShipped + "/" + f)) << f;
    }
  }
  const YminFile y = read_ymintable();
  EXPECT_EQ(std::to_string(y.ntrials), manifest_fields("ymintable.txt").at("trials"));
}

}  // namespace
