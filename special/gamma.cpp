// Incomplete gamma function ratio, ln Gamma and Gamma.
#include <cmath>
#include <cstdint>
#include <limits>

#include "records/records.h"
#include "special/coefficients.h"
#include "special/special.h"

namespace {

using namespace special::detail;

// v = c[1] t^6 + c[2] t^5 + ... + c[7] by Horner's scheme from index 1.
double horner_from_top(const std::array<double, 8>& c, double t) {
  double v = c[1];
  for (std::int32_t i = 2; i <= 7; ++i) v = c[i] + t * v;
  return v;
}

// R(t) = P(t) / Q(t) for a pair of ln Gamma tables.
double ratio(const std::array<double, 8>& p, const std::array<double, 8>& q, double t) {
  return horner_from_top(p, t) / horner_from_top(q, t);
}

// Reports a failed summation of GAMDIS; the caller returns 0.
void convergence_message(const double& x, const double& a) {
  static const records::Format message(
      "('PROBLEMS WITH CONVERGENCE, X = ',E15.8,'  A = ',E15.8)");
  records::write_message(message, {x, a});
}

// The body of GAMDIS from its logarithm on: alx = ln x, and ln Gamma(a + 1) from `lgam_ap1`, a
// callable giving ALOGAM(a + 1) (called where GAMDIS calls it, at most once).
template <class LgamAp1>
double gamdis_body(const double& x, const double& a, const double alx, LgamAp1 lgam_ap1) {
  const double alfa = x < 0.25 ? gamdis_ln_half / alx : x + 0.25;

  if (a > alfa) {
    // Power series of P.
    double term = 1.0;
    double sum = 1.0;
    for (std::int32_t k = 1;; ++k) {
      term = x * term / (a + k);
      sum = sum + term;
      if (std::fabs(term) <= gamdis_e1 * sum) break;
      if (k == gamdis_max_terms) {
        convergence_message(x, a);
        return 0.0;
      }
    }
    return sum * std::exp(a * alx - x - lgam_ap1());
  }

  if (x > 1.5) {
    // Continued fraction of Q, summed as a series of its convergents' differences.
    double p = 0.0;
    double s = 1.0 - a;
    double q = (x + s) * (x - 1.0 - a);
    double r = 4.0 * (x + s);
    double term = 1.0;
    double sum = 1.0;
    double rho = 0.0;
    for (std::int32_t k = 2;; ++k) {
      p = p + s;
      q = q + r;
      r = r + 8.0;
      s = s + 2.0;
      const double t = p * (1.0 + rho);
      rho = t / (q - t);
      term = term * rho;
      sum = sum + term;
      if (std::fabs(term) <= gamdis_e1 * sum) break;
      if (k == gamdis_max_terms) {
        convergence_message(x, a);
        return 0.0;
      }
    }
    return 1.0 - (a * sum / (x + 1.0 - a)) * std::exp(a * alx - x - lgam_ap1());
  }

  // Taylor series of Q. First u = Gamma(a) - x^a / a.
  double u;
  if (a < 0.5) {
    double sum = gamdis_c[14];
    for (std::int32_t k = 13; k >= 1; --k) sum = a * sum + gamdis_c[k];
    const double ga = -sum / (1.0 + a * sum);  // (Gamma(1 + a) - 1) / a
    const double y = a * alx;
    if (std::fabs(y) >= 1.0) {
      u = ga - (std::exp(y) - 1.0) / a;
    } else {
      // (x^a - 1) / a = ln x (1 + y/2! + y^2/3! + ...), summed without cancellation.
      double term = 1.0;
      sum = 1.0;
      for (std::int32_t k = 2;; ++k) {
        term = y * term / k;
        sum = sum + term;
        if (std::fabs(term) <= gamdis_e2 * sum) break;
        if (k == gamdis_max_terms) {
          convergence_message(x, a);
          return 0.0;
        }
      }
      u = ga - sum * alx;
    }
  } else {
    u = GAMMA(a) - std::exp(a * alx) / a;
  }

  double p = a * x;
  double q = a + 1.0;
  double r = a + 3.0;
  double term = 1.0;
  double sum = 1.0;
  for (std::int32_t k = 2;; ++k) {
    p = p + x;
    q = q + r;
    r = r + 2.0;
    term = -p * term / q;
    sum = sum + term;
    if (std::fabs(term) <= gamdis_e2 * sum) break;
    if (k == gamdis_max_terms) {
      convergence_message(x, a);
      return 0.0;
    }
  }
  const double ap1 = a + 1.0;
  return 1.0 - a * (u + std::exp(ap1 * alx) * sum / ap1) / GAMMA(ap1);
}

}  // namespace

