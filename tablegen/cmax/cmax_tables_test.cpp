// The shipped critical-value files (data/tables): their properties, the coverage of the limits
// that they give through UpperLim, and the generator's quick runs (every step, determinism for
// any thread count, merging of split column ranges).
//
// Every lookup loads its table once per process from the working directory, so the test
// environment enters the shipped table folder and makes one call of each lookup first.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tablegen/cmax/cmax_commands.h"
#include "tablegen/cmax/cmax_sim.h"
#include "tablegen/cmax/cmax_tables.h"
#include "tablegen/cmax/coverage_count.h"
#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"
#include "tables/tables.h"
#include "upperlim/upperlim.h"

namespace tablegen::cmax {
namespace {

// The shipped tables; CMAX_TABLES names another folder of all seven files (a trial generation).
const std::string kDir = std::getenv("CMAX_TABLES") ? std::getenv("CMAX_TABLES") : CMAX_TABLES_DIR;

class ShippedTables : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(load_interval_lookups(kDir));
    ASSERT_EQ(chdir(kDir.c_str()), 0);
    const double cl = 0.9, mu = 5.0, y = 0.0, f = 0.5;
    const std::int64_t one = 1;
    std::int64_t st = 0;
    (void)CMaxinf(cl, one, mu);
    (void)y_vs_CLf(cl, f, st);
    (void)Cinf(y, f, st);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ShippedTables);

ReadBack shipped(Family fam) {
  std::string text;
  EXPECT_TRUE(read_file(kDir + "/" + grid_for(fam).file, text)) << grid_for(fam).file;
  return read_back(fam, text);
}

// A shipped critical-value file: the three, and below 54.5 also the ones computed through the
// deficit levels (deficit/), which keep every property of the others.
struct ShippedFile {
  Family fam;
  std::string name;  // relative to the table folder
};
std::vector<ShippedFile> shipped_files(std::initializer_list<Family> fams) {
  std::vector<ShippedFile> out;
  for (Family f : fams) {
    out.push_back({f, grid_for(f).file});
    if (f != Family::Main) out.push_back({f, "deficit/" + grid_for(f).file});
  }
  return out;
}
ReadBack shipped(const ShippedFile& sf) {
  std::string text;
  EXPECT_TRUE(read_file(kDir + "/" + sf.name, text)) << sf.name;
  return read_back(sf.fam, text);
}

// Trials per column of a shipped file, from its MANIFEST line.
std::int64_t manifest_trials(const std::string& file) {
  std::string m;
  if (!read_file(kDir + "/MANIFEST", m)) return 0;
  std::istringstream lines(m);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(file + " ", 0) != 0) continue;
    const auto p = line.find(" trials=");
    if (p != std::string::npos) return std::atoll(line.c_str() + p + 8);
  }
  return 0;
}

TEST(ShippedCriticalValues, RiseWithTheLevelWithinEveryColumnAndPlane) {
  for (const ShippedFile& sf : shipped_files({Family::Low, Family::Medium, Family::Main})) {
    const Family fam = sf.fam;
    const ReadBack rb = shipped(sf);
    ASSERT_TRUE(rb.ok);
    ASSERT_EQ(rb.ncols, static_cast<int>(grid_for(fam).means.size()));
    int bad = 0;
    for (int c = 0; c < rb.ncols; ++c)
      for (int p = 0; p < rb.nplanes; ++p)
        for (int r = 1; r < rb.nrows; ++r)
          if (rb.value(c, p, r) < rb.value(c, p, r - 1)) {
            if (bad++ < 5)
              ADD_FAILURE() << sf.name << " column " << c + 1 << " plane " << p + 1
                            << " row " << r + 1 << ": " << rb.value(c, p, r) << " < "
                            << rb.value(c, p, r - 1);
          }
    EXPECT_EQ(bad, 0) << sf.name;
  }
}

