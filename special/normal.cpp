// Normal distribution function and its inverse.
#include <cmath>
#include <span>

#include "records/records.h"
#include "special/coefficients.h"
#include "special/special.h"

namespace {

using namespace special::detail;

// c[0] + c[1] t + ... + c[n] t^n by Horner's scheme, highest power first.
double horner(std::span<const double> c, double t) {
  double a = c.back();
  for (std::size_t i = c.size() - 1; i-- > 0;) a = c[i] + t * a;
  return a;
}

}  // namespace

// DFREQ: normal distribution function
//   Phi(x) = 1/2 (1 + erf(x / sqrt 2)) = 1/2 erfc(-x / sqrt 2).
// Domain: every real x; Phi underflows to 0 below about -38.5 and rounds to 1 above about 8.3.
// Method: v = |x| / sqrt 2; Cody's rational Chebyshev approximations of erf on [0, 0.5) and of
//   erfc on [0.5, 4) and [4, inf); the sign of x picks 1/2 (1 + erf) or 1/2 erfc. Both branch
//   tests are strict (v = 0.5 and v = 4 take the upper branch).
// Errors: none reported. Relative error below 1e-13 and absolute error below 1e-15.
double DFREQ(const double& x) {
  const double v = std::fabs(x) * inv_sqrt2;
  double h;   // erf(v)
  double hc;  // erfc(v)
  if (v < 0.5) {
    const double y = v * v;
    h = v * horner(erf_p1, y) / horner(erf_q1, y);
    hc = 1.0 - h;
  } else if (v < 4.0) {
    hc = std::exp(-v * v) * horner(erfc_p2, v) / horner(erfc_q2, v);
    h = 1.0 - hc;
  } else {
    const double y = 1.0 / (v * v);
    hc = std::exp(-v * v) * (y * horner(erfc_p3, y) / horner(erfc_q3, y) + inv_sqrt_pi) / v;
    h = 1.0 - hc;
  }
  if (x > 0.0) return 0.5 * h + 0.5;
  return 0.5 * hc;
}

// DGAUSN: inverse of the normal distribution function, the x with Phi(x) = p.
// Domain: 0 < p < 1. p <= 0 or p >= 1 writes "ARGUMENT P = ... NOT IN RANGE" on standard output
//   and returns 0; a NaN argument passes both tests and gives NaN.
// Method: q = min(p, 1 - p), t = sqrt(-2 ln q); a rational first estimate in t (within about
//   8e-4), then one step of the fourth-order Taylor expansion of the inverse about it,
//   x + z + (x/2) z^2 + ((1 + 2x^2)/6) z^3 + ((7x + 6x^3)/24) z^4, z = (p - Phi(x)) / phi(x).
// Errors: about 3e-14 absolute for p <= 0.5 (down to p = 1e-300). Above 0.5 the difference
//   p - Phi(x) loses digits as p nears 1: about 1e-12 at p = 0.99999, 1e-6 at 1 - 1e-11.
double DGAUSN(const double& p) {
  if (p <= 0.0 || p >= 1.0) {
    static const records::Format message("('ARGUMENT P =',1P,D15.8,' NOT IN RANGE')");
    records::write_message(message, {p});
    return 0.0;
  }
  if (p == 0.5) return 0.0;
  const double q = p > 0.5 ? 1.0 - p : p;
  const double t = std::sqrt(-2.0 * std::log(q));
  double x = t - (quantile_a0 + t * (quantile_a1 + quantile_a2 * t)) /
                     (quantile_b0 + t * (quantile_b1 + t * (quantile_b2 + t)));
  if (p < 0.5) x = -x;

  const double s = x * x;
  const double z = sqrt_2pi * (p - DFREQ(x)) * std::exp(0.5 * s);
  const double a = (0.75 * s + 0.875) * z + x;
  const double b = a * x + 0.5;
  const double c = b * one_third * z + 0.5 * x;
  const double d = c * z + 1.0;
  return d * z + x;
}
