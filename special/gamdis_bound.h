// Proven enclosures of GAMDIS(x, m + 1) (the probability that a Poisson variable of mean x
// exceeds m) over a stretch of means, for bounds of the level lookups over whole stretches.
//
// GAMDIS's computed value is P(m + 1, x) + e(x): P the exact regularised gamma function, which
// rises with x, and e its error (early stops of its sums, rounding). These functions bound e
// over a whole stretch from the same operations GAMDIS performs (gamdis_bound.cpp has the
// argument), and P at single means from the finite Poisson sum.
//
// Contract
// - Integer a = m + 1 with 0 <= m <= 170, 1 <= a <= x <= b <= 700 (means outside give no bound).
// - poisson_tail_range(x, m): lo <= P(m + 1, x) <= hi for the exact value at the double x.
// - gamdis_error_bound(a, b, m): below/above with P(m + 1, x) - below <= GAMDIS(x, m + 1) <=
//   P(m + 1, x) + above for every double x in [a, b]; false where no bound is proven (the Taylor
//   branch, a = 1 with x <= 1.5; a sum that may run out of its 300 terms; outside the domain).
// - gamdis_range(a, b, m): GAMDIS(x, m + 1) over [a, b] in [P(a) less below, P(b) plus above].
// - gamdis_minus_line(a, b, m, la, lb): GAMDIS(x, m + 1) - L(x) over [a, b] for the straight
//   line L with L(a) = la and L(b) = lb (exact arithmetic on the line; the caller adds its own
//   rounding; an ErrorBound of any stretch holding [a, b] may be passed), from P's convexity (P'' = Poisson(m; x) (m / x - 1): convex below m, concave
//   above).
// - Stateless and thread-safe; no messages.
#pragma once

namespace special {

struct Range {
  double lo = 0.0;
  double hi = 0.0;
};

bool poisson_tail_range(double x, int m, Range& out);

struct ErrorBound {
  double below = 0.0;  // GAMDIS >= P - below
  double above = 0.0;  // GAMDIS <= P + above
};
bool gamdis_error_bound(double a, double b, int m, ErrorBound& out);

bool gamdis_range(double a, double b, int m, Range& out);

bool gamdis_minus_line(double a, double b, int m, double la, double lb, Range& out);
// The same with the error bound of a stretch holding [a, b] already at hand.
bool gamdis_minus_line(double a, double b, int m, double la, double lb, const ErrorBound& e,
                       Range& out);

}  // namespace special
