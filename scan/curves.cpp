// Spectra as piecewise-linear curves, and their exact integrals over the analysis window.
#include "scan/curves.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace upperlim_scan {
namespace {

// Value of the linear interpolant of `c` at e, taking the cell [x[k], x[k+1]] that holds e (for
// e at a grid point inside, the value there); 0 outside the grid.
double Interp(const Curve& c, double e) {
  if (c.x.empty() || e < c.x.front() || e > c.x.back()) return 0.0;
  const auto it = std::upper_bound(c.x.begin(), c.x.end(), e);
  if (it == c.x.end()) return c.y.back();
  const std::size_t k = static_cast<std::size_t>(it - c.x.begin());  // x[k-1] <= e < x[k]
  if (k == 0) return c.y.front();
  const double x0 = c.x[k - 1], x1 = c.x[k];
  const double t = (e - x0) / (x1 - x0);
  return c.y[k - 1] + t * (c.y[k] - c.y[k - 1]);
}

// Linear interpolant of `c` on the cell [x0, x1] that lies inside one grid cell of c (or wholly
// outside the grid): its values at x0 and x1 from that cell's own line, so that a jump at the
// grid's ends stays at the cell boundary.
void CellValues(const Curve& c, double x0, double x1, double& v0, double& v1) {
  if (c.x.empty() || x1 <= c.x.front() || x0 >= c.x.back()) {
    v0 = v1 = 0.0;
    return;
  }
  const double mid = 0.5 * (x0 + x1);
  auto it = std::upper_bound(c.x.begin(), c.x.end(), mid);
  std::size_t k = static_cast<std::size_t>(it - c.x.begin());
  if (k == 0) k = 1;
  if (k >= c.x.size()) k = c.x.size() - 1;
  const double gx0 = c.x[k - 1], gx1 = c.x[k];
  const double slope = (c.y[k] - c.y[k - 1]) / (gx1 - gx0);
  v0 = c.y[k - 1] + slope * (x0 - gx0);
  v1 = c.y[k - 1] + slope * (x1 - gx0);
}

// The sign-aware smaller of two second differences: 0 when they differ in sign.
double MinMod(double a, double b) {
  if (a > 0.0 && b > 0.0) return std::min(a, b);
  if (a < 0.0 && b < 0.0) return std::min(-a, -b);
  return 0.0;
}

// Sum over the cells of `c` inside [lo, hi] of (used width) h^2 |c''| / 12, each times the
// largest |other| on the used part (1 without `other`), and the energies where 90 % of it lies.
// c'' on a cell is MinMod of the second divided differences at its two ends (an end cell: at the
// two interior points nearest to it). So curvature counts only where both ends agree on it: a
// kink at one node, or a step between two close nodes (second differences of opposite sign), is
// followed exactly by the interpolant and counts for nothing. A grid of three points has one
// second difference, which then counts for both cells.
GridError CurveError(const Curve& c, const Curve* other, double lo, double hi) {
  GridError out;
  const std::vector<double>& x = c.x;
  const std::vector<double>& y = c.y;
  const std::size_t n = x.size();
  if (n < 3) return out;
  std::vector<double> second(n, 0.0);  // signed, at the interior points 1 .. n-2
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double d1 = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
    const double d0 = (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    second[i] = 2.0 * (d1 - d0) / (x[i + 1] - x[i - 1]);
  }
  struct Part {
    double a, b, error;
  };
  std::vector<Part> parts;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a = std::max(x[i], lo), b = std::min(x[i + 1], hi);
    if (!(b > a)) continue;
    // The two second differences nearest to cell i: at its ends, moved inside the grid.
    double curvature = 0.0;
    if (n == 3) curvature = std::fabs(second[1]);
    else if (i == 0) curvature = MinMod(second[1], second[2]);
    else if (i + 2 == n) curvature = MinMod(second[n - 3], second[n - 2]);
    else curvature = MinMod(second[i], second[i + 1]);
    if (curvature == 0.0) continue;
    const double h = x[i + 1] - x[i];
    double w = 1.0;
    if (other) {
      // The other curve's largest value on [a, b]: at the ends or at its grid points inside.
      w = std::max(std::fabs((*other)(a)), std::fabs((*other)(b)));
      auto it = std::upper_bound(other->x.begin(), other->x.end(), a);
      for (; it != other->x.end() && *it < b; ++it)
        w = std::max(w, std::fabs(other->y[static_cast<std::size_t>(it - other->x.begin())]));
    }
    const double e = (b - a) * h * h * curvature / 12.0 * w;
    if (e > 0.0) parts.push_back({a, b, e});
    out.error += e;
  }
  // The largest cells first, until they hold 90 % of the sum.
  std::sort(parts.begin(), parts.end(), [](const Part& p, const Part& q) { return p.error > q.error; });
  double held = 0.0;
  for (const Part& p : parts) {
    if (held >= 0.9 * out.error) break;
    held += p.error;
    out.low = std::isnan(out.low) ? p.a : std::min(out.low, p.a);
    out.high = std::isnan(out.high) ? p.b : std::max(out.high, p.b);
  }
  return out;
}

}  // namespace

