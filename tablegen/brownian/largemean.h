// The large-mean tables "ymintable.txt" and "y_vs_CLf.txt" from counts of simulated minima.
//
// Both files come from one distribution: for every window fraction f = c/100 the law of the
// continuous minimum M_f of the moving-window process (slepian.h). A block of trials is reduced to
// integer counts of the transformed minimum t = M_f (1 - 0.3 ln f) - 1.7 ln f over the rows of
// the ymintable grid; blocks add exactly, so any split of the trials into blocks, and any thread
// count, gives the same totals and the same files.
//
// From the totals, Cinf at row k of column c is the share of trials with t above
// t_k = ylow + k dy. Where a tail has fewer than kModelCount trials beyond a row the share is
// replaced by an asymptotic form matched to the counts (see fit_upper_tail and fit_lower_tail),
// so every column runs from above 0.99999 to below 0.00001. y_vs_CLf inverts each finished
// column at the 425 confidence levels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tablegen/common/progress.h"
#include "tablegen/brownian/slepian.h"

namespace tablegen::brownian {

// The ymintable grid: rows k = 1..kRows at t_k = kYlow + k dy, dy = (kYhigh - kYlow) / kRows.
constexpr int kRows = 1400;
constexpr double kYlow = -8.0;
constexpr double kYhigh = 6.0;
// The y_vs_CLf levels: cls(j) = 0.799 + 0.001 j (j <= 175), 0.9574 + 0.0001 j (j = 176..425).
constexpr int kLevels = 425;
double level(int j);
// Grid step and row abscissa, computed as the lookup computes them from the header's values.
double row_step();
double row_t(int k);
// Transformed excess of a minimum y at fraction f, and back.
double transform(double y, double f);
double untransform(double t, double f);
// Counts bin of a transformed minimum: the number of rows k with t_k < t (0..kRows).
int row_bin(double t);

// Integer counts of a set of trials: hist[c-1][b] trials of column c in bin b.
struct Counts {
  std::int64_t trials = 0;
  std::array<std::array<std::int64_t, kRows + 1>, kColumns> hist{};
  void clear();
  void add(const Counts& other);
};
std::unique_ptr<Counts> make_counts();

// Simulates trials first .. first+n-1 on a grid of `steps` steps and adds them to `counts`;
// reports every 256 trials to `progress` when it is given.
void simulate_block(std::uint64_t seed, int steps, std::int64_t first, std::int64_t n,
                    Counts& counts, TrialBuffers& buf, Progress* progress = nullptr);

// Asymptotic forms of the tails, matched to the counts of one column.
//
// Upper tail (Cinf near 1): 1 - Cinf(y, f) = P(max of -Z_f > u), u = -y. For a stationary
// Gaussian process with correlation 1 - |s|/f near 0, over a range of length (1-f) (Pickands;
// Shepp's exact results for the moving window), this is (A u^2 + B) Psi(u) (1 + O(u^-2)) with
// Psi the normal upper tail and A -> (1-f)/f; at f = 1 it is Psi(u) exactly, at f = 1/2 the exact
// law gives A = 1, B = 3. A and B are fitted by weighted least squares to the counts.
// Lower tail (Cinf near 0): ln Cinf = alpha + beta y + gamma y^2 (Gaussian-type decay; exact at
// f = 1 up to a slowly varying factor), fitted to the log counts with gamma <= 0.
struct TailFit {
  bool ok = false;
  double p0 = 0.0, p1 = 0.0, p2 = 0.0;  // upper: A, B; lower: alpha, beta, gamma
  int first_row = 0, last_row = 0;      // rows of the fitting window
  int model_rows = 0;                   // rows that take the model's value
};
// Trials beyond a row below which the counts give way to the fitted tail.
constexpr std::int64_t kModelCount = 300;

// One finished column: Cinf at rows 1..kRows (index 0..kRows-1), and the fits used.
struct Column {
  std::array<double, kRows> c{};
  TailFit upper, lower;
};
// Finishes column c (1..100) from the totals.
void finish_column(const Counts& counts, int c, Column& out);
// Evaluates the tail forms at y.
double upper_tail_model(const TailFit& fit, double y);  // 1 - Cinf
double lower_tail_model(const TailFit& fit, double y);  // Cinf

// The t with Cinf(t) = cl on the piecewise-linear interpolant of a finished column.
double invert_column(const Column& col, double cl);

// File texts, through the record layer's edit lists.
std::string ymintable_text(std::span<const Column, kColumns> cols, std::int64_t ntrials);
std::string y_vs_clf_text(std::span<const Column, kColumns> cols, std::int64_t ntrials);

}  // namespace tablegen::brownian
