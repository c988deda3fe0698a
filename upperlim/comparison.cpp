// The comparison limits: classical Poisson, Feldman-Cousins upper end, maximum gap (comparison.h).
#include "upperlim/comparison.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace upperlim {

namespace {

constexpr double kTop = 1e9;  // no limit is searched above this many expected events

bool good_cl(double cl) { return cl > 0.0 && cl < 1.0; }
bool good_background(double b) { return std::isfinite(b) && b >= 0.0; }

ComparisonLimit failed(ComparisonStatus status, std::string message) {
  ComparisonLimit r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

ComparisonLimit bad_common(double b, double cl) {
  if (!good_cl(cl)) return failed(ComparisonStatus::bad_argument, "the confidence level must lie in (0, 1)");
  if (!good_background(b))
    return failed(ComparisonStatus::bad_argument, "the background must be finite and not negative");
  return {};
}

ComparisonLimit found(double s) {
  ComparisonLimit r;
  r.status = ComparisonStatus::ok;
  r.limit = s > 0.0 ? s : 0.0;
  r.background_excluded = s < 0.0;
  return r;
}

// ln p(n; mu) in long double (mu > 0).
long double log_pmf(std::int64_t n, long double mu) {
  const auto nl = static_cast<long double>(n);
  return -mu + nl * std::log(mu) - std::lgamma(nl + 1.0L);
}

// bd0(n, mu) = n ln(n / mu) + mu - n >= 0, with the series of Loader (2000) where n is near mu so
// that the difference does not cancel: with v = (n - mu) / (n + mu),
// bd0 = (n - mu) v + 2 n sum_{j>=1} v^(2j+1) / (2j + 1).
double bd0(double n, double mu) {
  if (n == 0.0) return mu;
  if (std::fabs(n - mu) < 0.1 * (n + mu)) {
    double v = (n - mu) / (n + mu);
    double s = (n - mu) * v;
    double ej = 2.0 * n * v;
    const double v2 = v * v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v2;
      const double s1 = s + ej / (2 * j + 1);
      if (s1 == s) return s1;
      s = s1;
    }
    return s;
  }
  return n * std::log(n / mu) + mu - n;
}

// ln R(n) of the Feldman-Cousins ordering at signal s, background b (mu = s + b > 0).
double log_rank(std::int64_t n, double s, double b) {
  const auto nd = static_cast<double>(n);
  if (nd < b) return -s + nd * std::log1p(s / b);  // best signal 0: p(n; s + b) / p(n; b)
  return -bd0(nd, s + b);                          // best signal n - b: p(n; s + b) / p(n; n)
}

bool accepted(std::int64_t n, double s, double b, double cl) {
  const FeldmanCousinsRegion a = feldman_cousins_region(s, b, cl);
  return a.low <= n && n <= a.high;
}

}  // namespace

std::string_view comparison_status_name(ComparisonStatus status) {
  switch (status) {
    case ComparisonStatus::ok: return "ok";
    case ComparisonStatus::not_computed: return "not-computed";
    case ComparisonStatus::bad_argument: return "bad-argument";
    case ComparisonStatus::no_root: return "no-root";
  }
  return "unknown";
}

// ---- Poisson --------------------------------------------------------------------------------

double poisson_cdf(std::int64_t n, double mu) {
  if (n < 0) return 0.0;
  if (mu <= 0.0) return 1.0;
  const long double m = mu;
  const long double top = std::exp(log_pmf(n, m));
  long double sum = 0.0L;
  if (mu > static_cast<double>(n)) {
    long double t = top;
    for (std::int64_t j = n; j >= 0; --j) {
      sum += t;
      if (t < 1e-20L * sum) break;
      t *= static_cast<long double>(j) / m;
    }
    return static_cast<double>(std::min(sum, 1.0L));
  }
  long double t = top * m / static_cast<long double>(n + 1);
  for (std::int64_t j = n + 1;; ++j) {
    sum += t;
    if (t < 1e-20L * sum || t == 0.0L) break;
    t *= m / static_cast<long double>(j + 1);
  }
  return static_cast<double>(std::max(0.0L, 1.0L - sum));
}

