// Tests of the interval-level generator's machinery: the simulated conditional laws, the closed
// form used as reference, the assembly of a table, the text layout and the summary rewrite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing.h"
#include "tablegen/cltables/cltables.h"
#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"

namespace {

namespace cl = tablegen::cltables;

// P(F_0 < g | n) = sum_{k=0..n+1} (-1)^k binom(n+1, k) max(0, 1 - k g)^n (the largest of n+1
// uniform spacings), in long double; exact to ~1e-15 for the small n used here.
long double largest_gap_cdf(int n, long double g) {
  long double sum = 0, binom = 1;
  for (int k = 0; k <= n + 1; ++k) {
    const long double r = 1 - k * g;
    if (r > 0) sum += (k % 2 ? -1 : 1) * binom * std::pow(r, n);
    binom = binom * (n + 1 - k) / (k + 1);
  }
  return sum;
}

cl::Histograms simulate(int n, int mcount, std::int64_t t0, std::int64_t t1, std::uint64_t seed) {
  cl::Histograms h;
  h.n = n;
  h.mcount = mcount;
  h.counts.assign(static_cast<std::size_t>(mcount) * cl::kBins, 0);
  cl::simulate_block(cl::cltable_layout(), seed, t0, t1, h);
  return h;
}

// Largest deviation of the simulated CDF from `exact` at every bin edge (where the Cdf is the
// empirical CDF itself, with no interpolation).
template <class F>
double sup_deviation(const cl::Cdf& c, F exact, double* where) {
  double worst = 0;
  for (int b = 0; b <= cl::kBins; ++b) {
    const double g = static_cast<double>(b) / cl::kBins;
    const double d = std::fabs(c(g) - static_cast<double>(exact(g)));
    if (d > worst) {
      worst = d;
      *where = g;
    }
  }
  return worst;
}

// Dvoretzky-Kiefer-Wolfowitz: P(sup |F_R - F| > eps) <= 2 exp(-2 R eps^2). With eps for a
// probability of 1e-9 the test fails by chance essentially never, yet an off-by-one in the window
// or a wrong spacing law moves the CDF by far more (0.1 and up at these n).
double dkw_eps(std::int64_t trials) { return std::sqrt(std::log(2e9) / (2.0 * trials)); }

TEST(SimulatedLaws, HistogramsAreThoseOfTheWindowByWindowLoop) {
  // The same trials binned from the plain loop over every window of every size: counts equal
  // bin for bin, so the vector kernel takes exactly the same maxima. Event counts around the
  // kernel's register blocks and vector width, with all sizes simulated (mcount = n) or fewer.
  const auto& lay = cl::cltable_layout();
  for (int n : {1, 2, 3, 5, 12, 13, 25, 51, 115}) {
    const int mcount = std::min(n, 51);
    const cl::Histograms h = simulate(n, mcount, 7, 7 + 3000, 99);
    std::vector<std::uint32_t> want(static_cast<std::size_t>(mcount) * cl::kBins, 0);
    std::vector<double> p(static_cast<std::size_t>(n) + 2);
    for (std::int64_t t = 7; t < 7 + 3000; ++t) {
      tablegen::Stream s(99, lay.id, (static_cast<std::uint64_t>(n) << 40) | static_cast<std::uint64_t>(t));
      double acc = 0.0;
      for (int k = 1; k <= n + 1; ++k) {
        acc -= std::log(s.uniform_open());
        p[static_cast<std::size_t>(k)] = acc;
      }
      for (int m = 0; m < mcount; ++m) {
        double best = 0.0;
        for (int i = 0; i + m + 1 <= n + 1; ++i)
          best = std::max(best, p[static_cast<std::size_t>(i + m + 1)] - p[static_cast<std::size_t>(i)]);
        const int b = std::min(static_cast<int>(best * (cl::kBins / acc)), cl::kBins - 1);
        ++want[static_cast<std::size_t>(m) * cl::kBins + static_cast<std::size_t>(b)];
      }
    }
    EXPECT_EQ(h.counts, want) << "n = " << n;
  }
}

TEST(SimulatedLaws, LargestGapMatchesTheExactFormula) {
  const std::int64_t trials = 1 << 17;
  for (int n : {1, 2, 3, 5, 8, 12}) {
    const auto h = simulate(n, 1, 0, trials, 7);
    double where = 0;
    const double dev =
        sup_deviation(cl::make_cdf(h, 0), [&](double g) { return largest_gap_cdf(n, g); }, &where);
    EXPECT_LE(dev, dkw_eps(trials)) << "n " << n << ", worst at g = " << where;
  }
}

// With m = n - 1 the two windows are [0, x_n] and [x_1, 1], so F_m < g exactly when every event
// lies in (1 - g, g): P = (2 g - 1)^n for g >= 1/2, else 0.
TEST(SimulatedLaws, WholeSpanWindowMatchesTheExactFormula) {
  const std::int64_t trials = 1 << 17;
  for (int n : {2, 4, 7}) {
    const auto h = simulate(n, n, 0, trials, 11);
    double where = 0;
    const double dev = sup_deviation(
        cl::make_cdf(h, n - 1), [&](double g) { return g <= 0.5 ? 0.0 : std::pow(2 * g - 1, n); },
        &where);
    EXPECT_LE(dev, dkw_eps(trials)) << "n " << n << ", worst at g = " << where;
  }
}

TEST(SimulatedLaws, CountsDoNotDependOnHowTrialsAreSplitIntoBlocks) {
  const auto whole = simulate(9, 6, 0, 5000, 3);
  auto parts = simulate(9, 6, 0, 1234, 3);
  cl::simulate_block(cl::cltable_layout(), 3, 1234, 5000, parts);
  EXPECT_EQ(parts.trials, whole.trials);
  EXPECT_TRUE(parts.counts == whole.counts);
  const auto other_seed = simulate(9, 6, 0, 5000, 4);
  EXPECT_FALSE(other_seed.counts == whole.counts);
}

// Two exact routes to C_0 must agree: the closed form, and the Poisson mixture of the exact
// conditional laws (the largest-gap formulas in cltables.h, both routes).
TEST(ClosedForm, AgreesWithTheMixtureOfExactConditionalLaws) {
  double worst = 0, wmu = 0, wx = 0;
  for (double mu : {0.7, 1.5, 3.0, 5.0}) {
    for (int k = 1; k <= 40; ++k) {
      const double x = mu * k / 40.0;
      long double mix = 0, w = std::exp(-static_cast<long double>(mu));
      for (int n = 1; n <= 30; ++n) {
        w *= mu / n;
        mix += w * largest_gap_cdf(n, x / mu);
      }
      const double c = cl::c0_closed_form(x, mu);
      if (!std::isfinite(c)) continue;
      const double d = std::fabs(c - static_cast<double>(mix));
      if (d > worst) worst = d, wmu = mu, wx = x;
    }
  }
  // Poisson weight beyond n = 30 at mu = 5 is below 1e-11; the rest is rounding.
  EXPECT_LE(worst, 1e-10) << "at mu " << wmu << ", x " << wx;
}

TEST(ClosedForm, MeetsTheEndPointAndTheOneGapBranch) {
  for (double mu : {1.0, 4.0, 20.0, 54.0}) {
    EXPECT_NEAR(cl::c0_closed_form(mu, mu), 1 - std::exp(-mu), 1e-15) << mu;
    const double x = 0.75 * mu;  // floor(mu / x) = 1
    EXPECT_NEAR(cl::c0_closed_form(x, mu), 1 + std::exp(-x) * (x - mu - 1), 1e-15) << mu;
  }
  EXPECT_TRUE(std::isnan(cl::c0_closed_form(0.0, 1.0)));
  EXPECT_TRUE(std::isnan(cl::c0_closed_form(1.5, 1.0)));
}

TEST(Layouts, SimulateEveryEventCountWithPoissonWeightAboveTheTolerance) {
  for (const cl::Layout* lay : {&cl::cltablenew_layout(), &cl::cltable_layout()}) {
    const int nmax = cl::nmax_for(*lay);
    const double mu = std::exp((lay->nmean - 1) * lay->dlog);
    // Tail above nmax below 1e-12, and above nmax - 3 not: at most a few counts more than needed.
    long double pmf = std::exp(-static_cast<long double>(mu)), above = 0, above3 = 0;
    for (int n = 1; n <= nmax + 400; ++n) {
      pmf = pmf * mu / n;
      if (n > nmax) above += pmf;
      if (n > nmax - 3) above3 += pmf;
    }
    EXPECT_LT(above, 1e-12L) << lay->file;
    EXPECT_GT(above3, 1e-12L) << lay->file << ": nmax " << nmax << " is larger than needed";
    EXPECT_EQ(lay->levels.size(), lay->single_precision ? 44u : 22u);
    EXPECT_TRUE(std::is_sorted(lay->levels.begin(), lay->levels.end(),
                               [](double a, double b) { return a <= b; }));
  }
}

// A law whose conditional CDFs are all uniform, P(F_m < g | n) = g, gives
// C_m(x, mu) = P(N > m) x / mu (truncated at nmax), so xcl = cl mu / P(N > m) exactly; the
// assembled table must hold those values rounded to 5 decimals, with levels 1e-6 apart moved
// apart by one unit to keep the list strictly increasing.
TEST(Assemble, InvertsAKnownMixtureAndKeepsListsStrictlyIncreasing) {
  static const double levels[] = {0.05, 0.3, 0.5, 0.500001, 0.9, 0.99, 0.999};
  const cl::Layout lay{"Test.txt", tablegen::FileId::CLtable, 2, 5, 0.25, levels, false, 1, 1};
  const int nmax = cl::nmax_for(lay);
  cl::Histograms h;
  h.trials = cl::kBins;
  h.counts.assign(static_cast<std::size_t>(lay.mmax + 1) * cl::kBins, 1);
  std::vector<std::vector<cl::Cdf>> cdfs(nmax + 1);
  for (int n = 1; n <= nmax; ++n)
    for (int m = 0; m < std::min(n, lay.mmax + 1); ++m) cdfs[n].push_back(cl::make_cdf(h, m));
  int nudges = -1;
  const cl::Table t = cl::assemble(lay, cdfs, &nudges);
  EXPECT_GE(nudges, 1);
  for (int i = 1; i <= lay.nmean; ++i) {
    const double mu = t.means[i - 1];
    EXPECT_NEAR(mu, std::exp((i - 1) * lay.dlog), 5e-6);
    for (int m = 0; m <= lay.mmax; ++m) {
      long double pmf = std::exp(-static_cast<long double>(mu)), below = pmf;
      for (int k = 1; k <= m; ++k) below += (pmf = pmf * mu / k);
      const double p = static_cast<double>(1 - below);
      std::int64_t expect_count = 0;
      while (expect_count < 7 && levels[expect_count] < p) ++expect_count;
      ASSERT_EQ(t.count(m, i), expect_count) << "m " << m << ", i " << i;
      for (int j = 1; j <= t.count(m, i); ++j) {
        // Rounding (half a unit) plus at most one nudge (one unit).
        EXPECT_NEAR(t.x(m, j, i), levels[j - 1] * mu / p, 1.5e-5 + 1e-9)
            << "m " << m << ", j " << j << ", i " << i;
        if (j > 1) {
          EXPECT_GT(t.x(m, j, i), t.x(m, j - 1, i));
        }
        EXPECT_LT(t.x(m, j, i), mu);
      }
    }
  }
}

// Common random numbers: every mean column is mixed from the same simulated laws, so the Monte
// Carlo errors of neighbouring columns are strongly correlated and neighbouring columns differ
// mostly by the change in the mean. Two tables from different seeds differ by D(m, j, i), their
// Monte Carlo error (twice over). With independent noise per column, RMS(D_i - D_{i-1}) would be
// sqrt(2) RMS(D); here it must stay below RMS(D) (a correlation above 1/2 between neighbours).
// It cannot vanish: the quantile moves along the empirical CDF, whose error behaves like a
// Brownian bridge, as the mean changes. Levels 0.05 .. 0.95, where 2e4 trials per n resolve the
// laws; the estimate of the ratio from ~3000 terms is good to a few per cent.
TEST(Assemble, MonteCarloErrorIsCorrelatedAcrossNeighbouringMeans) {
  const cl::Layout& lay = cl::cltablenew_layout();
  const int nmax = cl::nmax_for(lay);
  auto table_for = [&](std::uint64_t seed) {
    std::vector<std::vector<cl::Cdf>> cdfs(nmax + 1);
    for (int n = 1; n <= nmax; ++n) {
      cl::Histograms h;
      h.n = n;
      h.mcount = std::min(n, lay.mmax + 1);
      h.counts.assign(static_cast<std::size_t>(h.mcount) * cl::kBins, 0);
      cl::simulate_block(lay, seed, 0, 20000, h);
      for (int m = 0; m < h.mcount; ++m) cdfs[n].push_back(cl::make_cdf(h, m));
    }
    return cl::assemble(lay, cdfs, nullptr);
  };
  const cl::Table a = table_for(101), b = table_for(202);
  double sum_d2 = 0, sum_f2 = 0;
  int terms = 0;
  for (int m = 0; m <= lay.mmax; ++m)
    for (int i = 2; i <= lay.nmean; ++i) {
      const std::int64_t c = std::min(a.count(m, i - 1), a.count(m, i));
      for (int j = 1; j <= c; ++j) {
        if (lay.levels[j - 1] > 0.95 || lay.levels[j - 1] < 0.05) continue;
        const double d1 = a.x(m, j, i) - b.x(m, j, i), d0 = a.x(m, j, i - 1) - b.x(m, j, i - 1);
        sum_d2 += 0.5 * (d1 * d1 + d0 * d0);
        sum_f2 += (d1 - d0) * (d1 - d0);
        ++terms;
      }
    }
  ASSERT_GT(terms, 2000);
  const double rms_d = std::sqrt(sum_d2 / terms), rms_f = std::sqrt(sum_f2 / terms);
  EXPECT_GT(rms_d, 1e-4) << "the two seeds should differ";
  EXPECT_LT(rms_f, rms_d) << "RMS of the seed difference " << rms_d
                          << ", of its change from one mean to the next " << rms_f;
  std::printf("[ measured ] RMS seed difference %.3e, its change between neighbours %.3e (%.2f)\n",
              rms_d, rms_f, rms_f / rms_d);
}

// A table with values in every field, to test the writer and reader against each other and
// against the record layout of each file.
cl::Table sample_table(const cl::Layout& lay) {
  cl::Table t;
  t.mmax = lay.mmax;
  t.nlevel = static_cast<int>(lay.levels.size());
  t.nmean = lay.nmean;
  for (double c : lay.levels) t.levels.push_back(cl::as_loaded(lay, c, 9, 5));
  t.nxcl.assign(static_cast<std::size_t>(t.mmax + 1) * t.nmean, 0);
  t.xcl.assign(static_cast<std::size_t>(t.mmax + 1) * t.nlevel * t.nmean, 0.0);
  for (int i = 1; i <= t.nmean; ++i) {
    t.means.push_back(cl::as_loaded(lay, std::exp((i - 1) * lay.dlog), 9, 5));
    for (int m = 0; m <= t.mmax; ++m) {
      const int count = (i * 7 + m * 3) % (t.nlevel + 1);  // 0 .. nlevel, all sizes occur
      t.nxcl[m + (t.mmax + 1) * (i - 1)] = count;
      for (int j = 1; j <= count; ++j)
        t.xcl[m + (t.mmax + 1) * ((j - 1) + static_cast<std::size_t>(t.nlevel) * (i - 1))] =
            cl::as_loaded(lay, t.means.back() * j / (count + 1.0), 9, 5);
    }
  }
  for (int k = 0; k < cl::kSummary; ++k) {
    t.muval[k] = lay.single_precision ? 0 : 0.5 + 0.25 * k;
    t.cmaxval[k] = lay.single_precision ? 0 : 0.0625 * k;  // exact in binary and in F8.4
  }
  return t;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < text.size()) {
    const auto e = text.find('\n', p);
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

TEST(FileText, ReadsBackExactlyAndFollowsTheRecordLayout) {
  for (const cl::Layout* lay : {&cl::cltablenew_layout(), &cl::cltable_layout()}) {
    const cl::Table t = sample_table(*lay);
    const std::string text = cl::format_table(*lay, t);
    cl::Table back;
    std::string why;
    ASSERT_TRUE(cl::parse_table(*lay, text, back, &why)) << lay->file << ": " << why;
    EXPECT_TRUE(back.levels == t.levels && back.means == t.means && back.nxcl == t.nxcl &&
                back.xcl == t.xcl)
        << lay->file;
    EXPECT_TRUE(back.muval == t.muval && back.cmaxval == t.cmaxval) << lay->file;

    // Expected record count and widths: levels, then per mean a header and the value records.
    const bool is_new = lay->single_precision;
    const int per_record = is_new ? 10 : 22;
    std::size_t expected = is_new ? 5 : 3;
    for (int i = 1; i <= t.nmean; ++i) {
      ++expected;
      for (int m = 0; m <= t.mmax; ++m) expected += (t.count(m, i) + per_record - 1) / per_record;
    }
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), expected) << lay->file;
    EXPECT_EQ(text.back(), '\n');
    if (is_new) {
      EXPECT_EQ(lines[0].size(), 90u);
      EXPECT_EQ(lines[4].size(), 36u);   // the last 4 levels
      EXPECT_EQ(lines[5].size(), 33u);   // "(F9.5,6I4)"
      EXPECT_EQ(lines[5].substr(0, 9), "  1.00000");
    } else {
      EXPECT_EQ(lines[0].size(), 560u);  // "(70F8.4)"
      EXPECT_EQ(lines[2].size(), 176u);  // "(22F8.5)"
      EXPECT_EQ(lines[3].size(), 162u);  // "(F9.5,51I3)"
      EXPECT_EQ(lines[3].substr(0, 9), "  1.00000");
      EXPECT_EQ(lines[0].substr(0, 16), "  0.5000  0.7500");
    }
  }
}