// A critical value at 1 (within the last decimal) excludes nothing and, at the top of a bracket,
// leaves fup negative at both ends: it means the lookups could not resolve C near the quantile
// (levels above the interval tables' last one read as 1), not a property of CMax, whose true
// 0.995 quantile stays near 0.999 up to mean 55. Scans every row of every column and plane.
TEST(ShippedCriticalValues, NoRowIsPinnedAtOne) {
  for (const ShippedFile& sf : shipped_files({Family::Low, Family::Medium, Family::Main})) {
    const Family fam = sf.fam;
    const ReadBack rb = shipped(sf);
    ASSERT_TRUE(rb.ok);
    const Grid g = grid_for(fam);
    int bad = 0;
    double top = 0;
    for (int c = 0; c < rb.ncols; ++c)
      for (int p = 0; p < rb.nplanes; ++p)
        for (int r = 0; r < rb.nrows; ++r) {
          top = std::max(top, rb.value(c, p, r));
          if (rb.value(c, p, r) >= 0.99999 && bad++ < 5)
            ADD_FAILURE() << sf.name << " mean " << g.means[static_cast<std::size_t>(c)]
                          << " plane " << p + 1 << " cl " << g.level(r) << ": "
                          << rb.value(c, p, r);
        }
    EXPECT_EQ(bad, 0) << sf.name << ": values of 0.99999 or more";
    std::printf("[ measured ] %s: largest critical value %.5f\n", sf.name.c_str(), top);
  }
}

TEST(ShippedCriticalValues, AreNeverBelowTheirRowLevelAboveTheFiniteMeanRange) {
  // Above 54.5 the large-mean estimate passes CMaxinf on as a confidence level to y_vs_CLf, and
  // between the main table's rows the lookup interpolates the stored values: each must be at
  // least its row's level, and so must the asymptotic form at and beyond the last column. (Below
  // 54.5 a quantile under its level is kept: the lookup's floor cl covers it at the row, and the
  // true value keeps the step across the mean where CMax first reaches cl right; see the test of
  // the empty event list below.)
  const ReadBack rb = shipped(Family::Main);
  const Grid g = grid_for(Family::Main);
  double worst = 1;
  for (int c = 0; c < rb.ncols; ++c)
    for (int p = 0; p < rb.nplanes; ++p)
      for (int r = 0; r < rb.nrows; ++r) worst = std::min(worst, rb.value(c, p, r) - g.level(r));
  EXPECT_GE(worst, 0.0) << g.file;
  for (std::size_t k = 0; k < rb.a.size(); ++k)
    for (double mu : {g.means.back(), 1e4, 1e5, 1e7}) {
      const double cl = g.level(static_cast<int>(k % 40));
      EXPECT_GE(rb.a[k] + rb.b[k] / std::sqrt(mu), cl) << "row " << k % 40 + 1 << " plane "
                                                       << k / 40 + 1 << " mu " << mu;
    }
}

// Monte Carlo standard error of a stored value: the standard error of the level,
// sqrt(cl (1 - cl) / T) (stratified sampling only lowers it), times the local slope of the
// quantile in the level, estimated from the neighbouring rows.
double value_se(const ReadBack& rb, const Grid& g, int c, int p, int r, std::int64_t trials) {
  const int r0 = std::max(0, r - 1), r1 = std::min(rb.nrows - 1, r + 1);
  const double slope = (rb.value(c, p, r1) - rb.value(c, p, r0)) / (g.level(r1) - g.level(r0));
  const double cl = g.level(r);
  return std::sqrt(cl * (1 - cl) / static_cast<double>(trials)) * slope;
}

// True when the stored value of (c, p, r) lies within tol above the level of an atom (the
// whole-range interval of a events, a = 0 .. 80) at the column's mean.
bool near_atom(const ReadBack& rb, int c, int p, int r, double tol) {
  const double mu = rb.means[static_cast<std::size_t>(c)];
  const double v = rb.value(c, p, r);
  for (std::int64_t a = 0; a <= 80; ++a) {
    const double A = atom_value(a, mu);
    if (v >= A - 1e-12 && v <= A + tol) return true;
  }
  return false;
}