ComparisonLimit poisson_limit(std::int64_t n, double b, double cl) {
  if (ComparisonLimit bad = bad_common(b, cl); bad.status != ComparisonStatus::not_computed) return bad;
  if (n < 0) return failed(ComparisonStatus::bad_argument, "the event count must not be negative");
  const double target = std::log1p(-cl);  // ln(1 - cl)
  double mu;
  if (n == 0) {
    mu = -target;
  } else {
    // g(mu) = ln P(N <= n | mu) - ln(1 - cl) falls from -ln(1 - cl) > 0 at mu = 0.
    double lo = 0.0, hi = static_cast<double>(n) + 1.0;
    while (std::log(poisson_cdf(n, hi)) > target) {
      lo = hi;
      hi *= 2.0;
      if (hi > kTop) return failed(ComparisonStatus::no_root, "no Poisson limit below 1e9 events");
    }
    mu = static_cast<double>(n) + std::sqrt(static_cast<double>(n) + 1.0);
    if (!(mu > lo && mu < hi)) mu = 0.5 * (lo + hi);
    for (int it = 0; it < 200; ++it) {
      const double p = poisson_cdf(n, mu);
      const double g = std::log(p) - target;
      (g > 0.0 ? lo : hi) = mu;
      const double dg = -static_cast<double>(std::exp(log_pmf(n, mu))) / p;
      double next = mu - g / dg;
      if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
      const bool done = std::fabs(next - mu) <= 4.0 * std::numeric_limits<double>::epsilon() * mu;
      mu = next;
      if (done || hi - lo <= 4.0 * std::numeric_limits<double>::epsilon() * hi) break;
    }
  }
  return found(mu - b);
}

// ---- Feldman-Cousins ------------------------------------------------------------------------

FeldmanCousinsRegion feldman_cousins_region(double s, double b, double cl) {
  const double mu = s + b;
  if (mu <= 0.0) return {0, 0};
  // The peak of R: for n >= b, -bd0(n, mu) is largest next to mu; below b, ln R rises with n.
  const auto f = static_cast<std::int64_t>(std::floor(mu));
  std::int64_t peak = log_rank(f + 1, s, b) > log_rank(f, s, b) ? f + 1 : f;
  std::int64_t lo = peak, hi = peak;
  const long double m = mu;
  const long double p_peak = std::exp(log_pmf(peak, m));
  long double p_lo = p_peak, p_hi = p_peak, sum = p_peak;
  double r_lo = lo > 0 ? log_rank(lo - 1, s, b) : -std::numeric_limits<double>::infinity();
  double r_hi = log_rank(hi + 1, s, b);
  while (sum < static_cast<long double>(cl)) {
    if (lo > 0 && r_lo >= r_hi) {
      p_lo *= static_cast<long double>(lo) / m;
      --lo;
      sum += p_lo;
      r_lo = lo > 0 ? log_rank(lo - 1, s, b) : -std::numeric_limits<double>::infinity();
    } else {
      p_hi *= m / static_cast<long double>(hi + 1);
      ++hi;
      sum += p_hi;
      r_hi = log_rank(hi + 1, s, b);
      if (p_hi == 0.0L && lo == 0) break;  // nothing left to add (cl within rounding of 1)
    }
  }
  return {lo, hi};
}

double feldman_cousins_grid_step(std::int64_t n, double b) {
  const double total = static_cast<double>(n) + b;
  return total <= 100.0 ? 1e-3 : 1e-3 * std::sqrt(total / 100.0);
}

double feldman_cousins_grid_top(std::int64_t n, double b, double cl) {
  const double floor_s = std::max(0.0, static_cast<double>(n) - b);
  const double bound = std::log(0.5 * (1.0 - cl)) - 1.0;
  double step = 1.0;
  double s = floor_s + step;
  while (log_rank(n, s, b) >= bound && s < kTop) {
    step *= 2.0;
    s = floor_s + step;
  }
  return s;
}

