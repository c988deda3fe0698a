// Fixture table sets for the engine's tests and benchmarks.
//
// The tables are arranged so that fup has a shape known in closed form:
// - Both interval-level tables list fewer than two levels for every size and mean, so every
//   finite-mean level C_m(x, mu) with 1 <= mu < 54.6 and m <= 50 is the table's second listed
//   level, kLevel (0.96875, exact in single and double precision).
// - The critical value of CMax takes the plateau kHigh (the mean is not excluded: fup < 0) or
//   kLow (excluded: fup > 0) on every table grid, switching between two neighbouring grid columns.
//   CMaxinf interpolates linearly between the columns, so fup crosses zero where the interpolated
//   critical value equals kLevel: at the middle of that grid cell (kHigh - kLevel = kLevel - kLow).
// - The large-mean level Cinf is a constant (kCinfLevel) over a range of excess wide enough that
//   no interval leaves it, and y_vs_CLf returns the transform of a table value t chosen per test.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace upperlim::testing {

inline constexpr double kLevel = 0.96875;   // every finite-mean interval level
inline constexpr double kHigh = 0.98875;    // critical value where fup < 0
inline constexpr double kLow = 0.94875;     // critical value where fup > 0
inline constexpr double kCinfLevel = 0.5;   // every large-mean interval level

// Grid cells of the critical-value tables. A sign change of fup placed in the cell [a, a + h]
// lies at its middle a + h/2: low-mean cells (h = 0.0125) for means up to 12, medium-mean cells
// (h = 0.05 from 6 to 12, 0.1 above 12) for means from 12 to 54.5.
double low_cell_root(double near);     // middle of the low-mean cell that holds `near`
double medium_cell_root(double near);  // middle of the medium-mean cell that holds `near`

// Critical value as a function of the mean (the same for every confidence-level row and plane):
// kHigh below the first root, then alternately kLow and kHigh between successive roots (or the
// other way round when excluded_at_start). Roots must be cell middles of the grid that serves
// them (see above), so that each switch falls between two neighbouring columns.
std::function<double(double mu)> plateau_critical_value(std::vector<double> roots,
                                                        bool excluded_at_start = false);

struct FixtureTables {
  // Critical value at each grid mean of the three CMax files, for every row and plane.
  std::function<double(double cl, double mu)> crit;
  // Asymptotic coefficient a (b = 0) of the main table, used above its last mean (5000).
  double asymptotic = kLow;
  // y_vs_CLf table value t(j, k) at level row j (y_vs_clf_cl(j)) and fraction column k (k/100).
  std::function<double(int j, int k)> y_table = [](int, int) { return -1.0; };
};

// Writes the seven table files into dir (all interval-level and large-mean tables as described
// above).
void write_fixture_tables(const std::string& dir, const FixtureTables& t);

// Brute-force references, written as the plain double loops of their definitions.
// f(m) = max(0, max_i ws (fc[i+m+1] - fc[i]) + wb (fb[i+m+1] - fb[i])), m = 0 .. n.
std::vector<double> reference_interval_table(const std::vector<double>& fc,
                                             const std::vector<double>& fb, double ws, double wb);
// f(m) = max(0, max_i fc[i+m+1] - fc[i]).
std::vector<double> reference_interval_table(const std::vector<double>& fc);

// Event list fc(0 .. n+1) with the n events at i / (n + 1); fc(0) = 0, fc(n+1) = 1.
std::vector<double> evenly_spaced_events(int n);

}  // namespace upperlim::testing
