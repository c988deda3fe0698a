// Spectra as piecewise-linear curves, and their exact integrals over the analysis window.
//
// Integration rule
// - A curve given on a grid (energies strictly increasing) is taken as its linear interpolant
//   between grid points and as 0 outside its grid.
// - The signal density is exposure x rate(E) x efficiency(E), both factors linear interpolants.
//   On each cell of the merged grid (rate grid, efficiency grid and window ends) the product is a
//   quadratic, integrated exactly (Simpson's rule is exact for it); partial cells (up to an event
//   energy or a window end) the same way. So mu0 and every cumulative fraction are the exact
//   integrals of the interpolant, with no further discretisation.
//
// Coarse-grid judgement
// - The interpolant differs from the smooth curve behind the grid by about h^3 |r''| / 12 per
//   cell of width h. r'' is estimated at each interior rate grid point by the second divided
//   difference of its neighbours; a cell takes the smaller estimate of its two ends when both
//   have the same sign, else 0 (end cells: the two interior points nearest to them), times the
//   largest efficiency and the exposure on it; the efficiency's own grid is judged the same way,
//   times the largest rate on each of its cells. A kink at a grid point, or a step between two
//   close grid points (a threshold efficiency 0 up to 2.999 and 0.5 from 3), is followed exactly
//   by the interpolant: its second differences stand alone or alternate in sign and count for
//   nothing. Each curve's estimate comes with the energies of the cells that hold 90 % of it. The sum over
//   the cells inside the window, E, bounds the change of mu0 and of the integral up to any
//   energy, so mu0 moves by at most E / mu0 relative to itself (and sigma_limit with it) and a
//   cumulative fraction by at most about 2 E / mu0: 2 E / mu0 is the "fraction error estimate"
//   compared with the requested accuracy (--grid-accuracy, default 1e-3). A grid of fewer than
//   three points inside the window cannot be judged and is reported as such.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace upperlim_scan {

// One curve's coarse-grid estimate (absolute, in the integral's units) and the energies from
// `low` to `high` of the cells holding 90 % of it (NaN when the estimate is 0).
struct GridError {
  double error = 0.0;
  double low = std::numeric_limits<double>::quiet_NaN();
  double high = std::numeric_limits<double>::quiet_NaN();
};

// A curve on a grid: y(x), x strictly increasing.
struct Curve {
  std::vector<double> x, y;
  bool empty() const { return x.empty(); }
  double front() const { return x.front(); }
  double back() const { return x.back(); }
  // Linear interpolant; 0 outside [front, back].
  double operator()(double e) const;
};

// The integral of one density over [lo, hi]: cumulative values and their inverse.
class Density {
 public:
  Density() = default;
  // rate: the curve; factor: an optional second linear factor (efficiency), null for none;
  // scale: a constant factor (exposure). lo < hi.
  Density(const Curve& rate, const Curve* factor, double scale, double lo, double hi);

  double lo() const { return lo_; }
  double hi() const { return hi_; }
  // Integral over the whole window.
  double total() const { return cum_.empty() ? 0.0 : cum_.back(); }
  // Integral from lo to e (e clamped to the window).
  double cumulative(double e) const;
  // The same for energies taken in increasing order: `cell` (0 to start with) keeps the cell of
  // the latest one, from which the search walks on. The same value, bit for bit.
  double cumulative(double e, std::size_t& cell) const;
  // The energy at which the integral from lo reaches `target` (0 <= target <= total): within
  // its cell the closed-form inverse of the cell integral and one polishing step (curves.cpp),
  // within a few units in the last place of the root where the density there is not near 0.
  double inverse(double target) const;
  // The same by bisection within the cell, to the last bits (for comparisons): the smallest
  // energy whose computed integral reaches the target.
  double inverse_by_bisection(double target) const;
  // The coarse-grid estimate E of the header comment (absolute, in the integral's units), and
  // whether it could be judged (at least three rate grid points inside the window).
  double error_estimate() const { return error_; }
  bool judged() const { return judged_; }
  // The two parts of error_estimate(): the rate's grid and the factor's (efficiency's) grid.
  const GridError& rate_error() const { return rate_error_; }
  const GridError& factor_error() const { return factor_error_; }

 private:
  // Cell k spans [x_[k], x_[k+1]]; each factor is linear on it with end values a0/a1 (rate)
  // and b0/b1 (factor); the mid values follow.
  struct Cell {
    double x0, x1, a0, a1, b0, b1;
  };
  static double CellIntegral(const Cell& c, double t);  // from x0 to x0 + t (t <= x1 - x0)
  // The offset in the cell where its integral reaches want (0 < want <= its whole integral):
  // closed form and polish (CellInverse), or bisection (BisectCell).
  static double CellInverse(const Cell& c, double want);
  static double BisectCell(const Cell& c, double want);
  std::vector<Cell> cells_;
  std::vector<double> cum_;  // cum_[k] = integral up to the start of cell k; back() = total
  double lo_ = 0.0, hi_ = 0.0, scale_ = 1.0;
  double error_ = 0.0;
  GridError rate_error_, factor_error_;
  bool judged_ = false;
};

// Checks a curve read from a file: at least two points, energies non-negative and strictly
// increasing, values non-negative (and at most 1 for an efficiency). `what` names the curve in the
// message, e.g. "spectrum of mass 10". False with a one-line message.
bool CheckCurve(const Curve& curve, const std::string& what, bool is_efficiency,
                std::string& message);

}  // namespace upperlim_scan