double Curve::operator()(double e) const { return Interp(*this, e); }

double Density::CellIntegral(const Cell& c, double t) {
  if (t <= 0.0) return 0.0;
  const double h = c.x1 - c.x0;
  const double s = t / h;  // fraction of the cell
  // Both factors at the sub-cell's ends and middle, then Simpson (exact for the quadratic).
  const double a_end = c.a0 + s * (c.a1 - c.a0), b_end = c.b0 + s * (c.b1 - c.b0);
  const double a_mid = c.a0 + 0.5 * s * (c.a1 - c.a0), b_mid = c.b0 + 0.5 * s * (c.b1 - c.b0);
  return t / 6.0 * (c.a0 * c.b0 + 4.0 * a_mid * b_mid + a_end * b_end);
}

Density::Density(const Curve& rate, const Curve* factor, double scale, double lo, double hi)
    : lo_(lo), hi_(hi), scale_(scale) {
  std::vector<double> nodes{lo, hi};
  for (double x : rate.x)
    if (x > lo && x < hi) nodes.push_back(x);
  if (factor)
    for (double x : factor->x)
      if (x > lo && x < hi) nodes.push_back(x);
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  cum_.push_back(0.0);
  for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
    Cell c{nodes[k], nodes[k + 1], 0, 0, 1, 1};
    CellValues(rate, c.x0, c.x1, c.a0, c.a1);
    if (factor) CellValues(*factor, c.x0, c.x1, c.b0, c.b1);
    c.a0 *= scale;
    c.a1 *= scale;
    cells_.push_back(c);
    cum_.push_back(cum_.back() + CellIntegral(c, c.x1 - c.x0));
  }

  // Coarse-grid estimate: the rate's own cells weighted by the efficiency on them, and the
  // efficiency's cells weighted by the rate on them.
  std::size_t inside = 0;
  for (double e : rate.x)
    if (e >= lo && e <= hi) ++inside;
  judged_ = inside >= 3;
  rate_error_ = CurveError(rate, factor, lo, hi);
  rate_error_.error *= std::fabs(scale);
  if (factor) {
    factor_error_ = CurveError(*factor, &rate, lo, hi);
    factor_error_.error *= std::fabs(scale);
  }
  error_ = rate_error_.error + factor_error_.error;
}

double Density::cumulative(double e) const {
  if (cells_.empty() || e <= lo_) return 0.0;
  if (e >= hi_) return cum_.back();
  // Cell k with x0 <= e < x1.
  std::size_t a = 0, b = cells_.size();
  while (b - a > 1) {
    const std::size_t m = (a + b) / 2;
    if (cells_[m].x0 <= e) a = m;
    else b = m;
  }
  const Cell& c = cells_[a];
  return cum_[a] + CellIntegral(c, std::min(e, c.x1) - c.x0);
}