TEST(FileText, RejectsACountAboveTheCapacityAndAShortFile) {
  const cl::Layout& lay = cl::cltablenew_layout();
  std::string text = cl::format_table(lay, sample_table(lay));
  cl::Table back;
  std::string why;
  // The first mean's header is record 6; its first count occupies columns 10-13.
  const auto lines = lines_of(text);
  std::size_t header = 0;
  for (int k = 0; k < 5; ++k) header += lines[k].size() + 1;
  std::string bad = text;
  bad.replace(header + 9, 4, "  45");
  EXPECT_FALSE(cl::parse_table(lay, bad, back, &why));
  EXPECT_NE(why.find("45"), std::string::npos) << why;
  EXPECT_FALSE(cl::parse_table(lay, text.substr(0, text.size() / 2), back, &why));
}

// A file of the given text in a folder of its own, removed with the folder at the end of the test.
std::string temp_file(const common::testing::TempDir& dir, const std::string& name,
                      const std::string& text) {
  const std::string path = dir / name;
  EXPECT_TRUE(tablegen::write_file_atomic(path, text));
  return path;
}

TEST(SummaryRewrite, ChangesOnlyTheTwoSummaryRecords) {
  const cl::Layout& lay = cl::cltable_layout();
  const std::string text = cl::format_table(lay, sample_table(lay));
  const common::testing::TempDir path_dir("cltables_method");
  const std::string path = temp_file(path_dir, "summary", text);
  std::array<double, cl::kSummary> mu{}, cmax{};
  for (int k = 0; k < cl::kSummary; ++k) {
    mu[k] = 1.0 + 0.5 * k;
    cmax[k] = 0.95 + 0.0001 * k;
  }
  ASSERT_TRUE(cl::rewrite_cltable_summary(path, mu, cmax));
  std::string now;
  ASSERT_TRUE(tablegen::read_file(path, now));
  const auto old_lines = lines_of(text), new_lines = lines_of(now);
  ASSERT_EQ(new_lines.size(), old_lines.size());
  EXPECT_EQ(new_lines[0].substr(0, 24), "  1.0000  1.5000  2.0000");
  EXPECT_EQ(new_lines[1].substr(552, 8), "  0.9569");
  const std::size_t head = old_lines[0].size() + old_lines[1].size() + 2;
  EXPECT_EQ(now.substr(head), text.substr(head));  // every later byte unchanged
  cl::Table back;
  std::string why;
  ASSERT_TRUE(cl::parse_table(lay, now, back, &why)) << why;
  for (int k = 0; k < cl::kSummary; ++k) {
    EXPECT_DOUBLE_EQ(back.muval[k], mu[k]);
    EXPECT_NEAR(back.cmaxval[k], cmax[k], 5e-5 + 1e-12);
  }
}

