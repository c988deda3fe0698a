// Proven enclosures of GAMDIS(x, m + 1) over a stretch of means (see gamdis_bound.h).
//
// Notation: integer A = m + 1, a stretch [a, b], u = 2^-53 (the unit roundoff), e1 = GAMDIS's
// relative tolerance (1e-5 in single precision). GAMDIS (gamma.cpp) takes for x >= 1
//   - the power series of P where A > x + 1/4,
//   - the continued fraction of Q = 1 - P where A <= x + 1/4 and x > 1.5,
//   - the Taylor series of Q otherwise: only A = 1 with x <= 1.5; no bound is given there.
// Near x = A - 1/4 the rounded test may take either: both bounds are taken where the stretch
// comes within 1e-12 (A + 1) of it.
//
// Rounding model: every +, -, *, / of GAMDIS is rounded on its own (its library is built without
// fused multiply-add), relative error at most u; std::log and std::exp are taken within 2 ulps
// (4u; glibc's are within 1 ulp). The bounds below are first-order in u; each is widened by 1 %
// for the higher orders (every relative error here is below 1e-9, so those are below 1e-18).
//
// Power series (A > x + 1/4). P = S E(x) with S = sum_k t_k, t_0 = 1, t_k = t_{k-1} x / (A + k),
//   E(x) = x^A e^-x / Gamma(A + 1). GAMDIS stops at the first k >= 1 with t_k <= e1 S_k (S_k the
//   partial sum, both as computed). The ratios x / (A + k) fall with k and are below 1 (x < A + 1),
//   so the tail S - S_k is at most t_k r / (1 - r), r = x / (A + k + 1): a relative deficit of at
//   most e1 r / (1 - r). Over the stretch t_k rises with x and so does S_k: no x of [a, b] stops
//   at k while t_k(a) > e1 S_k(b) (with the rounding of both), so the stop k is at least the
//   first k_min where that fails, and r <= b / (A + k_min + 1). Likewise the stop comes by the
//   first k where t_k(b) <= e1 S_k(a) surely holds; if that is not by 300, no bound (GAMDIS would
//   give up). Rounding: t_k carries 2k u, S_k 3k u (positive terms), the exponential's argument
//   A ln x - x - ln Gamma(A + 1) an absolute error Delta <= u (5 A |ln x| + 2 x + lnG) + dG (dG:
//   ALOGAM(A + 1) against ln A!, see lgam_error), the exponential e^Delta - 1 + 4u, the product u.
//   The truncation only lowers the value: P - below <= GAMDIS <= P + above with above the rounding
//   part times P(b), below that plus the truncation's.
// Continued fraction (A <= x + 1/4, x > 1.5). GAMDIS sums F = sum_k term_k, term_1 = 1,
//   term_k = term_{k-1} rho_k, rho_k = t / (q_k - t), t = p_k (1 + rho_{k-1}), rho_1 = 0, with
//   p_k = (k - 1)(k - 1 - A) and q_k = b_{k-2} b_{k-1}, b_j = x + 2j + 1 - A: the convergents'
//   differences of Legendre's fraction, Q = A E(x) F / (x + 1 - A). Here x + 1 - A >= 3/4, so
//   every b_j > 0, and for integer A every partial numerator -p_k = (k - 1)(A - k + 1) is
//   positive up to k = A and 0 at k = A + 1: the fraction has positive elements and ends there
//   (F is its last convergent exactly). With positive elements the convergents alternate about
//   F and close in on it, so -1 < rho_k <= 0 and |F - S_k| <= |term_{k+1}|. With y = -t =
//   |p_k| (1 + rho_{k-1}), |rho_k| = y / (q_k + y) rises with y and falls with q_k, and q_k rises
//   with x: from |rho_{k-1}| in [L, U], |rho_k| lies in [L', U'] with U' = y_hi / (q_k(a) + y_hi)
//   and L' = y_lo / (q_k(b) + y_lo), y_hi = |p_k| (1 - L), y_lo = |p_k| (1 - U). The products of
//   the L's and U's bound |term_k|; no x stops at k while the least |term_k| exceeds e1 times the
//   largest partial sum (F and every S_k lie in [1 - U_2, 1]), so the stop is at least k_min and
//   the truncation at most the bound of |term_{k_min + 1}| (the terms shrink), 0 past A.
//   Rounding: a relative error eps of rho_{k-1} moves 1 + rho_{k-1} by at most U eps / (1 - U);
//   rho_k = -y / (q + y) moves by (1 - |rho_k|) times y's relative error and by q's; q_k and r_k
//   are sums whose absolute errors are summed alongside; each operation adds u. term_k then
//   carries the sum of the rho's errors, S_k the sum over k of |term_k| times that plus u per
//   addition, and Q the errors of S_k (over F >= 1 - U_2), of x + 1 - A, of the exponential (as
//   above) and 3u; P = 1 - Q adds u. Q itself is at most 1 - P(a).
// The values at single means: P(A, x) = 1 - e^-x sum_{j<A} x^j / j! for integer A, summed with
//   positive terms: (3m + 1) u plus the exponential's 4u, relative to Q, then 1 - Q rounded
//   outwards. Over a stretch GAMDIS then lies in [P(a) - below, P(b) + above] (P rises with x).
// Against a straight line L: g = P - L has g'' = P'' = Poisson(m; x) (m / x - 1), so g is convex
//   below m and concave above it, and |g - chord| <= (b - a)^2 / 8 max |g''| on [a, b]. Where g
//   is convex it lies below its chord (at most the larger end value), where concave above it (at
//   least the smaller); the other side, and both where m lies inside (a, b), take the curvature
//   term. Poisson(m; x) is at most its value at the mean of [a, b] nearest m (its mode).
// Errors: the results are bounds, not estimates; they hold for the arguments of the contract.