TEST(ShippedCriticalValues, ChangeSmoothlyAcrossColumnsAwayFromAtoms) {
  // Second differences across neighbouring columns stay within 5 standard errors of the noise
  // of three values (sqrt(6) sigma for independent values; common random numbers only make it
  // smaller) plus the rounding (4e-5); the true curve's own curvature over one column step is far
  // below that. Columns beside an atom
  // (value within 5e-4 of an atom level) are skipped: there the curve is a sawtooth by nature;
  // so are the medium table's columns above 54.5, where the engine's levels switch to their
  // large-mean form (a step in CMax itself) and which the lookup never weighs.
  for (const ShippedFile& sf : shipped_files({Family::Low, Family::Medium})) {
    const Family fam = sf.fam;
    const ReadBack rb = shipped(sf);
    const Grid g = grid_for(fam);
    const std::int64_t trials = manifest_trials(sf.name);
    ASSERT_GT(trials, 0) << sf.name;
    int checked = 0, bad = 0;
    double worst_ratio = 0;
    for (int p = 0; p < rb.nplanes; p += 3)
      for (int r = 0; r < rb.nrows; r += (fam == Family::Low ? 4 : 2))
        for (int c = 2; c + 2 < rb.ncols; ++c) {
          if (rb.means[c + 2] > kMeanMax) break;
          bool skip = false;
          for (int d = -2; d <= 2 && !skip; ++d) skip = near_atom(rb, c + d, p, r, 5e-4);
          if (skip) continue;
          const double d2 = rb.value(c - 1, p, r) - 2 * rb.value(c, p, r) + rb.value(c + 1, p, r);
          const double sigma = std::max({value_se(rb, g, c - 1, p, r, trials), value_se(rb, g, c, p, r, trials),
                                         value_se(rb, g, c + 1, p, r, trials)});
          const double bound = 5 * std::sqrt(6.0) * sigma + 4e-5;
          ++checked;
          worst_ratio = std::max(worst_ratio, std::fabs(d2) / bound);
          if (std::fabs(d2) > bound && bad++ < 5)
            ADD_FAILURE() << sf.name << " mu " << rb.means[c] << " plane " << p + 1 << " cl "
                          << g.level(r) << ": second difference " << d2 << ", bound " << bound;
        }
    EXPECT_EQ(bad, 0) << sf.name << ": " << checked << " cells checked, worst |d2|/bound "
                      << worst_ratio;
    EXPECT_GT(checked, 1000) << sf.name;
    std::printf("%s: %d cells checked, worst |d2|/bound %.3f\n", sf.name.c_str(), checked, worst_ratio);
  }
}

TEST(ShippedCriticalValues, KeepAtomsCoveredBetweenColumnsThroughTheLookup) {
  // Where two neighbouring columns both sit on the atom of a >= 1 events (each value at most
  // 1e-5, the rounding up, above the atom's level P(N > a) at its own mean), CMaxinf stays at or
  // above that level at every mean between them, although P(N > a) is concave there and the
  // lookup interpolates linearly: a value a hair below would exclude the whole mass of the atom.
  // (A column next to the end of a stretch is raised to extend the atom; the assembly's unit
  // tests check that case. From the file alone a raised column looks like a stretch's last one,
  // so only pairs on one atom are checked here.) The atom of no events, and atom levels at or
  // below cl, are covered by the lookup's floor cl.
  const ReadBack rb = shipped(Family::Low);
  const Grid g = grid_for(Family::Low);
  int pairs = 0;
  double worst = 1;
  std::string where;
  const auto on_atom = [&](int c, int r, std::int64_t a) {
    const double A = atom_value(a, rb.means[c]);
    const double v = rb.value(c, 0, r);
    return v >= A && v <= A + 1.00001e-5;
  };
  for (int r = 0; r < 79; r += 2) {  // the low road accepts levels below 0.9975
    const double cl = g.level(r);
    for (int c = 0; c + 1 < rb.ncols && rb.means[c + 1] <= 12.0; ++c)
      for (std::int64_t a = 1; a <= 30; ++a) {
        if (!on_atom(c, r, a) || !on_atom(c + 1, r, a)) continue;
        ++pairs;
        for (int j = 0; j <= 64; ++j) {
          const double mu = rb.means[c] + (rb.means[c + 1] - rb.means[c]) * j / 64.0;
          const double A = atom_value(a, mu);
          if (A <= cl) continue;
          const std::int64_t one = 1;
          const double d = CMaxinf(cl, one, mu) - A;
          if (d < worst) {
            worst = d;
            where = "cl " + std::to_string(cl) + " mu " + std::to_string(mu) + " atom " + std::to_string(a);
          }
        }
      }
  }
  EXPECT_GT(pairs, 200);
  EXPECT_GE(worst, 0.0) << "over " << pairs << " pairs on atoms; worst at " << where;
  std::printf("%d column pairs on atoms checked, least margin %.3g\n", pairs, worst);
}

