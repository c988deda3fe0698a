// The three critical-value files: their grids, one column's kept results, the assembly of the
// final values (atoms kept covered, rounding up, monotone in the level), the asymptotic fit, and
// the text of each file in its edit lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tablegen/cmax/cmax_sim.h"
#include "tablegen/common/rng.h"

namespace tablegen::cmax {

enum class Family { Low, Medium, Main };  // CMaxflowNew.txt, CMaxfLow.txt, CMaxf.txt

struct Grid {
  Family family;
  std::string file;
  FileId id;
  int nrows;             // confidence levels: cl_i = (level_num0 + i) / level_den, i = 0 .. nrows-1
  std::int64_t level_num0;
  std::int64_t level_den;
  int nplanes;           // minimum-fraction planes, kFmins[0 .. nplanes-1]
  std::vector<double> means;  // column means, as the file writes them
  double level(int i) const {
    return static_cast<double>(level_num0 + i) / static_cast<double>(level_den);
  }
};

// Column means of the main table: n values from lo to hi, log-spaced, each rounded to 3 decimals.
std::vector<double> main_means(int n, double lo, double hi);
// The main table's grid: 40 columns log-spaced from 54.6 to 10,000 (ratio 1.143), then 9 more up to
// 99,999.999, the F9.3 field's limit (ratio 1.29), so that the engine's whole range up to 149,999
// events is served by computed columns up to about 100,000 and by the asymptotic form only beyond.
// CMaxbar is close to linear in ln mu there: interpolating every fourth column of a 2e5-trial
// table (ratio 1.46) to the skipped ones misses by at most 7e-4, the Monte Carlo level.
inline constexpr int kMainColumns = 49;
inline constexpr int kMainLowerColumns = 40;
inline constexpr double kMainLow = 54.6;
inline constexpr double kMainMiddle = 10000.0;
inline constexpr double kMainHigh = 99999.999;
// The asymptotic form is fitted over the columns with means >= this (the 10 columns 10,000 ..
// 99,999.999) and serves from the last column to 151,555: with fmin = 0 the critical value keeps
// rising with the mean (ever more small intervals to search), so a fit over columns near 5,000
// extrapolated to 1e5 sits too low (the limits there under-covered).
inline constexpr double kFitFrom = 10000.0;

// Trials of a column, from the family's base count: a trial's whole interval table costs O(n^2),
// about 4e-11 mu^2 s on one core at large means (0.4 s at 1e5); the pruned pass of cmax_prune.h
// needs about 21 ms there and 1.1 ms at 12,900 (about mu^1.45), so the nine columns above 10,000
// cost about 65 ms per trial together. Factor 1 up to mean 1,000, 1/5 up to 10,000 and 4/5 above
// (2e5, 4e4 and 1.6e5 trials with the default base): the columns above 10,000 are the last ones
// before the asymptotic form, which starts from the last column, so their level error
// sqrt(cl (1 - cl) / T) is kept at or below 1e-3 for every row (cl >= 0.8); with 2,500 trials it
// was 8e-3 at cl 0.8 and the last column's 0.8 row sat 1.2e-3 low in the value. At least one trial.
// The other families use the base everywhere.
std::int64_t column_trials(Family family, double mu, std::int64_t base);

Grid grid_for(Family family);

// What one column keeps: the quantile of every level in every plane.
struct ColumnResult {
  double mu = 0;
  std::int64_t trials = 0;
  int nplanes = 0;
  int nrows = 0;
  std::vector<Quantile> q;  // [plane * nrows + row]
  double se90[kMaxPlanes] = {};  // collapsed-strata standard error of the level at cl = 0.9
  std::int64_t failed = 0;
  double seconds = 0;  // thread-seconds spent on the column
  const Quantile& at(int plane, int row) const { return q[static_cast<std::size_t>(plane * nrows + row)]; }
};
std::string pack_column(const ColumnResult& c);
bool unpack_column(const std::string& bytes, ColumnResult& c);
// Whether a kept column is column `col` (0-based) of the grid at this base trial count: its mean,
// trials (column_trials of the base), rows and planes, and every quantile a finite value in [0, 1] with a possible atom and
// counts. The assembly indexes by the grid, so a column that fails this is never used.
bool column_fits(const Grid& g, int col, std::int64_t trials, const ColumnResult& c);

// Final values of one file in units of 1e-5: v[(col * nplanes + plane) * nrows + row].
struct Assembled {
  int ncols = 0, nplanes = 0, nrows = 0;
  std::vector<std::int64_t> v;
  std::int64_t& at(int col, int plane, int row) {
    return v[static_cast<std::size_t>((col * nplanes + plane) * nrows + row)];
  }
  std::int64_t at(int col, int plane, int row) const {
    return v[static_cast<std::size_t>((col * nplanes + plane) * nrows + row)];
  }
  double value(int col, int plane, int row) const {
    return static_cast<double>(at(col, plane, row)) / 1e5;
  }
  // Diagnostics of the assembly.
  std::int64_t atom_cells = 0;    // (column, plane, row) whose quantile sits on an atom
  std::int64_t raised_cells = 0;  // values raised to keep an atom covered between columns
  std::int64_t max_raise = 0;     // largest such raise, units of 1e-5
  int max_raise_at[3] = {0, 0, 0};  // its (column pair start, plane, row), 0-based
  std::int64_t monotone_fixes = 0;
};

// Smallest k with the decimal k * 1e-5, read back as a double, at least x, for |x| <= 1e10;
// beyond, and for infinities, +-1e15 (the bound's own units); NaN gives +1e15.
inline constexpr std::int64_t kRoundUp5Limit = 1000000000000000;  // 1e10 in units of 1e-5
std::int64_t round_up_5(double x);

// End-point level of an interval of a events that is the whole range, at mean mu: exactly the
// value cmax_of_events gets for it (ConfLevNew(a, mu, mu) up to 54.5, Cinf((a - mu) / sqrt(mu), 1)
// above). The lookups must be loaded.
double atom_value(std::int64_t a, double mu);

// Builds the final values from the columns' quantiles:
//  1. each quantile rounded up to 5 decimals (also where it lies below the row's level);
//  2. (low and medium tables, linear in mu, up to 54.5) wherever either end of a column pair
//     sits on an atom of a >= 1 events in some row, the interpolated value between the two
//     columns is kept at or above the atom's level at every mean of the pair where that level
//     exceeds the row's cl (checked at 257 points with a curvature margin): both ends are raised
//     when both sit on a, else only the other end, by the least multiple of 1e-5 that does it;
//  3. within each column and plane, values are made non-decreasing in the level.
// atom_level(a, mu) gives the atom's level (atom_value in production).
template <class AtomLevel>
Assembled assemble(const Grid& g, const std::vector<ColumnResult>& cols, AtomLevel&& atom_level);

// Least-squares fit of v = a + b / sqrt(mu) over the columns with mu >= from, per row and plane,
// through the last column (the form meets it, within the rounding of a: the lookup's step where
// it switches to the form lies in [0, 1e-5)); coefficients rounded up to 5 decimals. Residuals
// v - fit of the fitted columns.
struct Fit {
  std::vector<std::int64_t> a, b;  // [plane * nrows + row], units of 1e-5
  std::vector<double> max_abs_residual;  // per row, over planes and fitted columns
  std::vector<double> rms_residual;      // per row
  int fitted_columns = 0;
};
Fit fit_asymptotic(const Grid& g, const Assembled& v, double from);

// The file's text, in its edit lists (records::format_F / format_I).
std::string file_text(const Grid& g, const Assembled& v, const Fit* fit);

// Reads a file's values back through the record layer with the loader's edit lists.
struct ReadBack {
  bool ok = false;
  std::vector<double> levels;   // row levels as written
  std::vector<double> means;    // column means as written
  std::vector<double> values;   // [(col * nplanes + plane) * nrows + row]
  std::vector<double> a, b;     // main table only: [plane * nrows + row]
  int nrows = 0, nplanes = 0, ncols = 0;
  double value(int col, int plane, int row) const {
    return values[static_cast<std::size_t>((col * nplanes + plane) * nrows + row)];
  }
};
ReadBack read_back(Family family, const std::string& text);

}  // namespace tablegen::cmax

#include "tablegen/cmax/cmax_assemble_impl.h"
