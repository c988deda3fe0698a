// Test support for the statistical tables: fixture table files and module resets.
//
// Not part of the lookups' interface (tables/tables.h). Two pieces live behind this header, both
// in the target `tables_testing` (which links `tables`; the lookups never include this header):
//
// 1. Module resets. Each specified lookup loads its family of the default table set once per
//    process; a reset puts one family back into its initial state (not loaded, switches at their
//    start values, every array zero) so that the next call loads again from the working
//    directory. Tests use them to run several fixture scenarios in one process. Never call a
//    reset while another thread uses the lookups.
//
// 2. Fixture writers. Each writer produces one table
//    file of the real layout (edit lists, record breaks, grids) in a folder, from values given
//    by a callback or from a simple closed form. Values are written with correct rounding to the
//    field's decimals; a value that does not fit its field aborts the program with a message
//    (a fixture bug, never a silent corruption). Counts are not checked, so a test can also write
//    a file with an oversized count on purpose.
//
// Typical use in a test:
//
//   tables::testing::ScopedTableDir dir;                 // fresh folder, now the working directory
//   tables::testing::write_all_simple_tables(dir.path()); // all seven files, simple closed forms
//   tables::testing::reset_all();                         // next lookups load from dir
//   ... call CMaxinf / ConfLevNew / Cinf / y_vs_CLf ...
//
// Indices in callbacks start at 1 like the tables' own (m starts at 0).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tables::testing {

// ---- Module resets ----
void reset_CMaxinf();
void reset_y_vs_CLf();
void reset_ConfLev();
void reset_ConfLevNew();
void reset_Cinf();
void reset_all();  // all five

// ---- Working folder ----