namespace {

// Certificate that n lies outside A(s) for every s in [s1, s2] (0 <= s1 <= s2), without building
// the regions. The ranks of two counts m > n differ by
//   ln R_s(m) - ln R_s(n) = (m - n) ln(s + b) + c(m, n)
// (the maximised denominators do not depend on s), which rises with s: a count m > n ranked
// before n at s1 (strictly, as ties go to the smaller count) stays before it for all s >= s1.
// With n + 1 ranked before n at s1, R rises from n on (unimodal), so the counts before n at s are
// a range [n + 1, m2(s)] with m2(s) >= m2 := m2(s1), and no count below n precedes it. The
// region build reaches n only if their probability is below cl, and
//   P_s(n < N <= m2(s)) >= P_s(N <= m2) - P_s(N <= n) >= P_s2(N <= m2) - P_s1(N <= n)
// (P(N <= j | mu) falls as mu rises). A bound of at least cl + 1e-9 (far above the rounding of
// the sums) therefore proves n outside A(s) throughout [s1, s2]. False means "not proven".
bool rejected_throughout(std::int64_t n, double s1, double s2, double b, double cl) {
  // A margin far above the rounding of ln R keeps the ranks' comparisons exact: a count taken as
  // before n is before it in the computed ranks too. (Counts are then only left out of m2's range,
  // which keeps the bound a lower one.)
  const double r_n = log_rank(n, s1, b);
  const double threshold =
      r_n + 1e-9 * (1.0 + std::fabs(r_n)) + 1e-13 * (static_cast<double>(n) + s1 + b);
  if (!(log_rank(n + 1, s1, b) > threshold)) return false;
  // m2: the last count above n ranked before n at s1 (R falls beyond its peak).
  std::int64_t lo = n + 1, step = 1;
  while (log_rank(lo + step, s1, b) > threshold) {
    lo += step;
    step *= 2;
  }
  std::int64_t hi = lo + step;  // lo is before n, hi is not
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (log_rank(mid, s1, b) > threshold ? lo : hi) = mid;
  }
  const double bound = poisson_cdf(lo, s2 + b) - poisson_cdf(n, s1 + b);
  return bound >= cl + 1e-9;
}

}  // namespace

// The plain walk: the largest k <= k_top with n in A(k h), -1 if none.
std::int64_t feldman_cousins_walk(std::int64_t n, double b, double cl, std::int64_t k_top) {
  const double h = feldman_cousins_grid_step(n, b);
  std::int64_t k = k_top;
  for (; k >= 0; --k)
    if (accepted(n, static_cast<double>(k) * h, b, cl)) break;
  return k;
}

// The same grid point, found by skipping stretches of the grid proven outside (see
// rejected_throughout): from the top down, a stretch of `width` grid points is tried; proven, it
// is skipped and the next one is twice as wide; not proven, it is halved, down to one point, which
// is then tested as the walk tests it. Every point above the result is proven outside or tested,
// so the result is the walk's.
std::int64_t feldman_cousins_search(std::int64_t n, double b, double cl, std::int64_t k_top) {
  const double h = feldman_cousins_grid_step(n, b);
  std::int64_t k = k_top;  // every grid point above k is outside
  std::int64_t width = 1;
  while (k >= 0) {
    const std::int64_t w = std::min(width, k + 1);
    const std::int64_t k1 = k - w + 1;
    if (rejected_throughout(n, static_cast<double>(k1) * h, static_cast<double>(k) * h, b, cl)) {
      k = k1 - 1;
      width = 2 * w;
    } else if (w > 1) {
      width = w / 2;
    } else {
      if (accepted(n, static_cast<double>(k) * h, b, cl)) return k;
      --k;
    }
  }
  return -1;
}

ComparisonLimit feldman_cousins_limit(std::int64_t n, double b, double cl) {
  if (ComparisonLimit bad = bad_common(b, cl); bad.status != ComparisonStatus::not_computed) return bad;
  if (n < 0) return failed(ComparisonStatus::bad_argument, "the event count must not be negative");
  const double h = feldman_cousins_grid_step(n, b);
  const double top = feldman_cousins_grid_top(n, b, cl);
  if (!(top < kTop)) return failed(ComparisonStatus::no_root, "no Feldman-Cousins end below 1e9 events");
  const std::int64_t k = feldman_cousins_search(n, b, cl, static_cast<std::int64_t>(std::ceil(top / h)));
  if (k < 0) return failed(ComparisonStatus::no_root, "the count is accepted at no signal of the grid");
  double lo = static_cast<double>(k) * h, hi = static_cast<double>(k + 1) * h;
  const double width = 1e-12 * (1.0 + lo);
  while (hi - lo > width) {
    const double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) break;
    (accepted(n, mid, b, cl) ? lo : hi) = mid;
  }
  return found(lo);
}

// ---- Maximum gap ----------------------------------------------------------------------------