TEST(ShippedCriticalValues, AsymptoticFormFollowsTheUpperColumns) {
  // Residuals of a + b / sqrt(mu) over the fitted columns: within 5 standard errors of the
  // stored values' noise (slope of the quantile in the level times the level's error) + 2e-5
  // (the slope itself is estimated from neighbouring rows, so a floor of 1e-4 on the bound).
  // Where the lookup switches to the form, above the last column, it starts at or above the
  // last value.
  const ReadBack rb = shipped(Family::Main);
  const Grid g = grid_for(Family::Main);
  const std::int64_t trials = manifest_trials(g.file);
  ASSERT_GT(trials, 0);
  ASSERT_EQ(rb.a.size(), 280u);
  double worst = 0, step = 1;
  int fitted = 0;
  for (int c = 0; c < rb.ncols; ++c) {
    if (rb.means[c] < kFitFrom) continue;
    ++fitted;
    for (int p = 0; p < rb.nplanes; ++p)
      for (int r = 0; r < rb.nrows; ++r) {
        const auto k = static_cast<std::size_t>(p * rb.nrows + r);
        const double form = rb.a[k] + rb.b[k] / std::sqrt(rb.means[c]);
        const std::int64_t tc = column_trials(Family::Main, rb.means[c], trials);
        const double bound = std::max(1e-4, 5 * value_se(rb, g, c, p, r, tc) + 2e-5);
        worst = std::max(worst, std::fabs(rb.value(c, p, r) - form) / bound);
        if (c == rb.ncols - 1) step = std::min(step, form - rb.value(c, p, r));
      }
  }
  EXPECT_GE(fitted, 10);
  EXPECT_LE(worst, 1.0) << "worst |residual| / bound";
  EXPECT_GE(step, 0.0) << "the form starts below the last column";
}