// Creates a fresh folder under $TMPDIR (or /tmp), makes it the working directory, and on
// destruction returns to the previous working directory and removes the folder with its files.
class ScopedTableDir {
 public:
  ScopedTableDir();
  ~ScopedTableDir();
  ScopedTableDir(const ScopedTableDir&) = delete;
  ScopedTableDir& operator=(const ScopedTableDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// Writes `text` to dir/name (replacing the file). Aborts if the file cannot be written.
void write_text_file(const std::string& dir, const std::string& name, const std::string& text);

// ---- Grids that the lookups assume ----
double cmax_cl(int i);          // 0.800 + 0.005 (i - 1), rows of "CMaxf.txt" / "CMaxfLow.txt"
double cmax_low_cl(int i);      // 0.8000 + 0.0025 (i - 1), rows of "CMaxflowNew.txt", i = 1..80
double cmax_low_mu(int k);      // (k + 127) / 80, columns of "CMaxflowNew.txt", k = 1..840
double cmax_medium_mu(int k);   // columns of "CMaxfLow.txt", k = 1..730
double cltable_mean(int i);     // e^((i - 1)/10), i = 1..41
double cltablenew_mean(int i);  // e^((i - 1)/20), i = 1..51
double y_vs_clf_cl(int j);      // 0.799 + 0.001 j (j <= 175), 0.9574 + 0.0001 j (j = 176..425)
// The seven minimum fractions of the real tables: 0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5.
std::vector<double> default_fmins();
// 49 log-spaced means from 54.6 to 5000 (rounded to F9.3), the default main-table columns.
std::vector<double> default_main_mus();

// ---- CMax critical values ----

// "CMaxf.txt": header, levels and fractions, one block per mean of `mus` (written with F9.3, so
// give means with at most 3 decimals to know them exactly), then, when `with_coefficients`, the
// zero record and the coefficients a(i, j), b(i, j).
struct CMaxfContent {
  int ncls = 40;
  int nfmin = 7;
  std::vector<double> cls;    // empty: cmax_cl(1..ncls)
  std::vector<double> fmins;  // empty: default_fmins() (first nfmin)
  std::vector<double> mus;    // empty: default_main_mus()
  std::function<double(int i, int j, int k)> value;  // table(i, j, k); required
  bool with_coefficients = false;
  std::function<double(int i, int j)> a;  // required when with_coefficients
  std::function<double(int i, int j)> b;  // required when with_coefficients
};
void write_CMaxf(const std::string& dir, const CMaxfContent& c);

// "CMaxfLow.txt": `ncols` blocks (at most 730 for a well-formed file) on the medium-mean grid,
// table2(i, j, k) = value(i, j, k) for i = 1..ncls, j = 1..nfmin. The same file is written as
// "deficit/CMaxfLow.txt" too (and so for "CMaxflowNew.txt" below), so that a fixture folder
// serves a set loaded with either level rule (TableOptions::deficit_levels); a test that wants
// them to differ writes "deficit/..." itself afterwards.
void write_CMaxfLow(const std::string& dir, int ncls, int nfmin, int ncols,
                    const std::function<double(int i, int j, int k)>& value);

// "CMaxflowNew.txt": levels cmax_low_cl(1..80), then `ncols` blocks (at most 840 for a
// well-formed file) with mus3(k) = cmax_low_mu(k) and table3(i, k) = value(i, k).
void write_CMaxflowNew(const std::string& dir, int ncols,
                       const std::function<double(int i, int k)>& value);

// All three CMax files from one function crit(cl, ifmin, mu) evaluated on each table's grid
// (ifmin plays no part in "CMaxflowNew.txt": crit is called there with ifmin = 1). The main table
// uses default_main_mus(); the asymptotic coefficients are a(i, j) = asym_a(cls(i), j) and
// b(i, j) = asym_b(cls(i), j) when both are given, else the file has no coefficients.
void write_cmax_tables(const std::string& dir,
                       const std::function<double(double cl, int ifmin, double mu)>& crit,
                       const std::function<double(double cl, int ifmin)>& asym_a = {},
                       const std::function<double(double cl, int ifmin)>& asym_b = {});
// All three CMax files with one constant critical value (coefficients a = value, b = 0).
// CMaxinf then returns max(cl, value) everywhere, except that the loader forces 0.8 into the
// lowest row of "CMaxflowNew.txt" for means 1.6125 .. 2.9875.
void write_cmax_constant(const std::string& dir, double value);

// ---- Interval confidence levels ----

// Level lists: for table mean index i (mean = the grid value) and interval size m, the x-values
// xcl(m, 1..n, i) of the first n levels (n = size of the returned list; empty: no record).
using LevelList = std::function<std::vector<double>(int m, int i, double mean)>;

// "CLtable.txt": muval(1..70), cmaxval(1..70) (empty: zeros), the 22 levels, and 41 means on the
// grid cltable_mean(i) with their lists for m = 0..50.
void write_CLtable(const std::string& dir, const std::vector<double>& levels, const LevelList& xlist,
                   const std::vector<double>& muval = {}, const std::vector<double>& cmaxval = {});
// "CLtableNew.txt": the 44 levels, then 51 means on the grid cltablenew_mean(i) with their lists
// for m = 0..5.
void write_CLtableNew(const std::string& dir, const std::vector<double>& levels,
                      const LevelList& xlist);

// Default levels (the suggested ones: 22 for "CLtable.txt", 44 for "CLtableNew.txt").
std::vector<double> default_cltable_levels();
std::vector<double> default_cltablenew_levels();

// Both CL files from a closed form C(m, x, mu), increasing in x on (0, mu]: for each (m, mean)
// the list holds, for every level below C(m, mean, mean), the x solving C(m, x, mean) = level
// (bisection to 1e-12 relative, then rounded to 5 decimals). Empty `levels` take the defaults.
using LevelFunction = std::function<double(int m, double x, double mu)>;
void write_CLtable_from_function(const std::string& dir, const LevelFunction& c,
                                 const std::vector<double>& levels = {});
void write_CLtableNew_from_function(const std::string& dir, const LevelFunction& c,
                                    const std::vector<double>& levels = {});

// Closed forms for fixtures.
double poisson_tail(int m, double mu);               // P(N > m), N ~ Poisson(mu)
double largest_gap_level(double x, double mu);       // exact C_0(x, mu) (largest empty interval)
double proportional_level(int m, double x, double mu);  // P(N > m) * x / mu

// ---- Large-mean tables ----

// "ymintable.txt": header (ylow, yhigh, nmin 0, nf, ntable, ntrials), then column c = 1..nf of
// table(k, c) = value(k, c), k = 1..ntable, with "(10F9.6)".
void write_ymintable(const std::string& dir, double ylow, double yhigh, int nf, int ntable,
                     const std::function<double(int k, int c)>& value);
// The same from a closed form Cinf(y, f): table(k, c) = cinf(y, c/nf) with the transformed excess
// t = ylow + k dy mapped back to y = (t + 1.7 ln f)/(1 - 0.3 ln f).
void write_ymintable_from_function(const std::string& dir,
                                   const std::function<double(double y, double f)>& cinf,
                                   double ylow = -8.0, double yhigh = 6.0, int nf = 100,
                                   int ntable = 1400);

// "y_vs_CLf.txt": header (ylow, yhigh, nmin 0, nf, ntable 425, ntrials), then nf blocks of 425
// values t(j, k) = value(j, k) (j = row of y_vs_clf_cl(j), k = column of f = k/nf).
void write_y_vs_CLf(const std::string& dir, int nf, const std::function<double(int j, int k)>& value);
// The same from a closed form y(cl, f): t = y (1 - 0.3 ln f) - 1.7 ln f, with f = k/nf.
void write_y_vs_CLf_from_function(const std::string& dir,
                                  const std::function<double(double cl, double f)>& y, int nf = 100);

// Standard normal distribution function and its inverse (closed forms for the large-mean
// fixtures; independent of the special functions).
double normal_cdf(double x);
double normal_quantile(double p);  // 0 < p < 1

// ---- Outside reference ----

// SHA-256 of the file at `path` in hex, as coreutils' sha256sum prints it (empty when the command
// fails). For tests that check the table sets' own hashing against an independent program.
std::string sha256sum(const std::string& path);

// ---- Everything at once ----

// Writes all seven files with simple closed forms:
//   CMax critical value constant `cmax` (write_cmax_constant),
//   CLtable / CLtableNew from the exact largest-gap level for m = 0 and proportional_level for
//   m >= 1,
//   ymintable from Cinf(y, f) = Phi(-y) at every f, y_vs_CLf from its inverse y = -Phi^-1(cl).
void write_all_simple_tables(const std::string& dir, double cmax = 0.95);

}  // namespace tables::testing