#include "special/gamdis_bound.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "special/coefficients.h"
#include "special/special.h"

namespace special {
namespace {

constexpr double kU = 0x1p-53;
constexpr double kLibm = 4.0 * kU;  // std::log, std::exp
constexpr double kHigher = 1.01;    // first-order bounds widened for the higher orders
constexpr int kMaxA = 171;
constexpr double kMaxMean = 700.0;

// A double below (above) v, for v a computed result: moved by 2^-50 |v| (more than its rounding
// error u |v|) and by 1e-300 (below which nothing here is rounded).
double down(double v) { return v - (std::fabs(v) * 0x1p-50 + 1e-300); }
double up(double v) { return v + (std::fabs(v) * 0x1p-50 + 1e-300); }

// dG(A) >= |ALOGAM(A + 1) - ln A!| for A = 1 .. kMaxA: ln A! summed from std::log (each within
// 4u relative, each partial sum rounded: (A + 4) u L in all), against ALOGAM's value.
const std::array<double, kMaxA + 1>& lgam_error() {
  static const std::array<double, kMaxA + 1> table = [] {
    std::array<double, kMaxA + 1> e{};
    double l = 0.0;
    for (int a = 1; a <= kMaxA; ++a) {
      if (a >= 2) l += std::log(static_cast<double>(a));
      const double alogam = ALOGAM(static_cast<double>(a) + 1.0);
      e[static_cast<std::size_t>(a)] =
          up((std::fabs(alogam - l) + (a + 6.0) * kU * (l + std::fabs(alogam))) * kHigher);
    }
    return e;
  }();
  return table;
}

// Relative error bound of GAMDIS's factor exp(A ln x - x - ALOGAM(A + 1)) over [lo, hi].
double exp_factor_error(double lo, double hi, int A) {
  const double lnx = std::max(std::fabs(std::log(lo)), std::fabs(std::log(hi))) * (1.0 + 1e-15);
  const double lng = std::fabs(ALOGAM(static_cast<double>(A) + 1.0)) + 1.0;
  const double delta =
      kU * (5.0 * A * lnx + 2.0 * hi + lng) * kHigher + lgam_error()[static_cast<std::size_t>(A)];
  return (delta * (1.0 + delta) + kLibm + kU) * kHigher;
}

// The power series over [lo, hi] (A > x + 1/4 there): relative truncation deficit `trunc` and
// relative rounding `round` of GAMDIS against P; false: no bound.
bool series_error(double lo, double hi, int A, double& trunc, double& round) {
  const double e1 = detail::gamdis_e1;
  double ta = 1.0, tb = 1.0, sa = 1.0, sb = 1.0;
  int kmin = -1, kmax = -1;
  for (int k = 1; k <= detail::gamdis_max_terms; ++k) {
    ta = ta * lo / (A + k);
    tb = tb * hi / (A + k);
    sa += ta;
    sb += tb;
    // Relative error of these sums and of GAMDIS's own (2k u per term, 3k u per sum), widened.
    const double eta = (3.0 * k + 3.0) * kU * kHigher;
    const double t_least = ta * (1.0 - eta), s_most = sb * (1.0 + eta);
    const double t_most = tb * (1.0 + eta), s_least = sa * (1.0 - eta);
    // GAMDIS's test |term| <= e1 * sum on its values, each within eta of the exact ones.
    if (kmin < 0 && !(t_least * (1.0 - eta) > e1 * s_most * (1.0 + eta) * (1.0 + kU))) kmin = k;
    if (t_most * (1.0 + eta) <= e1 * s_least * (1.0 - eta) * (1.0 - kU)) {
      kmax = k;
      break;
    }
  }
  if (kmin < 0 || kmax < 0) return false;
  const double r = up(hi / (A + kmin + 1.0));
  if (!(r < 1.0)) return false;
  trunc = up(e1 * (1.0 + 1e-9) * r / (1.0 - r) * kHigher);
  round = up(((3.0 * kmax + 3.0) * kU + exp_factor_error(lo, hi, A)) * kHigher);
  return true;
}

// The continued fraction over [lo, hi] (A <= x + 1/4 and x > 1.5 there): relative error bound
// of GAMDIS's Q against the exact Q, truncation and rounding together; false: no bound.
bool fraction_error(double lo, double hi, int A, double& rel) {
  const double e1 = detail::gamdis_e1;
  const double s0 = 1.0 - A;
  if (!(lo + s0 >= 0.5)) return false;  // x + 1 - A >= 3/4 on the branch
  // Magnitude and absolute rounding of q and r as GAMDIS forms them (x <= hi).
  const double xs = hi + std::fabs(s0);
  double mq = xs * (hi + 1.0 + A), dq = 4.0 * kU * mq;
  double mr = 4.0 * xs, dr = 4.0 * kU * mr;
  double U = 0.0, L = 0.0;   // |rho_{k-1}| in [L, U]
  double eps = 0.0;          // relative error of the computed rho_{k-1}
  double eta = 0.0;          // relative error of the computed term_{k-1}
  double TU = 1.0, TL = 1.0;  // |term_{k-1}| in [TL, TU]
  double sum_err = 0.0;       // |S~_k - S_k| for every k so far
  double U2 = 0.0;
  int kmin = -1;
  double trunc = 0.0;
  for (int k = 2; k <= A + 1; ++k) {
    mq += mr;
    dq += dr + kU * mq;
    mr += 8.0;
    dr += kU * mr;
    const double pk = (k - 1.0) * (A - (k - 1.0));  // |p_k|, exact
    const double j = 2.0 * k;
    const double qa = down(down((lo + (j - 3.0 - A)) * (1.0 - 4.0 * kU)) * (lo + (j - 1.0 - A)) * (1.0 - 4.0 * kU));
    const double qb = up(up((hi + (j - 3.0 - A)) * (1.0 + 4.0 * kU)) * (hi + (j - 1.0 - A)) * (1.0 + 4.0 * kU));
    if (!(qa > 0.0)) return false;
    const double yhi = up(pk * (1.0 - L)), ylo = down(pk * (1.0 - U));
    const double Un = up(up(yhi / (qa + yhi)) * (1.0 + 4.0 * kU));
    const double Ln = std::max(0.0, down(down(ylo / (up(qb + ylo))) * (1.0 - 4.0 * kU)));
    if (!(Un < 1.0)) return false;
    const double eps_y = U * eps / (1.0 - U) + 2.0 * kU;
    const double eps_k = ((1.0 - Ln) * eps_y + dq / qa + 2.0 * kU) * kHigher;
    eta = (eta + eps_k + kU) * kHigher;
    TU = up(TU * Un * (1.0 + 2.0 * kU));
    TL = down(TL * Ln * (1.0 - 2.0 * kU));
    sum_err += up(TU * eta + 2.0 * kU);
    if (k == 2) U2 = Un;
    if (kmin >= 0 && k == kmin + 1) trunc = TU;
    // A stop at k: GAMDIS's |term| <= e1 * sum on values within eta (term) and sum_err (sum,
    // at most 1 exactly) of the exact ones.
    if (kmin < 0 && !(TL * (1.0 - eta) > e1 * (1.0 + sum_err) * (1.0 + kU))) kmin = k;
    U = Un;
    L = Ln;
    eps = eps_k;
    // Past the stop's truncation term, once the terms are negligible: each later addition moves
    // the sum by at most its term (S is a double), and the terms keep shrinking.
    if (kmin >= 0 && k > kmin && TU < 1e-30) {
      sum_err += 2.0 * (A + 1 - k) * TU;
      break;
    }
  }
  if (kmin < 0) return false;
  const double flo = 1.0 - U2;  // F >= S_2 = 1 - |term_2|
  if (!(flo > 0.0)) return false;
  const double den = (kU * (hi + 1.0) + kU * (hi + 1.0 - A)) / (lo + s0) + kU;  // x + 1 - A
  rel = up(((sum_err + trunc) / flo + den + exp_factor_error(lo, hi, A) + 3.0 * kU) * kHigher);
  return true;
}

bool in_domain(double a, double b, int m) {
  return m >= 0 && m < kMaxA && a >= 1.0 && b >= a && b <= kMaxMean;
}

}  // namespace

bool poisson_tail_range(double x, int m, Range& out) {
  if (!(x >= 1.0 && x <= kMaxMean) || m < 0 || m >= kMaxA) return false;
  double t = 1.0, s = 1.0;
  for (int j = 1; j <= m; ++j) {
    t = t * x / j;
    s += t;
  }
  const double q = std::exp(-x) * s;
  const double rel = ((3.0 * m + 1.0) * kU + kLibm + kU) * kHigher;
  const double qhi = up(q * (1.0 + rel)), qlo = down(q * (1.0 - rel));
  out.lo = std::max(0.0, down(1.0 - qhi));
  out.hi = std::min(1.0, up(1.0 - qlo));
  return true;
}

bool gamdis_error_bound(double a, double b, int m, ErrorBound& out) {
  if (!in_domain(a, b, m)) return false;
  const int A = m + 1;
  const double sw = A - 0.25, margin = 1e-12 * (A + 1.0);
  ErrorBound e;
  if (a < sw + margin) {  // the power series
    const double hi = std::min(b, sw + margin);
    Range top;
    double trunc = 0.0, round = 0.0;
    if (!series_error(a, hi, A, trunc, round) || !poisson_tail_range(hi, m, top)) return false;
    e.above = up(top.hi * round);
    e.below = up(top.hi * (round + trunc));
  }
  if (b > sw - margin) {  // the continued fraction (or, at 1.5 and below, the Taylor series)
    const double lo = std::max(a, sw - margin);
    if (!(lo > 1.5)) return false;
    Range bottom;
    double rel = 0.0;
    if (!fraction_error(lo, b, A, rel) || !poisson_tail_range(lo, m, bottom)) return false;
    const double qmax = up(1.0 - bottom.lo);
    const double err = up(up(qmax * rel) + 2.0 * kU);
    e.above = std::max(e.above, err);
    e.below = std::max(e.below, err);
  }
  if (!(std::isfinite(e.above) && std::isfinite(e.below))) return false;
  out = e;
  return true;
}

bool gamdis_range(double a, double b, int m, Range& out) {
  ErrorBound e;
  Range pa, pb;
  if (!gamdis_error_bound(a, b, m, e) || !poisson_tail_range(a, m, pa) ||
      !poisson_tail_range(b, m, pb))
    return false;
  out.lo = down(pa.lo - e.below);
  out.hi = up(pb.hi + e.above);
  return true;
}

bool gamdis_minus_line(double a, double b, int m, double la, double lb, Range& out) {
  ErrorBound e;
  return gamdis_error_bound(a, b, m, e) && gamdis_minus_line(a, b, m, la, lb, e, out);
}

bool gamdis_minus_line(double a, double b, int m, double la, double lb, const ErrorBound& e,
                       Range& out) {
  Range pa, pb;
  if (!in_domain(a, b, m) || !poisson_tail_range(a, m, pa) || !poisson_tail_range(b, m, pb))
    return false;
  if (!(std::isfinite(la) && std::isfinite(lb))) return false;
  const double ga_lo = down(pa.lo - la), ga_hi = up(pa.hi - la);
  const double gb_lo = down(pb.lo - lb), gb_hi = up(pb.hi - lb);
  double lo = std::min(ga_lo, gb_lo), hi = std::max(ga_hi, gb_hi);
  // The curvature term (b - a)^2 / 8 max Poisson(m; x) max |m / x - 1|.
  const bool convex = m >= b, concave = m <= a;
  if (!(convex && concave) && b > a) {
    const double xm = std::clamp(static_cast<double>(m), a, b);
    double t = std::exp(-xm);
    for (int j = 1; j <= m; ++j) t = t * xm / j;
    const double pmf = t * (1.0 + ((2.0 * m + 2.0) * kU + kLibm) * kHigher);
    const double slope = std::max(std::fabs(m / a - 1.0), std::fabs(m / b - 1.0)) * (1.0 + 1e-15);
    const double h = b - a;
    const double curv = up(h * h * (1.0 + 1e-15) / 8.0 * pmf * slope * (1.0 + 1e-14));
    if (!concave) lo = down(lo - curv);  // convex: below the chord only
    if (!convex) hi = up(hi + curv);     // concave: above the chord only
  }
  out.lo = down(lo - e.below);
  out.hi = up(hi + e.above);
  return true;
}

}  // namespace special