// The lookup leaves the last column of CMaxf.txt (99,999.999) for a + b / sqrt(mu). Scanned
// through CMaxinf for every row level, the midpoint between neighbouring rows and every fmin
// index: the step from the last column to the form just above it must stay within the Monte
// Carlo error of the last column's value (value_se: the level's error sqrt(cl (1 - cl) / T) at
// the column's trials, times the quantile's slope in the level), and it must not be a step down
// by more than rounding. Against it, the curve's own change between neighbouring means of a log
// grid of 2,001 points from 90,000 to 110,000 (ratio 1.0001) is printed: the step must be no
// larger than 10 of those changes plus the rounding (1e-5). The form once missed the column by
// +3.3e-4 at cl 0.9 and up to +1.6e-3 at cl 0.8, beside grid steps of at most 5e-7.
TEST(ShippedCriticalValues, JoinTheAsymptoticFormWithinTheirMonteCarloErrorForEveryLevelAndFmin) {
  const ReadBack rb = shipped(Family::Main);
  const Grid g = grid_for(Family::Main);
  const std::int64_t trials = manifest_trials(g.file);
  ASSERT_GT(trials, 0);
  const int last = rb.ncols - 1;
  const double mul = rb.means[static_cast<std::size_t>(last)];
  const std::int64_t tl = column_trials(Family::Main, mul, trials);
  const double above = std::nextafter(mul, 2 * mul) * (1 + 1e-12);
  double worst_se = 0, worst_step = 0, worst_neighbour = 0;
  for (std::int64_t j = 1; j <= rb.nplanes; ++j)
    for (int r2 = 0; r2 <= 2 * (rb.nrows - 2); ++r2) {  // rows and midpoints, below the top row
      const int r = r2 / 2;
      const double cl = g.level(r) + (r2 % 2 == 1 ? 0.0025 : 0.0);
      const double at = CMaxinf(cl, j, mul), past = CMaxinf(cl, j, above);
      const double step = past - at;
      double se = value_se(rb, g, last, static_cast<int>(j - 1), r, tl);
      if (r2 % 2 == 1) se = std::max(se, value_se(rb, g, last, static_cast<int>(j - 1), r + 1, tl));
      EXPECT_GE(step, -1e-9) << "cl " << cl << " ifmin " << j;
      EXPECT_LE(std::fabs(step), se) << "cl " << cl << " ifmin " << j << " se " << se;
      double neighbour = 0;
      for (int k = 0; k < 2000; ++k) {
        const double m0 = 90000.0 * std::pow(110000.0 / 90000.0, k / 2000.0);
        const double m1 = 90000.0 * std::pow(110000.0 / 90000.0, (k + 1) / 2000.0);
        if (m0 <= mul && m1 > mul) continue;  // the join itself
        neighbour = std::max(neighbour, std::fabs(CMaxinf(cl, j, m1) - CMaxinf(cl, j, m0)));
      }
      EXPECT_LE(std::fabs(step), 10 * neighbour + 1e-5) << "cl " << cl << " ifmin " << j;
      worst_se = std::max(worst_se, std::fabs(step) / se);
      worst_step = std::max(worst_step, std::fabs(step));
      worst_neighbour = std::max(worst_neighbour, neighbour);
    }
  std::printf("join at %.3f (%lld trials): largest step %.2e (%.2f of its standard error); largest "
              "change between neighbouring means %.2e\n",
              mul, static_cast<long long>(tl), worst_step, worst_se, worst_neighbour);
}

TEST(UpperLimWithShippedTables, GivesTheZeroEventLimitForTheBatchProgramsEndMarker) {
  // The batch program passes no events as one event at fraction 1 (the list's end marker), which
  // goes through the root search: CMax is then P(N > 0) = 1 - e^-mu, and the limit is
  // ln(1 / (1 - cl)) (2.302585 at 0.9) up to the search's relative accuracy 1e-4: the critical
  // value must not rise above cl before that mean.
  for (double cl : {0.8, 0.85, 0.9, 0.95, 0.99}) {
    std::vector<double> fc = {0.0, 1.0, 1.0}, fb;
    std::int64_t iflag = -1;
    const double mub = 0.0;
    const std::int64_t ifmin = 1, n = 1;
    const double lim = UpperLim(cl, ifmin, n, fc, mub, fb, iflag);
    const double exact = std::log(1 / (1 - cl));
    EXPECT_NEAR(lim, exact, 1e-4 * (exact + 1)) << "cl " << cl;
    EXPECT_EQ(iflag & 64, 0) << "cl " << cl;
  }
}