// GAMDIS: regularised lower incomplete gamma function
//   P(a, x) = 1/Gamma(a) * integral_0^x t^(a-1) e^(-t) dt;
//   GAMDIS(mu, m + 1) is the probability that a Poisson variable of mean mu exceeds m.
// Domain: x >= 0, a > 0. x = 0 gives 0 for every a, silently. x < 0, or a <= 0 with x > 0, writes
//   "ILLEGAL ARGUMENT(S) X = ... A = ..." and returns 0.
// Method: Gautschi's branch selection (ACM TOMS 542). With alfa = ln(1/2) / ln x for x < 0.25 and
//   x + 1/4 otherwise: a > alfa, power series of P; a <= alfa and x > 1.5, continued fraction of
//   Q = 1 - P; otherwise the Taylor series of Q, with Gamma(a) - x^a/a formed from the
//   reciprocal-gamma series for a < 0.5. Relative stopping tolerances 1e-5 (series, continued
//   fraction) and 5e-7 (Taylor), both single-precision values; at most 300 terms per loop.
// Errors: a loop that reaches index 300 without meeting its test writes
//   "PROBLEMS WITH CONVERGENCE, X = ... A = ..." and returns 0 (a just above x from x of about
//   7000, a at or just below x from about 3e5). The early stops leave a relative error of up to
//   about 1e-5 for a, x < 20 and about 4e-5 near 300; absolute error below about 2e-5 up to 300.
double GAMDIS(const double& x, const double& a) {
  if (x == 0.0) return 0.0;
  if (x < 0.0 || a <= 0.0) {
    static const records::Format message("('ILLEGAL ARGUMENT(S) X = ',E15.8,'  A = ',E15.8)");
    records::write_message(message, {x, a});
    return 0.0;
  }
  return gamdis_body(x, a, std::log(x), [&] { return ALOGAM(a + 1.0); });
}

// GAMDIS for x > 0 and a > 0 with ln x and ln Gamma(a + 1) already at hand (the level lookups
// have both): the same operations on the same values, so the same result and messages.
double special::detail::gamdis_known(const double& x, const double& a, double alx,
                                    double alogam_ap1) {
  return gamdis_body(x, a, alx, [&] { return alogam_ap1; });
}

// ALOGAM: natural logarithm of the gamma function, ln Gamma(x).
// Domain: x > 0. x <= 0 writes "NON-POSITIVE ARGUMENT  X = ..." and returns 0.
// Method: exactly 0 at x = 1 and 2; rational approximations R1 (ln Gamma(1 + t) = t R1(1 + t),
//   x <= 1.5, shifted by -ln x for x <= 0.5), R2 on (1.5, 4], R3 on (4, 12]; above 12 Stirling's
//   formula with a rational tail in 1/x^2.
// Errors: within about 2e-14 of ln Gamma(x), absolute where it is below 1, relative above.
double ALOGAM(const double& x) {
  if (x <= 0.0) {
    static const records::Format message("('NON-POSITIVE ARGUMENT  X = ',1P,E15.6)");
    records::write_message(message, {x});
    return 0.0;
  }
  if (x == 1.0 || x == 2.0) return 0.0;
  if (x <= 0.5) return x * ratio(alogam_p1, alogam_q1, x + 1.0) - std::log(x);
  if (x <= 1.5) return (x - 1.0) * ratio(alogam_p1, alogam_q1, x);
  if (x <= 4.0) return (x - 2.0) * ratio(alogam_p2, alogam_q2, x);
  if (x <= 12.0) return ratio(alogam_p3, alogam_q3, x);
  const double y = 1.0 / (x * x);
  return (x - 0.5) * std::log(x) - x + alogam_c[4] +
         (alogam_c[1] + alogam_c[2] * y + alogam_c[3] * y * y) / (x * (alogam_c[5] + y));
}

// ALGAMA: the same function as ALOGAM under its second name.
double ALGAMA(const double& x) { return ALOGAM(x); }

// GAMMA: the gamma function Gamma(x).
// Domain: x > 0. x <= 0 (0 included) writes "ARGUMENT IS NEGATIVE = ..." and returns 0.
// Method: the recurrence Gamma(u + 1) = u Gamma(u) brings u into [3, 4]; there a 16-term
//   Chebyshev series in h = 2u - 7 is summed by Clenshaw's recurrence.
// Errors: within about 3e-15 relative (whole numbers need not come out exact). Arguments whose
//   result overflows (x >= 172) give +infinity at once, so that the recurrence never counts past
//   a 32-bit loop counter; NaN gives NaN.
double GAMMA(const double& x) {
  double u = x;
  if (u <= 0.0) {
    static const records::Format message("('ARGUMENT IS NEGATIVE = ',1P,E15.1)");
    records::write_message(message, {u});
    return 0.0;
  }
  if (std::isnan(u)) return u;
  if (u >= 172.0) return std::numeric_limits<double>::infinity();

  double f = 1.0;
  if (u < 3.0) {
    const auto n = static_cast<std::int32_t>(4.0 - u);
    for (std::int32_t i = 0; i < n; ++i) {
      f = f / u;
      u = u + 1.0;
    }
  } else {
    const auto n = static_cast<std::int32_t>(u - 3.0);
    for (std::int32_t i = 0; i < n; ++i) {
      u = u - 1.0;
      f = u * f;
    }
  }
  const double h = 2.0 * u - 7.0;
  const double alfa = 2.0 * h;
  double b0 = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  for (std::int32_t i = 15; i >= 0; --i) {
    b0 = gamma_c[i] + alfa * b1 - b2;
    b2 = b1;
    b1 = b0;
  }
  return (b0 - h * b2) * f;
}
