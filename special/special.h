// Special functions: the normal distribution and its inverse, the incomplete gamma function ratio,
// the gamma function and its logarithm, in double precision.
//
// Contract
// - Stateless and thread-safe; on a bad argument they write a diagnostic record (through the
//   record layer, see below) and return 0, and the run goes on.
// - Arguments are read only.
//
// Where the routines live (this folder):
//   DFREQ, DGAUSN             normal.cpp
//   GAMDIS, ALOGAM, ALGAMA,   gamma.cpp (coefficient tables in coefficients.h)
//   GAMMA
//   enclosures of GAMDIS      gamdis_bound.h / .cpp (over stretches of means, proven)
// Their diagnostics go through records::write_message (collected instead of printed while a
// records::MessageCapture is active on the thread, as the engine's value interface does).
#pragma once

// Normal distribution function Phi(x); never fails. Cody's rational approximations of erf/erfc.
double DFREQ(const double& x);
// Inverse of DFREQ for 0 < p < 1; outside that range prints "ARGUMENT P = ... NOT IN RANGE" and
// returns 0 (NaN passes the range test and gives NaN).
double DGAUSN(const double& p);
// Regularised lower incomplete gamma function P(a, x) for x >= 0, a > 0 (Gautschi's branches,
// tolerances 1e-5 / 5e-7 in single precision, 300-term loop limit). GAMDIS(mu, m+1) = P(N > m).
double GAMDIS(const double& x, const double& a);
namespace special::detail {
// GAMDIS(x, a) for x > 0, a > 0, given alx = ln x (std::log) and alogam_ap1 = ALOGAM(a + 1): the
// same value and messages, without computing those two again.
double gamdis_known(const double& x, const double& a, double alx, double alogam_ap1);
}  // namespace special::detail
// ln Gamma(x) for x > 0. ALGAMA is the same function under a second name.
double ALOGAM(const double& x);
double ALGAMA(const double& x);
// Gamma(x) for x > 0 (Chebyshev series on [3, 4] and the recurrence). x >= 172, where the result
// overflows, gives +infinity at once and NaN gives NaN, both without a message.
double GAMMA(const double& x);