double largest_gap_level(double x, double mu) {
  if (!(x > 0.0)) return 0.0;
  if (x > mu) return 1.0;
  const auto kmax = static_cast<std::int64_t>(std::floor(mu / x));
  long double sum = 1.0L, previous = 0.0L, magnitude = 1.0L;
  for (std::int64_t k = 1; k <= kmax; ++k) {
    const auto kl = static_cast<long double>(k);
    long double d = kl * x - mu;
    if (d >= 0.0L) {  // k x = mu up to rounding: the term's limit as d -> 0
      if (k > 1) continue;
      d = 0.0L;
    }
    const long double lg = -kl * x + (k > 1 ? (kl - 1.0L) * std::log(-d) : 0.0L) +
                           std::log(kl - d) - std::lgamma(kl + 1.0L);
    const long double term = std::exp(lg);
    sum += (k % 2 == 0) ? term : -term;
    magnitude += term;
    // The logarithm of the terms is concave in k (each part is), so once they fall they keep
    // falling: stop when they are below the sum's last digits.
    if (term < previous && term < 1e-22L * std::fabs(sum)) break;
    previous = term;
  }
  // Terms that cancel beyond long double's digits (the expected number of gaps above x,
  // about mu e^-x, above 20 or so): the level is then below e^-20, and the number of such gaps
  // is close to Poisson, so C_0 is close to exp(-(mu - x) e^-x) (well below any cl).
  if (magnitude * std::numeric_limits<long double>::epsilon() > 1e-9L)
    return std::exp(-(mu - x) * std::exp(-x));
  return static_cast<double>(std::clamp(sum, 0.0L, 1.0L));
}

ComparisonLimit maximum_gap_limit(std::span<const double> fc, std::span<const double> fb, double b,
                                  double cl) {
  if (ComparisonLimit bad = bad_common(b, cl); bad.status != ComparisonStatus::not_computed) return bad;
  const std::size_t n = fc.size();
  const bool with_b = b != 0.0;
  if (with_b && fb.size() != n)
    return failed(ComparisonStatus::bad_argument, "a background needs one background fraction per event");
  // The largest gap content at signal s; without background s times the largest gap fraction.
  double largest = 0.0;
  if (!with_b) {
    double pc = 0.0;
    for (std::size_t i = 0; i <= n; ++i) {
      const double c = i < n ? fc[i] : 1.0;
      largest = std::max(largest, c - pc);
      pc = c;
    }
  }
  auto content = [&](double s) {
    if (!with_b) return s * largest;
    double best = 0.0, pc = 0.0, pb = 0.0;
    for (std::size_t i = 0; i <= n; ++i) {
      const double c = i < n ? fc[i] : 1.0;
      const double e = with_b ? (i < n ? fb[i] : 1.0) : 0.0;
      best = std::max(best, s * (c - pc) + b * (e - pb));
      pc = c;
      pb = e;
    }
    return best;
  };
  auto level = [&](double s) { return largest_gap_level(content(s), s + b); };
  if (with_b && level(0.0) > cl) {
    ComparisonLimit r = found(0.0);
    r.background_excluded = true;
    return r;
  }
  double lo = 0.0, hi = with_b ? 1.0 : -std::log1p(-cl);
  if (!with_b && n == 0) return found(hi);
  while (level(hi) < cl) {
    lo = hi;
    hi *= 2.0;
    if (hi > kTop) return failed(ComparisonStatus::no_root, "no maximum-gap limit below 1e9 events");
  }
  while (hi - lo > 1e-13 * hi) {
    const double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) break;
    (level(mid) < cl ? lo : hi) = mid;
  }
  return found(0.5 * (lo + hi));
}

// ---- All three ------------------------------------------------------------------------------

Comparison compare_limits(const Problem& problem, ComparisonChoice choice) {
  Comparison c;
  const auto n = static_cast<std::int64_t>(problem.fc.size());
  if (choice.poisson) c.poisson = poisson_limit(n, problem.mub, problem.cl);
  if (choice.feldman_cousins) c.feldman_cousins = feldman_cousins_limit(n, problem.mub, problem.cl);
  if (choice.maximum_gap) c.maximum_gap = maximum_gap_limit(problem.fc, problem.fb, problem.mub, problem.cl);
  return c;
}

}  // namespace upperlim