TEST(UpperLimWithShippedTables, CoversTheTrueMeanAtLeastNinetyPercentOfTheTime) {
  // 4000 signal-only pseudo-experiments per true mean (Poisson count, uniform positions), from
  // the streams of FileId::Coverage with a seed of their own, independent of every generation
  // stream. The share of limits at or above the true mean must be at least 0.9 less 3 binomial
  // standard errors, sqrt(0.9 * 0.1 / 4000) = 0.0047 (it may lie above 0.9: counts are discrete).
  const std::int64_t nexp = 4000;
  std::vector<double> fc(200);
  for (double mu : {2.5, 4.0, 8.0}) {
    const auto [covered, failed] =
        cmax::count_coverage(mu, nexp, 77, 16, static_cast<std::uint64_t>(mu * 2), fc);
    const double share = static_cast<double>(covered) / nexp;
    const double se = std::sqrt(0.9 * 0.1 / nexp);
    std::printf("coverage at true mean %.1f: %.4f (%lld experiments, se %.4f, failed searches %lld)\n",
                mu, share, static_cast<long long>(nexp), se, static_cast<long long>(failed));
    EXPECT_GE(share, 0.9 - 3 * se) << "true mean " << mu;
    EXPECT_EQ(failed, 0) << "true mean " << mu;
  }
}

// ---- Quick runs of the generator ----

std::string temp_dir(const char* tag) {
  std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  t += std::string("/cmax-") + tag + "-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  const char* d = mkdtemp(buf.data());
  EXPECT_NE(d, nullptr);
  return d ? d : "";
}

GenOptions quick_options(const std::string& root, int threads) {
  GenOptions o;
  o.quick = true;
  o.threads = threads;
  o.out_dir = root + "/out";
  o.work_dir = root + "/work";
  o.tables_dir = kDir;
  make_dirs(o.out_dir);
  return o;
}

std::string file_of(const GenOptions& o, Family fam) {
  std::string t;
  read_file(o.out_dir + "/" + grid_for(fam).file, t);
  return t;
}

TEST(QuickRun, GivesTheSameBitsForAnyThreadCountAndAnySplitOfTheColumns) {
  // One process, one thread, all columns; against two processes' worth of column ranges on three
  // threads each, then a merge that computes nothing.
  const std::string a = temp_dir("a"), b = temp_dir("b");
  const GenOptions oa = quick_options(a, 1);
  ASSERT_EQ(run_family(oa, Family::Low), 0);
  GenOptions ob = quick_options(b, 3);
  ob.first_column = 1;
  ob.last_column = 400;
  ASSERT_EQ(run_family(ob, Family::Low), 0);
  EXPECT_FALSE(file_exists(ob.out_dir + "/CMaxflowNew.txt")) << "written before every column is kept";
  GenOptions merge = quick_options(b, 3);
  merge.merge_only = true;
  EXPECT_NE(run_family(merge, Family::Low), 0) << "merge with missing columns must fail";
  ob.first_column = 401;
  ob.last_column = 840;
  ASSERT_EQ(run_family(ob, Family::Low), 0);
  ASSERT_EQ(run_family(merge, Family::Low), 0);
  const std::string fa = file_of(oa, Family::Low), fb = file_of(merge, Family::Low);
  ASSERT_FALSE(fa.empty());
  EXPECT_TRUE(fa == fb) << "files differ";
  const ReadBack rb = read_back(Family::Low, fa);
  EXPECT_EQ(rb.ncols, 840);
  std::string manifest;
  ASSERT_TRUE(read_file(oa.out_dir + "/MANIFEST", manifest));
  EXPECT_NE(manifest.find("CMaxflowNew.txt sha256=" + sha256_file(oa.out_dir + "/CMaxflowNew.txt")),
            std::string::npos);
  std::system(("rm -rf '" + a + "' '" + b + "'").c_str());
}