TEST(SummaryRewrite, RefreshesTheManifestLineBesideTheFile) {
  const cl::Layout& lay = cl::cltable_layout();
  const common::testing::TempDir tmp("cltables_summary_manifest");
  const std::string dir = tmp.path();
  ASSERT_TRUE(tablegen::write_file_atomic(dir + "/CLtable.txt", cl::format_table(lay, sample_table(lay))));
  tablegen::update_manifest(dir, "CLtable.txt", {{"commit", "abc"}, {"seed", "5"}});
  std::array<double, cl::kSummary> mu{}, cmax{};
  mu.fill(2.5);
  cmax.fill(0.9);
  ASSERT_TRUE(cl::rewrite_cltable_summary(dir + "/CLtable.txt", mu, cmax));
  std::string m;
  ASSERT_TRUE(tablegen::read_file(dir + "/MANIFEST", m));
  EXPECT_EQ(m, "CLtable.txt sha256=" + tablegen::sha256_file(dir + "/CLtable.txt") +
                   " commit=abc seed=5 summary=filled\n");
}

TEST(SummaryRewrite, RefusesValuesThatDoNotFitAndFilesWithoutATable) {
  const cl::Layout& lay = cl::cltable_layout();
  const std::string text = cl::format_table(lay, sample_table(lay));
  const common::testing::TempDir path_dir("cltables_method");
  const std::string path = temp_file(path_dir, "summary_bad", text);
  std::array<double, cl::kSummary> mu{}, cmax{};
  mu[69] = 1000.0;  // needs 9 columns in F8.4
  EXPECT_FALSE(cl::rewrite_cltable_summary(path, mu, cmax));
  mu[69] = 0;
  cmax[3] = std::nan("");
  EXPECT_FALSE(cl::rewrite_cltable_summary(path, mu, cmax));
  std::string now;
  ASSERT_TRUE(tablegen::read_file(path, now));
  EXPECT_EQ(now, text);  // untouched
  cmax[3] = 0;
  const common::testing::TempDir two_dir("cltables_method");
  const std::string two = temp_file(two_dir, "summary_two", "a\nb\n");
  EXPECT_FALSE(cl::rewrite_cltable_summary(two, mu, cmax));
  EXPECT_FALSE(cl::rewrite_cltable_summary(two + "_missing", mu, cmax));
}

}  // namespace
