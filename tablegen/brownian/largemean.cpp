// The large-mean tables from counts of simulated minima (see largemean.h).
#include "tablegen/brownian/largemean.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "records/records.h"
#include "tables/grids.h"

namespace tablegen::brownian {

namespace {

// Counts window for the tail fits: rows with kFitLow .. fit_high(N) trials beyond them.
constexpr std::int64_t kFitLow = 30;
// Clamps n / 1000 to 300 .. 3000: 20000 trials give 300, 1e6 give 1000, 4e6 give 3000. The cap
// keeps the fit in the tail on long runs, and the floor leaves short runs a window above kFitLow.
std::int64_t fit_high(std::int64_t n) { return std::max<std::int64_t>(std::min<std::int64_t>(3000, n / 1000), 300); }

// Normal upper tail Psi(u) = P(N(0,1) > u).
double psi(double u) { return 0.5 * std::erfc(u * M_SQRT1_2); }

double fraction(int c) { return static_cast<double>(c) / kColumns; }

// Solves the symmetric system a x = b of size n <= 3 by Gaussian elimination with partial
// pivoting; false when it is singular.
bool solve(int n, double a[3][3], double b[3], double x[3]) {
  for (int col = 0; col < n; ++col) {
    int piv = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
    // The negated comparison rejects a NaN pivot as well as a zero one.
    if (!(std::fabs(a[piv][col]) > 0.0)) return false;
    std::swap(a[piv], a[col]);
    std::swap(b[piv], b[col]);
    for (int r = col + 1; r < n; ++r) {
      const double q = a[r][col] / a[col][col];
      for (int k = col; k < n; ++k) a[r][k] -= q * a[col][k];
      b[r] -= q * b[col];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= a[r][k] * x[k];
    x[r] = s / a[r][r];
  }
  return std::isfinite(x[0]) && (n < 2 || std::isfinite(x[1])) && (n < 3 || std::isfinite(x[2]));
}

// Trials of column c with t above row k (k = 1..kRows): above[k-1].
void tail_sums(const Counts& counts, int c, std::array<std::int64_t, kRows>& above) {
  const auto& h = counts.hist[static_cast<std::size_t>(c - 1)];
  std::int64_t s = h[kRows];
  for (int k = kRows; k >= 1; --k) {
    above[static_cast<std::size_t>(k - 1)] = s;
    s += h[static_cast<std::size_t>(k - 1)];
  }
}

// Upper tail: 1 - Cinf = A u^2 Psi(u) + B Psi(u), u = -y, weighted least squares with weights
// 1/Q (the variance of a share is about Q/N). With fixed_a >= 0, A is held at fixed_a.
TailFit fit_upper(const std::array<std::int64_t, kRows>& above, std::int64_t n, int c,
                  double fixed_a) {
  TailFit fit;
  const double f = fraction(c);
  const std::int64_t hi = fit_high(n);
  double a[3][3] = {}, b[3] = {};
  int rows = 0;
  for (int k = 1; k <= kRows; ++k) {
    const std::int64_t below = n - above[static_cast<std::size_t>(k - 1)];
    // `below` cannot fall as k grows, so the accepted rows form one unbroken run and first_row and
    // last_row describe it fully. For 4e6 trials the window covers shares from 7.5e-6 to 7.5e-4.
    if (below < kFitLow || below > hi) continue;
    if (fit.first_row == 0) fit.first_row = k;
    fit.last_row = k;
    const double u = -untransform(row_t(k), f);
    const double q = static_cast<double>(below) / static_cast<double>(n);
    const double x0 = u * u * psi(u), x1 = psi(u);
    const double w = 1.0 / q;
    if (fixed_a >= 0.0) {
      // With A held, its known part moves to the left side and B is the single unknown, fitted to
      // q - A x0.
      a[0][0] += w * x1 * x1;
      b[0] += w * x1 * (q - fixed_a * x0);
    } else {
      a[0][0] += w * x0 * x0;
      a[0][1] += w * x0 * x1;
      a[1][1] += w * x1 * x1;
      b[0] += w * x0 * q;
      b[1] += w * x1 * q;
    }
    ++rows;
  }
  double x[3] = {};
  if (fixed_a >= 0.0) {
    // Both branches ask for one row more than there are unknowns; otherwise the fit returns with
    // ok still false and the caller falls back.
    if (rows < 2 || !solve(1, a, b, x)) return fit;
    fit.p0 = fixed_a;
    fit.p1 = x[0];
  } else {
    // The loop sums just the upper triangle, while the elimination reads the full matrix.
    a[1][0] = a[0][1];
    if (rows < 3 || !solve(2, a, b, x)) return fit;
    fit.p0 = x[0];
    fit.p1 = x[1];
  }
  // The form must be positive and fall as u grows over every row it replaces (those below the
  // window, down to row 1).
  fit.ok = true;
  // Walking from last_row down to row 1 makes u grow, so q must not rise from step to step.
  // Starting at 1 also bounds the first value as a probability, and the 1e-12 slack lets rounding
  // pass.
  double prev = 1.0;
  for (int k = fit.last_row; k >= 1 && fit.ok; --k) {
    const double q = upper_tail_model(fit, untransform(row_t(k), f));
    fit.ok = q > 0.0 && q <= prev * (1.0 + 1e-12);
    prev = q;
  }
  return fit;
}

// Lower tail: ln Cinf = alpha + beta y + gamma y^2, weighted least squares on the log counts
// with weights equal to the counts (the variance of ln(count) is about 1/count); gamma is held
// at 0 when the free fit bends upward.
TailFit fit_lower(const std::array<std::int64_t, kRows>& above, std::int64_t n, int c,
                  bool quadratic) {
  TailFit fit;
  const double f = fraction(c);
  const std::int64_t hi = fit_high(n);
  const int np = quadratic ? 3 : 2;
  double a[3][3] = {}, b[3] = {};
  int rows = 0;
  for (int k = 1; k <= kRows; ++k) {
    const std::int64_t cnt = above[static_cast<std::size_t>(k - 1)];
    if (cnt < kFitLow || cnt > hi) continue;
    if (fit.first_row == 0) fit.first_row = k;
    fit.last_row = k;
    const double y = untransform(row_t(k), f);
    // The logarithm is finite because the window admits no count below kFitLow.
    const double v = std::log(static_cast<double>(cnt) / static_cast<double>(n));
    const double w = static_cast<double>(cnt);
    const double basis[3] = {1.0, y, y * y};
    for (int i = 0; i < np; ++i) {
      for (int j = 0; j < np; ++j) a[i][j] += w * basis[i] * basis[j];
      b[i] += w * basis[i] * v;
    }
    ++rows;
  }
  double x[3] = {};
  if (rows < np + 1 || !solve(np, a, b, x)) return fit;
  fit.p0 = x[0];
  fit.p1 = x[1];
  fit.p2 = quadratic ? x[2] : 0.0;
  // The slope beta + 2 gamma y is tested at one row: with gamma <= 0 it can only fall further as y
  // grows, so a negative slope here means the model decreases over all later rows too.
  const double y_end = untransform(row_t(fit.last_row), f);
  fit.ok = fit.p2 <= 0.0 && fit.p1 + 2.0 * fit.p2 * y_end < 0.0;
  return fit;
}

}  // namespace

double level(int j) { return tables::grids::y_level(j); }

double row_step() {
  // The header holds ylow and yhigh as F9.5 fields read into single precision and widened.
  const double lo = static_cast<double>(static_cast<float>(kYlow));
  const double hi = static_cast<double>(static_cast<float>(kYhigh));
  return (hi - lo) / static_cast<double>(kRows);
}

// Row 1 lies at -7.99 and row 1400 at 6.0; kYlow itself is the abscissa of row 0, which has no
// table entry.
double row_t(int k) { return kYlow + k * row_step(); }

// Expects 0 < f <= 1. For f = 0.01 the scale is about 2.38 and the shift about 7.83, so y = -3
// maps to about 0.68.
double transform(double y, double f) {
  const double flog = std::log(f);
  return y * (1.0 - 0.3 * flog) - 1.7 * flog;
}

// For f <= 1 the divisor is at least 1, so the inverse exists and y rises with t.
double untransform(double t, double f) {
  const double flog = std::log(f);
  return (t + 1.7 * flog) / (1.0 - 0.3 * flog);
}

// Both ends are settled before the cast, which would be undefined for values outside int; for
// positive x truncation is the floor. t = -7.985 gives x = 1.5 and bin 1, as row 1 at -7.99 lies
// below it.
int row_bin(double t) {
  const double x = (t - kYlow) / row_step();
  if (!(x > 0.0)) return 0;  // also NaN
  if (x >= kRows) return kRows;
  return static_cast<int>(x);
}

void Counts::clear() {
  trials = 0;
  for (auto& h : hist) h.fill(0);
}

// Nothing records which trials were added, so the caller must add each block once; a repeat would
// count its trials twice.
void Counts::add(const Counts& other) {
  trials += other.trials;
  for (std::size_t c = 0; c < hist.size(); ++c)
    for (std::size_t b = 0; b < hist[c].size(); ++b) hist[c][b] += other.hist[c][b];
}

// The histograms take about 1.1 MB, hence the heap rather than a local variable.
std::unique_ptr<Counts> make_counts() { return std::make_unique<Counts>(); }

// Adds to whatever `counts` already holds; the caller clears it when a fresh block is wanted.
void simulate_block(std::uint64_t seed, int steps, std::int64_t first, std::int64_t n,
                    Counts& counts, TrialBuffers& buf, Progress* progress) {
  std::array<WindowMin, kColumns> mins{};
  std::array<double, kColumns> a{}, b{};
  // The logarithms are taken once per column, outside the trial loop. These coefficients must stay
  // equal to those in transform(), since finish_column maps rows back with untransform().
  for (int c = 1; c <= kColumns; ++c) {
    const double flog = std::log(fraction(c));
    a[static_cast<std::size_t>(c - 1)] = 1.0 - 0.3 * flog;
    b[static_cast<std::size_t>(c - 1)] = -1.7 * flog;
  }
  std::int64_t reported = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    // The trial's absolute number goes in with the seed, not its place in the block, so block
    // boundaries do not change which trials are simulated.
    simulate_trial(seed, static_cast<std::uint64_t>(first + t), steps, buf, mins);
    for (std::size_t c = 0; c < kColumns; ++c) {
      const double tt = mins[c].continuous * a[c] + b[c];
      ++counts.hist[c][static_cast<std::size_t>(row_bin(tt))];
    }
    // The last trial also reports, so a remainder is not lost: n = 600 reports 256, 256 and 88.
    if (progress != nullptr && ((t + 1) % 256 == 0 || t + 1 == n)) {
      progress->add(t + 1 - reported);
      reported = t + 1;
    }
  }
  counts.trials += n;
}

double upper_tail_model(const TailFit& fit, double y) {
  const double u = -y;
  return (fit.p0 * u * u + fit.p1) * psi(u);
}

double lower_tail_model(const TailFit& fit, double y) {
  return std::exp(fit.p0 + fit.p1 * y + fit.p2 * y * y);
}

// Needs at least one trial, since shares divide by n. Fits both tails first, then picks counts or
// model row by row.
void finish_column(const Counts& counts, int c, Column& out) {
  const std::int64_t n = counts.trials;
  const double f = fraction(c);
  std::array<std::int64_t, kRows> above{};
  tail_sums(counts, c, above);

  // A negative argument leaves A free. If that fit fails, A is held at its limit (1 - f) / f: 1 at
  // f = 0.5, and 0 at f = 1, which leaves B Psi(u).
  out.upper = fit_upper(above, n, c, -1.0);
  if (!out.upper.ok) out.upper = fit_upper(above, n, c, (1.0 - f) / f);
  out.lower = fit_lower(above, n, c, true);
  if (!out.lower.ok) out.lower = fit_lower(above, n, c, false);

  // fit_high is at least 300, so this is kModelCount at present; the minimum keeps the switch
  // within the fitted window if either constant changes.
  const std::int64_t switch_count = std::min(kModelCount, fit_high(n));
  out.upper.model_rows = 0;
  out.lower.model_rows = 0;
  for (int k = 1; k <= kRows; ++k) {
    const std::int64_t up = above[static_cast<std::size_t>(k - 1)];
    const double y = untransform(row_t(k), f);
    double v = static_cast<double>(up) / static_cast<double>(n);
    // The model stands in just where its fit succeeded and its form was checked, up to last_row
    // here and from first_row on below. Sparse rows without a usable fit keep their raw share.
    if (n - up < switch_count && out.upper.ok && k <= out.upper.last_row) {
      v = 1.0 - upper_tail_model(out.upper, y);
      ++out.upper.model_rows;
    } else if (up < switch_count && out.lower.ok && k >= out.lower.first_row) {
      v = lower_tail_model(out.lower, y);
      ++out.lower.model_rows;
    }
    out.c[static_cast<std::size_t>(k - 1)] = std::clamp(v, 0.0, 1.0);
  }
  // A column never rises with t: where a fitted tail meets the counts, keep the lower value.
  for (std::size_t k = 1; k < out.c.size(); ++k) out.c[k] = std::min(out.c[k], out.c[k - 1]);
}

// Expects a column that does not rise, as finish_column leaves it. Levels outside the column
// return its first or last row rather than extrapolating.
double invert_column(const Column& col, double cl) {
  const double dy = row_step();
  if (col.c[0] < cl) return row_t(1);
  for (int i = 0; i + 1 < kRows; ++i) {
    const double c0 = col.c[static_cast<std::size_t>(i)];
    const double c1 = col.c[static_cast<std::size_t>(i + 1)];
    // Earlier tests ensure c0 >= cl > c1, so the divisor is positive, even after flat stretches.
    // c[i] belongs to row i + 1: with c0 = 0.91, c1 = 0.90 and cl = 0.9025 the result is 0.0075
    // past that row.
    if (c1 < cl) return row_t(i + 1) + dy * (c0 - cl) / (c0 - c1);
  }
  return row_t(kRows);
}

std::string ymintable_text(std::span<const Column, kColumns> cols, std::int64_t ntrials) {
  const records::Format head("(2F9.5,3I5,I9)");
  const records::Format body("(10F9.6)");
  std::string text;
  const auto put = [&text](const std::vector<std::string>& recs) {
    for (const auto& r : recs) {
      text += r;
      text += '\n';
    }
  };
  put(records::format_records(head, {kYlow, kYhigh, std::int64_t{0}, std::int64_t{kColumns},
                                     std::int64_t{kRows}, ntrials}));
  // Columns follow in order of c, each starting a new record; 1400 values at ten per record make
  // 140 records.
  for (const Column& col : cols) put(records::format_records(body, {std::span<const double>(col.c)}));
  return text;
}

std::string y_vs_clf_text(std::span<const Column, kColumns> cols, std::int64_t ntrials) {
  // All quantiles are held back before any text is made, because the header comes first and
  // carries their overall minimum and maximum.
  std::vector<std::array<double, kLevels>> t(kColumns);
  double lo = 1e300, hi = -1e300;
  for (int k = 0; k < kColumns; ++k)
    for (int j = 1; j <= kLevels; ++j) {
      // The stored value is the transformed t, not y, so a reader has to apply untransform() with
      // the column's fraction.
      const double v = invert_column(cols[static_cast<std::size_t>(k)], level(j));
      t[static_cast<std::size_t>(k)][static_cast<std::size_t>(j - 1)] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  const records::Format head("(2F9.5,3I5,I9)");
  const records::Format body("(10F9.5)");
  std::string text;
  const auto put = [&text](const std::vector<std::string>& recs) {
    for (const auto& r : recs) {
      text += r;
      text += '\n';
    }
  };
  put(records::format_records(head, {lo, hi, std::int64_t{0}, std::int64_t{kColumns},
                                     std::int64_t{kLevels}, ntrials}));
  // 425 levels at ten per record leave five values in a column's last record.
  for (const auto& col : t) put(records::format_records(body, {std::span<const double>(col)}));
  return text;
}

}  // namespace tablegen::brownian