double Density::cumulative(double e, std::size_t& cell) const {
  if (cells_.empty() || e <= lo_) return 0.0;
  if (e >= hi_) return cum_.back();
  // The last cell with x0 <= e, as the search above finds it: walked on from `cell` when that
  // cell starts at or below e, else searched.
  std::size_t a = cell < cells_.size() ? cell : 0;
  if (cells_[a].x0 <= e) {
    while (a + 1 < cells_.size() && cells_[a + 1].x0 <= e) ++a;
  } else {
    a = 0;
    std::size_t b = cells_.size();
    while (b - a > 1) {
      const std::size_t m = (a + b) / 2;
      if (cells_[m].x0 <= e) a = m;
      else b = m;
    }
  }
  cell = a;
  const Cell& c = cells_[a];
  return cum_[a] + CellIntegral(c, std::min(e, c.x1) - c.x0);
}

double Density::inverse(double target) const {
  if (cells_.empty() || target <= 0.0) return lo_;
  if (target >= cum_.back()) {
    // The last energy where the integral still rises.
    for (std::size_t k = cells_.size(); k-- > 0;)
      if (cum_[k + 1] > cum_[k]) return cells_[k].x1;
    return hi_;
  }
  // First cell whose end integral reaches the target.
  const std::size_t k = static_cast<std::size_t>(
      std::lower_bound(cum_.begin() + 1, cum_.end(), target) - cum_.begin() - 1);
  return std::min(cells_[k].x0 + CellInverse(cells_[k], target - cum_[k]), cells_[k].x1);
}

double Density::inverse_by_bisection(double target) const {
  if (cells_.empty() || target <= 0.0 || target >= cum_.back()) return inverse(target);
  const std::size_t k = static_cast<std::size_t>(
      std::lower_bound(cum_.begin() + 1, cum_.end(), target) - cum_.begin() - 1);
  return cells_[k].x0 + BisectCell(cells_[k], target - cum_[k]);
}

// The offset t in [0, h] where the cell integral reaches want (0 < want <= its whole integral).
//   I(t) = p0 t + p1 t^2 / 2 + p2 t^3 / 3,  p0 = a0 b0,  p1 = (a0 db + b0 da) / h,
//   p2 = da db / h^2  (da = a1 - a0, db = b1 - b0).
// Where a factor is constant on the cell (p2 = 0, every background spectrum) I is a quadratic: its root in the
// stable form t = 2 want / (p0 + sqrt(p0^2 + 2 p1 want)) (no cancellation in the denominator
// whatever the sign of p1; where the density falls to near 0 at the root, the rounding of the
// discriminant moves t by about as much as one rounding of want does), then one polishing Newton
// step on the computed cell integral (CellIntegral, the one cumulative() uses), taken where it
// stays in the cell. So the answer inverts the integral as computed to within a few units in the
// last place wherever the density at the root is not near 0, and elsewhere to within what a
// rounding of want moves the root (tested). With a sloped factor the cubic is solved by Newton
// steps on the computed integral from that start, each kept inside a bracket of the root (a
// halving of the bracket where a step would leave it), until a step is below a few units in the
// last place: near a double root of a density that falls to 0, Newton alone converges slowly.
double Density::CellInverse(const Cell& c, double want) {
  const double h = c.x1 - c.x0;
  const double da = c.a1 - c.a0, db = c.b1 - c.b0;
  // The closed form on the factors scaled to at most 1 (p0^2 of a density of 1e-200 would
  // underflow): want / (A B) is at most h.
  const double sa = std::max(std::fabs(c.a0), std::fabs(c.a1));
  const double sb = std::max(std::fabs(c.b0), std::fabs(c.b1));
  const double a0 = c.a0 / sa, b0 = c.b0 / sb, w = want / sa / sb;
  const double p0 = a0 * b0, p1 = (a0 * (db / sb) + b0 * (da / sa)) / h;
  const double disc = p0 * p0 + 2.0 * p1 * w;
  const double denom = p0 + std::sqrt(disc > 0.0 ? disc : 0.0);
  double t = denom > 0.0 ? 2.0 * w / denom : 0.5 * h;
  if (!(t == t)) return BisectCell(c, want);
  t = std::clamp(t, 0.0, h);
  const auto density = [&](double x) {
    const double s = x / h;
    return (c.a0 + s * da) * (c.b0 + s * db);
  };
  if (da == 0.0 || db == 0.0) {
    const double d = density(t);
    if (d > 0.0) {
      const double u = t - (CellIntegral(c, t) - want) / d;
      if (u >= 0.0 && u <= h) t = u;
    }
    return t;
  }
  double a = 0.0, b = h;  // CellIntegral(a) < want <= CellIntegral(b) as far as known
  for (int i = 0; i < 200; ++i) {
    const double g = CellIntegral(c, t) - want;
    if (g < 0.0) a = t;
    else b = t;
    const double d = density(t);
    double u = d > 0.0 ? t - g / d : 0.5 * (a + b);
    if (!(u > a && u < b)) u = 0.5 * (a + b);
    const double step = std::fabs(u - t);
    t = u;
    if (step <= 4.0 * std::numeric_limits<double>::epsilon() * t || !(b > a)) break;
  }
  return t;
}

