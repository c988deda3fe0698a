// Tests of whole generation runs in quick mode: bit-identical files for any thread count and any
// split of the blocks, the merge step, and files that the real lookups load and answer from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tablegen/brownian/generate.h"
#include "tablegen/common/registry.h"
#include "tables/tables.h"
#include "tables/testing.h"
#include "tablegen/common/work.h"

namespace bw = tablegen::brownian;

namespace {

std::string slurp(const std::string& path) {
  std::string s;
  EXPECT_TRUE(tablegen::read_file(path, s)) << path;
  return s;
}

tablegen::GenOptions quick_options(const std::string& root, const std::string& tag) {
  tablegen::GenOptions o;
  o.quick = true;
  o.seed = 77;
  o.out_dir = root + "/out-" + tag;
  o.work_dir = root + "/work-" + tag;
  EXPECT_TRUE(tablegen::make_dirs(o.out_dir));
  EXPECT_TRUE(tablegen::make_dirs(o.work_dir));
  return o;
}

TEST(LargeMeanRun, FilesAreBitIdenticalForAnyThreadCountAndAnySplitOfTheBlocks) {
  tables::testing::ScopedTableDir dir;
  // 3000 trials in quick blocks of 2000: two blocks of unequal size.
  auto one = quick_options(dir.path(), "one");
  one.trials = 3000;
  one.threads = 1;
  auto many = quick_options(dir.path(), "many");
  many.trials = 3000;
  many.threads = 2;
  auto split = quick_options(dir.path(), "split");
  split.trials = 3000;
  split.threads = 1;

  ASSERT_EQ(bw::run_large_mean(one, bw::LargeMeanFile::ymintable), 0);
  ASSERT_EQ(bw::run_large_mean(many, bw::LargeMeanFile::ymintable), 0);
  // The split: block 2, then block 1; the file appears once both are kept.
  split.first_column = split.last_column = 2;
  ASSERT_EQ(bw::run_large_mean(split, bw::LargeMeanFile::ymintable), 0);
  EXPECT_FALSE(tablegen::file_exists(split.out_dir + "/ymintable.txt"));
  split.first_column = split.last_column = 1;
  ASSERT_EQ(bw::run_large_mean(split, bw::LargeMeanFile::ymintable), 0);
  // And the merge step alone, from the kept blocks, into a fresh folder.
  auto merged = split;
  merged.first_column = merged.last_column = 0;
  merged.merge_only = true;
  merged.out_dir = dir.path() + "/out-merged";
  ASSERT_TRUE(tablegen::make_dirs(merged.out_dir));
  ASSERT_EQ(bw::run_large_mean(merged, bw::LargeMeanFile::ymintable), 0);

  const std::string ref = slurp(one.out_dir + "/ymintable.txt");
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(slurp(many.out_dir + "/ymintable.txt"), ref);
  EXPECT_EQ(slurp(split.out_dir + "/ymintable.txt"), ref);
  EXPECT_EQ(slurp(merged.out_dir + "/ymintable.txt"), ref);

  // y_vs_CLf from the kept blocks of each run: nothing is computed again, and the files agree.
  for (auto* o : {&one, &many, &merged}) {
    o->merge_only = true;
    ASSERT_EQ(bw::run_large_mean(*o, bw::LargeMeanFile::y_vs_clf), 0);
  }
  const std::string yref = slurp(one.out_dir + "/y_vs_CLf.txt");
  ASSERT_FALSE(yref.empty());
  EXPECT_EQ(slurp(many.out_dir + "/y_vs_CLf.txt"), yref);
  EXPECT_EQ(slurp(merged.out_dir + "/y_vs_CLf.txt"), yref);

  // Another seed gives other numbers (the seed reaches the streams).
  auto other = quick_options(dir.path(), "other");
  other.trials = 3000;
  other.seed = 78;
  ASSERT_EQ(bw::run_large_mean(other, bw::LargeMeanFile::ymintable), 0);
  EXPECT_NE(slurp(other.out_dir + "/ymintable.txt"), ref);
}

TEST(LargeMeanRun, MergeWithMissingBlocksFailsAndWritesNothing) {
  tables::testing::ScopedTableDir dir;
  auto o = quick_options(dir.path(), "empty");
  o.merge_only = true;
  EXPECT_EQ(bw::run_large_mean(o, bw::LargeMeanFile::ymintable), 1);
  EXPECT_FALSE(tablegen::file_exists(o.out_dir + "/ymintable.txt"));
  // A block range outside the plan is refused.
  auto r = quick_options(dir.path(), "range");
  r.first_column = bw::make_plan(r).blocks;
  r.last_column = r.first_column + 1;
  EXPECT_EQ(bw::run_large_mean(r, bw::LargeMeanFile::ymintable), 2);
}

TEST(LargeMeanRun, ManifestRecordsTheFilesHashAndRecipe) {
  tables::testing::ScopedTableDir dir;
  auto o = quick_options(dir.path(), "manifest");
  o.trials = 1000;
  ASSERT_EQ(bw::run_large_mean(o, bw::LargeMeanFile::ymintable), 0);
  const std::string m = slurp(o.out_dir + "/MANIFEST");
  EXPECT_NE(m.find("ymintable.txt sha256=" + tablegen::sha256_file(o.out_dir + "/ymintable.txt")),
            std::string::npos)
      << m;
  EXPECT_NE(m.find(" seed=77 "), std::string::npos) << m;
  EXPECT_NE(m.find(" trials=1000 "), std::string::npos) << m;
  EXPECT_NE(m.find(" grid_steps=4000 "), std::string::npos) << m;
}

double upper(double y) { return 0.5 * std::erfc(y / std::sqrt(2.0)); }

TEST(QuickRun, WritesFilesThatTheLookupsLoadAndAnswerFrom) {
  // The default quick run (20000 trials), read back through the real lookups Cinf and y_vs_CLf.
  tables::testing::ScopedTableDir dir;
  tablegen::GenOptions o;
  o.quick = true;
  o.threads = 2;
  o.out_dir = dir.path();
  o.work_dir = dir.path() + "/work";
  ASSERT_EQ(bw::run_large_mean(o, bw::LargeMeanFile::ymintable), 0);
  ASSERT_EQ(bw::run_large_mean(o, bw::LargeMeanFile::y_vs_clf), 0);
  tables::testing::reset_Cinf();
  tables::testing::reset_y_vs_CLf();

  // 1. The whole-range column follows the normal law within its Monte Carlo error: the share's
  //    standard error is sqrt(p (1 - p) / 20000) <= 0.0036; allow 5 of them (a few hundred
  //    nearly dependent probes of one empirical distribution function).
  double worst = 0.0, at = 0.0;
  for (double y = -3.5; y <= 3.5; y += 0.01) {
    std::int64_t istat = -1;
    const double c = Cinf(y, 1.0, istat);
    ASSERT_EQ(istat, 0);
    const double p = upper(y);
    const double tol = 5.0 * std::sqrt(p * (1.0 - p) / 20000.0) + 2e-6;
    if (std::fabs(c - p) / tol > worst) {
      worst = std::fabs(c - p) / tol;
      at = y;
    }
  }
  EXPECT_LT(worst, 1.0) << "worst at y = " << at;

  // 2. Both files come from the same counts, so only interpolation separates them: at the
  //    columns and between them, over the levels 0.8 .. 0.999, within the target 2e-3.
  double worst_inv = 0.0;
  for (double f : {0.01, 0.015, 0.1, 0.333, 0.5, 0.875, 1.0})
    for (double cl = 0.8; cl <= 0.999; cl += 0.0037) {
      std::int64_t s1 = -1, s2 = -1;
      const double c = Cinf(y_vs_CLf(cl, f, s1), f, s2);
      ASSERT_EQ(s1, 0);
      ASSERT_EQ(s2, 0);
      worst_inv = std::max(worst_inv, std::fabs(c - cl));
    }
  std::printf("[ quick ] max |Cinf(y_vs_CLf(c, f), f) - c| = %.2e\n", worst_inv);
  EXPECT_LE(worst_inv, 2e-3);

  // 3. Every column spans the levels at its ends: the first row a lookup uses (2) lies above
  //    0.99999 and the last row below 0.00001.
  for (int c = 1; c <= 100; ++c) {
    const double f = c / 100.0;
    std::int64_t istat = -1;
    EXPECT_GT(Cinf(bw::untransform(bw::row_t(2), f), f, istat), 0.99999) << "column " << c;
    EXPECT_LT(Cinf(bw::untransform(bw::row_t(bw::kRows), f), f, istat), 0.00001) << "column " << c;
  }
  tables::testing::reset_Cinf();
  tables::testing::reset_y_vs_CLf();
}

}  // namespace
