// The limits physicists quote beside the optimum interval: the classical Poisson limit from the
// count, the Feldman-Cousins upper end for a Poisson count with known background, and the
// maximum-gap limit (the largest gap between events, C_0 alone).
//
// Contract
// - Each limit is on the expected signal count (background not included), computed from the
//   same problem the optimum-interval call gets (engine.h's Problem: the events' fractions, cl,
//   the known background mub), with no tables and no second read of the events.
// - Each limit has its own status; a failure of one leaves the others. Nothing prints, nothing
//   stops; all functions are pure and thread-safe.
// - Every limit is at least 0. background_excluded says that the background alone (signal 0) is
//   already excluded at cl; the limit is then 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "upperlim/engine.h"

namespace upperlim {

enum class ComparisonStatus {
  ok,
  not_computed,  // not asked for
  bad_argument,  // cl outside (0, 1), a negative or non-finite background, missing fractions
  no_root,       // the search found no crossing of cl (beyond 1e9 expected events)
};
std::string_view comparison_status_name(ComparisonStatus status);  // "ok", "bad-argument", ...

struct ComparisonLimit {
  ComparisonStatus status = ComparisonStatus::not_computed;
  double limit = 0.0;                // expected signal count
  bool background_excluded = false;  // signal 0 is excluded already: limit 0
  std::string message;               // empty when status is ok
};

// The three methods, beside one optimum-interval limit.
struct Comparison {
  ComparisonLimit poisson;
  ComparisonLimit maximum_gap;
  ComparisonLimit feldman_cousins;
};

// Which of the three to compute.
struct ComparisonChoice {
  bool poisson = true;
  bool maximum_gap = true;
  bool feldman_cousins = true;
};

// All three (or those chosen) for one problem: n = problem.fc.size() events, background
// b = problem.mub (0: none), level problem.cl. The maximum gap reads problem.fc, and problem.fb
// when b != 0.
Comparison compare_limits(const Problem& problem, ComparisonChoice choice = {});

// ---------------------------------------------------------------------------------------------
// Classical Poisson upper limit.
//
//   s = mu - b, where P(N <= n | mu) = 1 - cl, that is mu = chi2_inv(cl, 2n + 2) / 2.
//   Domain: n >= 0, 0 < cl < 1, b >= 0 finite. When mu < b the background alone is excluded:
//   limit 0, background_excluded set.
//   Method: safeguarded Newton on ln P(N <= n | mu) (derivative -p(n; mu) / P), bracketed by
//   bisection, to a relative step of 4 epsilon; P by poisson_cdf below. Relative error of mu
//   about 1e-14 for n up to 1e5.
ComparisonLimit poisson_limit(std::int64_t n, double b, double cl);

// P(N <= n | mu) of a Poisson count, 0 <= n, 0 <= mu.
//   Summed from the term p(n; mu) outward over the terms that decrease: downward from n when
//   mu > n (the lower sum itself), else upward from n + 1 (the upper tail Q, P = 1 - Q), until a
//   term falls below 1e-20 of the sum. p(n; mu) = exp(-mu + n ln mu - ln n!) in long double.
//   Relative error a few 1e-16 for P above about 1e-3 (the range the limits need).
double poisson_cdf(std::int64_t n, double mu);

// ---------------------------------------------------------------------------------------------
// Feldman-Cousins upper end.
//
//   Acceptance region A(s) of a signal mean s with background b at level cl: the counts n taken
//   in decreasing order of the likelihood ratio R(n) = p(n; s + b) / p(n; max(0, n - b) + b),
//   until their Poisson probability reaches cl (ties: the smaller n first). R is unimodal in n,
//   so A(s) is an interval [low, high] around the mode; it is built outward from the peak.
//   The upper end for an observed n is the largest s with n in A(s).
//
//   Grid: s_k = k h, k = 0, 1, ..., with h = feldman_cousins_grid_step(n, b) (0.001 up to
//   n + b = 100, growing as sqrt(n + b) above). The grid is walked down from s_cap, the first s
//   above max(0, n - b) where ln R(n) < ln((1 - cl) / 2) - 1: there n is outside every A(s)
//   (a Chernoff bound, P(bd0(N, mu) > t) <= 2 e^(-t), puts every count of R >= (1 - cl) / 2
//   inside; ln R(n) decreases beyond max(0, n - b)). The last grid point s_k with n in A(s_k) is
//   then refined by bisection on [s_k, s_k + h] to a width of 1e-12 (1 + s_k).
//   The walk skips stretches of the grid where n is proven outside every A(s) without building
//   them (feldman_cousins_search): the counts m > n ranked before n at s1 stay before it at every
//   s >= s1 (ln R_s(m) - ln R_s(n) = (m - n) ln(s + b) + const), so their probability, bounded
//   below through two Poisson sums, proves n outside when it reaches cl. The grid point found is
//   the plain walk's (feldman_cousins_walk), for a few dozen Poisson sums in place of one region
//   per grid point (some 40,000 regions of 1,300 counts at n = 149,999).
//   Error: the result is the end of the accepted range that contains s_k to 1e-12 relative; it
//   differs from the supremum of the accepted s only when n is accepted again on a stretch shorter
//   than h above it (a stretch no grid point meets).
//   Domain: n >= 0, 0 < cl < 1, b >= 0 finite.
ComparisonLimit feldman_cousins_limit(std::int64_t n, double b, double cl);

struct FeldmanCousinsRegion {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
// A(s) for s >= 0 (see above).
FeldmanCousinsRegion feldman_cousins_region(double s, double b, double cl);
// The grid step h for an observed count n and background b.
double feldman_cousins_grid_step(std::int64_t n, double b);
// The top of the grid walked for an observed count n: s_cap above.
double feldman_cousins_grid_top(std::int64_t n, double b, double cl);
// The last grid index k <= k_top with n in A(k h), or -1 when none: by testing every grid point
// from k_top down (walk), and by skipping the stretches proven outside (search; the same index).
std::int64_t feldman_cousins_walk(std::int64_t n, double b, double cl, std::int64_t k_top);
std::int64_t feldman_cousins_search(std::int64_t n, double b, double cl, std::int64_t k_top);

// ---------------------------------------------------------------------------------------------
// Maximum-gap limit.
//
//   At a trial signal s (total x = s + b) the largest gap holds the expected content
//   g(s) = max over i = 0 .. n of s (fc(i+1) - fc(i)) + b (fb(i+1) - fb(i)), fc(0) = fb(0) = 0,
//   fc(n+1) = fb(n+1) = 1: the largest fraction of the total expectation in an interval holding
//   no event, times x (the interval table's f(0), as the engine builds it with a background).
//   s is excluded when C_0(g(s), x) > cl; the limit is the crossing of cl. Without background
//   C_0(s G, s) rises with s (G the largest gap fraction) and the root is unique, above
//   ln(1 / (1 - cl)) (the no-event limit, where g = s).
//   Method: from s = 0 the upper end is doubled until C_0 >= cl, then bisection on the last
//   doubling step to a relative width of 1e-13. With a background, C_0 at s = 0 above cl
//   excludes the background alone: limit 0, background_excluded set.
//   Domain: fc increasing in [0, 1] (n = fc.size()); fb the same size when b != 0; 0 < cl < 1.
ComparisonLimit maximum_gap_limit(std::span<const double> fc, std::span<const double> fb, double b,
                                  double cl);

// C_0(x, mu): the probability that no interval holding no event has an expected content of x or
// more, when the whole range expects mu (the largest-gap level the tables hold at m = 0).
//   C_0(x, mu) = 1 + sum_{k=1..K} e^(-k x) ((k x - mu)^k - k (k x - mu)^(k-1)) / k!,
//   K = floor(mu / x); 0 for x <= 0, 1 for x > mu, 1 - e^(-mu) at x = mu.
//   Method: each term e^(-k x) |d|^(k-1) (k - d) / k!, d = k x - mu <= 0, through its logarithm
//   and its sign (-1)^k in long double; a term with d = 0 and k > 1 is 0. The terms alternate;
//   near the levels of interest (C_0 above 0.5) their sum of magnitudes is below e^(mu e^-x) and
//   the error a few long-double epsilons. Where the sum of magnitudes exceeds 1e-9 / epsilon
//   (mu e^-x above about 20, C_0 below e^-20) the sum has no digits left, and the Poisson
//   approximation of the number of gaps above x, exp(-(mu - x) e^-x), is returned instead.
//   The logarithms of the terms are concave in k, so the sum stops once they fall below 1e-22
//   of it. The result is clamped to [0, 1].
double largest_gap_level(double x, double mu);

}  // namespace upperlim