// The bisection: [a, b] halved at m = (a + b) / 2, a = m where CellIntegral(c, m) < want, else
// b = m, until no double lies between; b is the answer (the smallest offset whose computed
// integral reaches want, where that integral does not fall). At most 2200 halvings: enough to
// reach any double from the cell's width.
double Density::BisectCell(const Cell& c, double want) {
  double a = 0.0, b = c.x1 - c.x0;
  for (int i = 0; i < 2200 && b - a > 0.0; ++i) {
    const double m = 0.5 * (a + b);
    if (m <= a || m >= b) break;
    if (CellIntegral(c, m) < want) a = m;
    else b = m;
  }
  return b;
}

bool CheckCurve(const Curve& curve, const std::string& what, bool is_efficiency,
                std::string& message) {
  if (curve.x.size() < 2) {
    message = what + ": " + (curve.x.empty() ? "no points" : "only one point") +
              " (at least two are needed)";
    return false;
  }
  // Arrays handed in by a caller (not read from a file) may differ in length or hold NaN or
  // infinities; both are refused before any value is used.
  if (curve.y.size() != curve.x.size()) {
    message = what + ": " + std::to_string(curve.x.size()) + " energies but " +
              std::to_string(curve.y.size()) + " values (one value per energy is needed)";
    return false;
  }
  for (std::size_t i = 0; i < curve.x.size(); ++i) {
    if (!std::isfinite(curve.x[i]) || !std::isfinite(curve.y[i])) {
      const bool bad_x = !std::isfinite(curve.x[i]);
      message = what + ": point " + std::to_string(i) + ": " +
                (bad_x ? "energy " : is_efficiency ? "efficiency " : "value ") +
                common::MessageReal(bad_x ? curve.x[i] : curve.y[i]) +
                " is not a finite number";
      return false;
    }
  }
  for (std::size_t i = 0; i < curve.x.size(); ++i) {
    const std::string e = common::MessageReal(curve.x[i]);
    if (curve.x[i] < 0.0) {
      message = what + ": negative energy " + e;
      return false;
    }
    if (i > 0 && !(curve.x[i] > curve.x[i - 1])) {
      message = what + ": energies not increasing (" + common::MessageReal(curve.x[i - 1]) +
                " then " + e + ")";
      return false;
    }
    if (curve.y[i] < 0.0) {
      message = what + ": negative " + (is_efficiency ? "efficiency " : "rate ") +
                common::MessageReal(curve.y[i]) + " at energy " + e;
      return false;
    }
    if (is_efficiency && curve.y[i] > 1.0) {
      message = what + ": efficiency " + common::MessageReal(curve.y[i]) +
                " above 1 at energy " + e;
      return false;
    }
  }
  return true;
}

}  // namespace upperlim_scan