// The piece store of a family's kept columns, rebuilt from the recipe kept beside them.
PieceStore kept_store(const GenOptions& o, Family fam) {
  const std::string base = o.work_dir + "/" + grid_for(fam).file;
  std::string recipe;
  if (DIR* d = opendir(base.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') read_file(base + "/" + e->d_name + "/recipe.txt", recipe);
    closedir(d);
  }
  EXPECT_FALSE(recipe.empty()) << base;
  if (!recipe.empty()) recipe.pop_back();  // the line feed after it
  return PieceStore(o, grid_for(fam).file, recipe);
}

// Kept columns that are sound pieces but hold another column's results (two swapped) or another
// family's (a medium-table column, 7 planes of 40 rows, in the low table's 1 plane of 80): a merge
// refuses them and writes nothing, and a run recomputes them and gives the first file again.
TEST(KeptColumns, OfAnotherColumnOrFamilyAreRefusedByAMergeAndRecomputedByARun) {
  const std::string a = temp_dir("swap");
  GenOptions o = quick_options(a, 3);
  o.trials = 200;
  ASSERT_EQ(run_family(o, Family::Low), 0);
  const std::string first = file_of(o, Family::Low);
  ASSERT_FALSE(first.empty());
  GenOptions med = o;
  med.first_column = med.last_column = 1;
  ASSERT_EQ(run_family(med, Family::Medium), 0);

  const PieceStore low = kept_store(o, Family::Low), medium = kept_store(o, Family::Medium);
  std::string c1, c2, m1;
  ASSERT_TRUE(low.load("col-0001", c1) && low.load("col-0002", c2) && medium.load("col-0001", m1));
  ASSERT_TRUE(low.save("col-0001", c2) && low.save("col-0002", c1) && low.save("col-0003", m1));

  GenOptions merge = o;
  merge.merge_only = true;
  merge.out_dir = a + "/merged";
  make_dirs(merge.out_dir);
  EXPECT_NE(run_family(merge, Family::Low), 0);
  EXPECT_FALSE(file_exists(merge.out_dir + "/CMaxflowNew.txt")) << "assembled from wrong columns";

  GenOptions again = o;
  again.out_dir = a + "/again";
  make_dirs(again.out_dir);
  ASSERT_EQ(run_family(again, Family::Low), 0);
  EXPECT_TRUE(file_of(again, Family::Low) == first) << "recomputed columns differ";
  std::system(("rm -rf '" + a + "'").c_str());
}

TEST(QuickRun, WritesTheMediumAndMainFilesAndTheLevelSummaryInTheirLayouts) {
  const std::string a = temp_dir("m");
  GenOptions o = quick_options(a, 2);
  o.trials = 400;
  ASSERT_EQ(run_family(o, Family::Medium), 0);
  o.trials = 120;
  ASSERT_EQ(run_family(o, Family::Main), 0);
  GenOptions low = quick_options(a, 2);
  low.trials = 200;
  ASSERT_EQ(run_family(low, Family::Low), 0);
  for (Family fam : {Family::Medium, Family::Main}) {
    const ReadBack rb = read_back(fam, file_of(o, fam));
    ASSERT_TRUE(rb.ok) << grid_for(fam).file;
    EXPECT_EQ(rb.ncols, static_cast<int>(grid_for(fam).means.size()));
    EXPECT_EQ(rb.nplanes, 7);
    for (int c = 0; c < rb.ncols; ++c)
      for (int p = 0; p < 7; ++p)
        for (int r = 1; r < rb.nrows; ++r) ASSERT_GE(rb.value(c, p, r), rb.value(c, p, r - 1));
    if (fam == Family::Main) {
      EXPECT_EQ(rb.a.size(), 280u);
    }
  }
  // The summary step rewrites only the first two records of a copy of the shipped CLtable.txt.
  std::string cl;
  ASSERT_TRUE(read_file(kDir + "/CLtable.txt", cl));
  ASSERT_TRUE(write_file_atomic(o.out_dir + "/CLtable.txt", cl));
  ASSERT_EQ(run_cltable_summary(o), 0);
  std::string patched;
  ASSERT_TRUE(read_file(o.out_dir + "/CLtable.txt", patched));
  const auto tail = [](const std::string& s) {
    return s.substr(s.find('\n', s.find('\n') + 1) + 1);
  };
  EXPECT_TRUE(tail(cl) == tail(patched)) << "records after the summary changed";
  EXPECT_EQ(patched.find('\n'), 560u);
  std::system(("rm -rf '" + a + "'").c_str());
}

}  // namespace
}  // namespace tablegen::cmax
