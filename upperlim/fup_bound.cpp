// Bounds of fup over a stretch of total means (see fup_bound.h).
//
// The argument, branch by branch, for an event list without a background (f(m) fixed) and a
// stretch [a, b], 1 <= a < b <= 54.5 on one side of 12, taken bin by bin of each level table
// that the sizes use (the lookup's bin trunc(bins ln x + 1) is within 1e-9 of the exact
// position's, so each bin serves at most its own means widened by 1e-10; t = ln x, h = ln b - ln a
// on each part):
//
// Critical value. Up to 12 (low-mean table) and from 12 to 54.5 (medium table), CMaxinf is the
//   bilinear form at a fixed level: in the mean, the straight line between the values of the two
//   bracketing columns (a mean below the first column takes the first column's value), so over
//   [a, b] it lies between the least and the largest of its values at a, at b and at the columns
//   between; max(cl, .) keeps the order. Other roads: no bound.
// Levels. C_m = ConfLevNew(m, x f(m), x), rule by rule (tables/level_interp.h):
//   - rules 2 and 8 depend on x f(m) against 1.00001 x and 0.99999 x, that is on f(m) alone; a
//     fraction within 1e-9 of either switch gets no bound. Rule 3 never applies (x f(m) > 0).
//   - rule 4 (P(m+1, x)) for sizes above the table's: no bound. Rule 6 (cl(2)): that constant.
//   - the end value P(m+1, x) = GAMDIS(x, m+1) (rule 8, the end point of the list, the clamp):
//     P rises with x and GAMDIS's proven error against it (below plus above) over each bin of
//     the grids is less than tables::detail::kEndMargin (the bound the lookups' lazy end point
//     rests on, see there), so GAMDIS over [a, b] lies in [GAMDIS(a) - kEndError, GAMDIS(b) +
//     kEndError].
//   - rules 9 to 11 on a pair of lists that rises steadily (LevelTable::rising, 0 <= w <= dlog at
//     both ends; a little outside, where the file's rounded means put the bin's ends, the rise is
//     checked at both ends, each step being affine in t): every listed point X_j(x) = lo_j + (t - t_i) (hi_j - lo_j) / dlog is affine in
//     t, the content x f(m) = f e^t is convex in t, and the end point is e^t. So
//       u_j = X_j - x f(m)  is concave in t: between min(u_j(a), u_j(b)) and
//                           max(u_j(a), u_j(b)) + f b h^2 / 8,
//       X_k - X_j           is affine: between its end values,
//       x - X_j (end point) is convex: between min(ends) - b h^2 / 8 and max(ends).
//     The rule's search ends at q, the first j with x f(m) <= X_j (or n + 1), and q is known to
//     lie between the first j whose u_j can be >= 0 and the first whose u_j is >= 0 over the
//     whole stretch (the u_j rise with j at both ends, so both are found by bisection). For each
//     q the rule takes the line of points 1, 2 (q = 1), the parabola on 1 .. 3 (q <= 2), the
//     parabola on n - 1 .. n + 1 (q = n + 1, and q = n when x f(m) = X_n), or for 3 <= q <= n the
//     parabola on q - 2 .. q or q - 1 .. q + 1 by the sign of (x - X_{q-2}) - (X_{q+1} - x) (both
//     where that interval holds 0). Each formula is evaluated in interval arithmetic in terms of
//     the u's and the differences X_k - X_j (each operation widened outwards by 2^-50 of its
//     result), widened by 1e-12 (1 + S) for the lookup's own rounding (S the magnitude of the
//     formula's partial results, as tables::detail::level_thresholds argues) and clamped to
//     [0, P(m+1, x)] as rule 11 clamps. The level lies in the hull over the possible q.
//   Rounding of the points and the content: each listed point is computed by the same formula
//   at a and b as the lookup computes it at x; its error and that of the logarithm are below
//   1e-12 (|lo| + |hi| + b) by far, added to each u and difference.
//   - the deficit form (TableOptions::deficit_levels; tables/level_interp.h, deficit_level), which
//     takes over after rule 8 on the lists of rules 9 to 11: C = lambda (P - D) + (1 - lambda) c,
//     c the rule's value (bounded as above), P = P(m+1, x) (the end value's bounds), clamped to
//     [0, P]; D = Poisson(m+1; x) rr, lambda = clamp((0.3 - D) / 0.2, 0, 1). Without a
//     background the form's fraction x f(m) / x is f(m) up to its rounding: the product's and the
//     division's errors keep the computed fraction within (2u + u^2) f(m) of f(m)
//     (u = 2^-53), and each double there is tried, so the node ratios R_a, R_b, read at the
//     bin's own means (the lists, their lengths below P and P, Poisson(m+1) there do not depend
//     on x), are the lookup's own values. rr = exp((1 - w) ln R_a + w ln R_b), or
//     max(0, R_a + w (R_b - R_a)) where one is not positive, is monotone in the weight w, which
//     the lookup computes within 1e-12 of its values at the stretch's ends; Poisson(m+1; x) rises
//     up to x = m + 1 and falls after it (its ends and, inside, its peak bound it); each
//     exponential and product is widened by 1e-11 of its value. lambda falls with D. Where D >
//     0.3 throughout, lambda is 0 and C is c exactly. Otherwise C, linear in lambda with
//     non-negative weights of P - D (where lambda > 0, D < 0.3) and of c, lies between its values
//     at the ends of lambda's range, widened by 1e-12 for rounding and clamped. Lists with fewer
//     than two levels below P at either mean take c (the form's own rule).
// End value against the critical value. Near a crossing the largest level is often the whole
//   range's P(m+1, x) (rule 8 in every bin the stretch touches, or rule 4), which the critical
//   values follow closely, so that fup stays within 1e-6 of 0 over long stretches: bounds of each
//   side alone cannot decide there. Such a level is held against the critical value itself: on
//   each piece between two columns the critical value is the straight line between its values
//   at the piece's ends (max(cl, .) of it; within 1e-12 for the lookup's rounding of its weight),
//   and GAMDIS(x, m+1) - line is enclosed by special::gamdis_minus_line (the exact P at the
//   piece's ends, P's convexity, GAMDIS's own proven error over the stretch; gamdis_bound.cpp).
//   Excluded: on every piece the level exceeds the line through the end values (which lies above
//   max(cl, line)). Not excluded: on every piece it lies below the line where both end values
//   exceed cl (the critical value is the line there), or below cl. This is tried only where the
//   level's own bounds above do not decide.
// CMax = max(0, levels of the sizes with f(m) > fmin up to the first f(m) >= 1) lies between
// the largest lower and the largest upper bound (to show it below the critical value, the sizes
// above the stretch's means whose Poisson tail bound is below it need no bound: tail_start); fup between CMax's bounds less the critical
// value's. The large-mean roads are not bounded here.

#include "upperlim/fup_bound.h"

#include <algorithm>
#include <memory>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "special/gamdis_bound.h"
#include "special/special.h"
#include "tables/families.h"
#include "tables/grids.h"
#include "tables/level_interp.h"
#include "tables/lookups.h"
#include "upperlim/fupcom.h"

namespace upperlim::detail {
namespace {

struct CMaxFamilyRows {
  static constexpr std::int64_t kLow = tables::CMaxFamily::kLowRows;
};

// ---- Intervals ----
// Endpoints are computed with the ordinary rounding: each result below is a short chain of
// operations whose partial results are bounded in magnitude by the formula's S, so its rounding
// stays within a few dozen units of 2^-53 S, far inside the 1e-12 (1 + S) added to every level.
struct Iv {
  double lo, hi;
};
inline Iv out(double lo, double hi) { return {lo, hi}; }
inline Iv point(double v) { return {v, v}; }
inline Iv add(Iv a, Iv b) { return out(a.lo + b.lo, a.hi + b.hi); }
inline Iv sub(Iv a, Iv b) { return out(a.lo - b.hi, a.hi - b.lo); }
inline Iv neg(Iv a) { return {-a.hi, -a.lo}; }
inline Iv mul(Iv a, Iv b) {
  const double p1 = a.lo * b.lo, p2 = a.lo * b.hi, p3 = a.hi * b.lo, p4 = a.hi * b.hi;
  return out(std::min(std::min(p1, p2), std::min(p3, p4)),
             std::max(std::max(p1, p2), std::max(p3, p4)));
}
// a / b for b away from 0; false otherwise.
inline bool div(Iv a, Iv b, Iv& r) {
  if (!(b.lo > 0.0 || b.hi < 0.0)) return false;
  r = mul(a, out(1.0 / b.hi, 1.0 / b.lo));
  return true;
}
inline double mag(Iv a) { return std::max(std::fabs(a.lo), std::fabs(a.hi)); }
inline double mig(Iv a) {  // least magnitude (a away from 0)
  return a.lo > 0.0 ? a.lo : -a.hi;
}
inline Iv hull(Iv a, Iv b) { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }

constexpr double kFracMargin = 1e-9;  // nearness of a fraction or bin position to a switch
constexpr double kNodeMargin = 1e-9;  // clearance of a stretch from the level grids' nodes
constexpr double kEndError = tables::detail::kEndMargin;  // GAMDIS against P(m+1, x), see above
constexpr double kWeightMargin = 1e-12;  // the lookup's weight w against its value at a or b
constexpr double kRelMargin = 1e-11;     // rounding of the deficit's exponentials and products

struct StretchEnds {
  double a, b;
  double la, lb;  // ln a, ln b as the lookups compute them
  double curv;    // b h^2 / 8 with h = ln b - ln a, widened
};

StretchEnds stretch(double a, double b) {
  StretchEnds s;
  s.a = a;
  s.b = b;
  s.la = std::log(a);
  s.lb = std::log(b);
  const double h = (s.lb - s.la) + 1e-15 * (1.0 + std::fabs(s.lb));
  s.curv = b * h * h / 8.0 * (1.0 + 1e-9);
  return s;
}

// The deficit form over the means of s whose lookup takes bin i, for size m at fraction fm
// (below 0.99999), from `rule` (the rule's value there) and `top` (P(m+1, x) there): level
// becomes its bounds; false: no bound. See the argument at the top.
template <class Table>
bool deficit_range(const Table& t, std::int64_t i, std::int64_t m, double fm,
                   const StretchEnds& s, Iv top, const BoundCache* cache, int table, Iv& level) {
  if (!t.lgam_ready) return false;
  // The lists, their lengths, P(N > m) and Poisson(m + 1) at the two means: not the mean's.
  const tables::detail::DeficitNodes d = tables::detail::deficit_lists(t, i, m);
  if (!d.ok) return true;  // the rule's value
  if (!(d.p1[0] > 0.0 && d.p1[1] > 0.0)) return false;
  const double dlog = t.meanlog[i] - t.meanlog[i - 1];
  const double w0 = (s.la - t.meanlog[i - 1]) / dlog - kWeightMargin;
  const double w1 = (s.lb - t.meanlog[i - 1]) / dlog + kWeightMargin;
  // The ratio exp((1 - w) ln R_a + w ln R_b) (or its straight line) over w in [w0, w1], for
  // each fraction x / mu the lookup can compute (within 2^-52 fm of fm: every double there).
  double rr_lo = HUGE_VAL, rr_hi = -HUGE_VAL;
  const double window = fm * 0x1p-52 * (1.0 + 1e-9);
  auto ratios_at = [&](double g, double* r) {
    for (int k = 0; k < 2; ++k) {  // the lookup's own node_ratio (tables/level_interp.h)
      r[k] = tables::detail::node_ratio(d.x[k], d.q[k], d.mean[k], d.m1, t.cl, g);
    }
  };
  // One fraction's ratios as kept: r = {R_a, R_b} where either is not positive (the straight
  // line), else {ln R_a, ln R_b - ln R_a} (the logarithms worked out once, the same bits).
  auto ratio = [&](const double* r, bool logs) {
    for (const double w : {w0, w1}) {
      const double rr = logs ? std::exp(r[0] + w * r[1]) : std::fmax(0.0, r[0] + w * (r[1] - r[0]));
      rr_lo = std::min(rr_lo, rr);
      rr_hi = std::max(rr_hi, rr);
    }
  };
  auto kept = [](double* r) {
    const bool logs = r[0] > 0.0 && r[1] > 0.0;
    if (logs) {
      const double l0 = std::log(r[0]);
      r[1] = std::log(r[1]) - l0;
      r[0] = l0;
    }
    return logs;
  };
  // The ratios depend on the table, bin, size and fraction alone: kept for the problem.
  const int key = (table * 64 + static_cast<int>(i)) * 64 + static_cast<int>(m);
  BoundCache::Ratios* slot =
      cache != nullptr && i < 64 && m < 64 ? &cache->ratios[static_cast<std::size_t>(key) % BoundCache::kRatios] : nullptr;
  if (slot != nullptr && slot->key == key && slot->epoch == cache->epoch) {
    for (int c = 0; c < slot->count; ++c) ratio(slot->r[c], slot->logs[c]);
  } else {
    if (slot != nullptr) slot->key = -1;
    int count = 0;
    double held[BoundCache::kFractions][2];
    bool held_logs[BoundCache::kFractions];
    auto one = [&](double g) {
      double r[2];
      ratios_at(g, r);
      const bool logs = kept(r);
      ratio(r, logs);
      if (count < static_cast<int>(BoundCache::kFractions)) {
        held[count][0] = r[0];
        held[count][1] = r[1];
        held_logs[count] = logs;
      }
      ++count;
    };
    one(fm);
    for (double g = std::nextafter(fm, 0.0); fm - g <= window; g = std::nextafter(g, 0.0)) one(g);
    for (double g = std::nextafter(fm, 2.0); g - fm <= window; g = std::nextafter(g, 2.0)) one(g);
    if (slot != nullptr && count <= static_cast<int>(BoundCache::kFractions)) {
      for (int c = 0; c < count; ++c) {
        slot->r[c][0] = held[c][0];
        slot->r[c][1] = held[c][1];
        slot->logs[c] = held_logs[c];
      }
      slot->count = count;
      slot->key = key;
      slot->epoch = cache->epoch;
    }
  }
  // Poisson(m + 1; mu) rises up to mu = m + 1 and falls after it.
  const double lg = t.lgam[m];
  auto p1 = [&](double mu, double mulog) { return std::exp(d.m1 * mulog - mu - lg); };
  const double pa = p1(s.a, s.la), pb = p1(s.b, s.lb);
  double p_lo = std::min(pa, pb), p_hi = std::max(pa, pb);
  if (s.a < d.m1 && d.m1 < s.b) p_hi = std::max(p_hi, p1(d.m1, std::log(d.m1)));
  const double def_lo = std::max(0.0, rr_lo) * p_lo * (1.0 - kRelMargin);
  const double def_hi = rr_hi * p_hi * (1.0 + kRelMargin);
  if (!std::isfinite(def_lo) || !std::isfinite(def_hi)) return false;
  if (def_lo > 0.3 + 1e-9) return true;  // lambda = 0 throughout: the rule's value, bit for bit
  auto lambda = [](double def) { return std::clamp((0.3 - def) / 0.2, 0.0, 1.0); };
  const double l0 = std::max(0.0, lambda(def_hi) - 1e-12), l1 = std::min(1.0, lambda(def_lo) + 1e-12);
  // Where lambda > 0, def < 0.3: clxmu - def lies in e.
  const Iv e{top.lo - std::min(def_hi, 0.3), top.hi - def_lo};
  const Iv r = level;
  auto mix = [&](double l, double ev, double rv) { return l == 0.0 ? rv : l * ev + (1.0 - l) * rv; };
  const double c_lo = std::min(mix(l0, e.lo, r.lo), mix(l1, e.lo, r.lo)) - 1e-12;
  const double c_hi = std::max(mix(l0, e.hi, r.hi), mix(l1, e.hi, r.hi)) + 1e-12;
  level = {std::min(std::max(c_lo, 0.0), top.lo), std::min(std::max(c_hi, 0.0), top.hi)};
  return level.lo <= level.hi && std::isfinite(level.lo) && std::isfinite(level.hi);
}

// True when size m's level is GAMDIS(x, m + 1) at every mean of s on table t: a fraction between
// the switches (rule 8) and every bin the stretch touches listing two levels or more at both its
// means (rule 6 does not take it), or a size above the table's (rule 4).
template <class Table>
bool level_is_end_value(const Table& t, double bins_per_log, std::int64_t m, double f,
                        const StretchEnds& s) {
  constexpr int NM = Table::kMeans;
  constexpr int NS = Table::kSizes;
  if (!(f > 0.99999 + kFracMargin && f < 1.00001 - kFracMargin)) return false;
  if (!(s.a >= 1.0) || !(s.b < t.mean[NM - 1]) || m < 0) return false;
  if (m > NS - 1) return true;
  const double first = std::floor(bins_per_log * s.la + 1.0 - kFracMargin);
  const double last = std::floor(bins_per_log * s.lb + 1.0 + kFracMargin);
  if (!(first >= 1.0 && last <= NM - 1)) return false;
  for (auto k = static_cast<std::int64_t>(first); k <= static_cast<std::int64_t>(last); ++k)
    if (std::min(t.nxcl[k - 1][m], t.nxcl[k][m]) <= 1) return false;
  return true;
}

// For a level that is GAMDIS(x, m + 1) over [a, b] (level_is_end_value): true when it exceeds
// the critical value everywhere (goal +1) or stays at or below it (goal -1), `margin` the least
// distance shown. Between two columns the critical value is the straight line between its
// values there (within 1e-12, the lookup's rounding of its weight), then max(cl, .): taken
// piece by piece, GAMDIS - line is bounded by gamdis_minus_line (P's convexity and GAMDIS's
// proven error), which follows both as they rise together. Exceeding: the line through the
// piece's end values (each max(cl, .)) lies above max(cl, line). Below: where both end values
// exceed cl the critical value is the line; elsewhere GAMDIS below cl is asked for.
bool end_value_decides(const TableSet& tables, double cl, std::int64_t ifmin, double a, double b,
                       std::int64_t m, int goal, double& margin) {
  const tables::CMaxFamily& c = tables.cmax();
  const bool low = c.usetable3 && b <= tables::grids::kLowMeanTop;
  const bool medium = !low && c.usetable2 && a > tables::grids::kLowMeanTop &&
                      b <= tables::grids::kMediumMeanTop && c.nmus >= 1 && b <= c.mus[c.nmus - 1];
  if ((!low && !medium) || m > 170) return false;
  const int size = static_cast<int>(m);
  special::ErrorBound e;
  if (!special::gamdis_error_bound(a, b, size, e)) return false;
  // Columns: low_mean_bin(x) = 80 x - 127 (first column 1.6), medium_mean_bin(x) = 10 x + 177.
  const double per = low ? 80.0 : 10.0, shift = low ? 127.0 : -177.0;
  const double k0 = std::max(std::floor(per * a - shift) + 1.0, 1.0);
  const double k1 = std::ceil(per * b - shift) - 1.0;
  if (k1 - k0 > 15.0) return false;  // a long stretch: the levels' own bounds decide it
  tables::CMaxinfError error;
  double p = a;
  double vp = tables::cmaxinf(tables, cl, ifmin, p, error);
  if (error != tables::CMaxinfError::none) return false;
  margin = HUGE_VAL;
  for (double k = k0;; k += 1.0) {
    const double node = (k + shift) / per;
    const double q = k <= k1 && node > p && node < b ? node : b;
    if (q > p) {
      const double vq = tables::cmaxinf(tables, cl, ifmin, q, error);
      if (error != tables::CMaxinfError::none) return false;
      special::Range r;
      if (!special::gamdis_minus_line(p, q, size, vp, vq, e, r)) return false;
      if (goal > 0) {
        if (!(r.lo > 1e-12)) return false;
        margin = std::min(margin, r.lo - 1e-12);
      } else if (vp > cl && vq > cl) {
        if (!(r.hi < -1e-12)) return false;
        margin = std::min(margin, -r.hi - 1e-12);
      } else {
        special::Range top;
        if (!special::poisson_tail_range(q, size, top) || !(top.hi + e.above < cl)) return false;
        margin = std::min(margin, cl - top.hi - e.above);
      }
      p = q;
      vp = vq;
    }
    if (q == b) break;
  }
  return margin > 0.0;
}

// The bounds of one size's level over the means of s whose lookup takes bin i; false: no bound.
template <class Table>
bool level_in_bin(const Table& t, std::int64_t i, std::int64_t m, double f, const StretchEnds& s,
                  const BoundCache* cache, int table, Iv& level);

// The bounds of one size's level over the stretch on one table; false: no bound. A stretch
// across nodes of the table's grid is taken bin by bin: the lookup's bin at x is
// trunc(bins ln x + 1), within 1e-9 of the exact position's bin, so bin k serves at most the
// means of [e^((k-1)/bins), e^(k/bins)] widened by 1e-10.
template <class Table>
bool level_range(const Table& t, double bins_per_log, std::int64_t m, double f,
                 const StretchEnds& s, const BoundCache* cache, int table, Iv& level) {
  constexpr int NM = Table::kMeans;
  constexpr int NS = Table::kSizes;
  if (m > NS - 1 || !(s.a >= 1.0) || !(s.b < t.mean[NM - 1])) return false;
  if (!(f > 1e-290)) return false;
  if (std::fabs(f - 1.00001) < kFracMargin || std::fabs(f - 0.99999) < kFracMargin) return false;
  if (f > 1.00001) {  // rule 2
    level = point(1.0);
    return true;
  }
  const double va = bins_per_log * s.la + 1.0, vb = bins_per_log * s.lb + 1.0;
  const double first = std::floor(va - kFracMargin), last = std::floor(vb + kFracMargin);
  if (!(first >= 1.0 && last <= NM - 1 && last - first <= 4.0)) return false;
  if (first == last) return level_in_bin(t, static_cast<std::int64_t>(first), m, f, s, cache, table, level);
  for (double k = first; k <= last; k += 1.0) {
    const double lo = k == first ? s.a : std::max(s.a, std::exp((k - 1.0) / bins_per_log) * (1.0 - 1e-10));
    const double hi = k == last ? s.b : std::min(s.b, std::exp(k / bins_per_log) * (1.0 + 1e-10));
    Iv c{0.0, 0.0};
    if (!level_in_bin(t, static_cast<std::int64_t>(k), m, f, stretch(lo, hi), cache, table, c)) return false;
    level = k == first ? c : hull(level, c);
  }
  return true;
}

template <class Table>
bool level_in_bin(const Table& t, std::int64_t i, std::int64_t m, double f, const StretchEnds& s,
                  const BoundCache* cache, int table, Iv& level) {
  std::int64_t n = std::min(t.nxcl[i - 1][m], t.nxcl[i][m]);
  if (n <= 1) {  // rule 6
    level = point(t.cl[1]);
    return true;
  }
  if (n > Table::kLevels) n = Table::kLevels;
  // The end value P(m+1, x), each of its bounds worked out only where it is used.
  double top_lo = -1.0, top_hi = -1.0;
  auto end_lo = [&]() __attribute__((always_inline)) {
    if (top_lo < 0.0)
      top_lo = std::max(0.0, tables::detail::poisson_level(t, m, s.a, s.la) - kEndError);
    return top_lo;
  };
  auto end_hi = [&]() __attribute__((always_inline)) {
    if (top_hi < 0.0)
      top_hi = std::min(1.0, tables::detail::poisson_level(t, m, s.b, s.lb) + kEndError);
    return top_hi;
  };
  auto end_value = [&]() __attribute__((always_inline)) {
    const Iv v{end_lo(), end_hi()};
    return v.lo <= v.hi ? v : Iv{0.0, 1.0};
  };
  if (f > 0.99999) {  // rule 8
    level = end_value();
    return true;
  }
  if (!t.rising[i - 1][m]) return false;
  const double dlog = t.meanlog[i] - t.meanlog[i - 1];
  const double wa = s.la - t.meanlog[i - 1], wb = s.lb - t.meanlog[i - 1];
  // Inside the bin's own means the marked lists rise; a little outside (the file's means are
  // rounded to 1e-5) the rise is checked at both ends below (each step is affine in t).
  const bool inside = wa >= 0.0 && wb <= dlog;
  if (!(wa >= -1e-3 * dlog && wb <= 1.001 * dlog)) return false;
  const double* lo = t.xcl[i - 1][m];
  const double* hi = t.xcl[i][m];
  const double xa = s.a * f, xb = s.b * f;
  const double scale = std::fabs(lo[0]) + std::fabs(hi[0]) + std::fabs(lo[n - 1]) +
                       std::fabs(hi[n - 1]) + s.b;
  const double mg = 1e-12 * scale;   // rounding of the points and the content
  const double cu = f * s.curv;      // the content's curvature over the stretch
  auto Xa = [&](std::int64_t j) __attribute__((always_inline)) { return lo[j - 1] + wa * (hi[j - 1] - lo[j - 1]) / dlog; };
  auto Xb = [&](std::int64_t j) __attribute__((always_inline)) { return lo[j - 1] + wb * (hi[j - 1] - lo[j - 1]) / dlog; };
  // The points at both ends, each worked out once for the parabolas (8 slots by j).
  std::int64_t slot_j[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  double slot_a[8], slot_b[8];
  auto point_at = [&](std::int64_t j, double& pa, double& pb) __attribute__((always_inline)) {
    const auto k = static_cast<std::size_t>(j & 7);
    if (slot_j[k] != j) {
      slot_j[k] = j;
      slot_a[k] = Xa(j);
      slot_b[k] = Xb(j);
    }
    pa = slot_a[k];
    pb = slot_b[k];
  };
  // u_j = X_j - x f(m), j = 1 .. n + 1 (the end point n + 1).
  auto U = [&](std::int64_t j) __attribute__((always_inline)) -> Iv {
    if (j == n + 1) {
      const double ua = s.a - xa, ub = s.b - xb;
      return {std::min(ua, ub) - mg, std::max(ua, ub) + mg};
    }
    double pa, pb;
    point_at(j, pa, pb);
    const double ua = pa - xa, ub = pb - xb;
    return {std::min(ua, ub) - mg, std::max(ua, ub) + cu + mg};
  };
  // X_k - X_j for j < k <= n + 1.
  auto D = [&](std::int64_t k, std::int64_t j) __attribute__((always_inline)) -> Iv {
    double ja, jb;
    point_at(j, ja, jb);
    if (k == n + 1) {
      const double da = s.a - ja, db = s.b - jb;
      return {std::min(da, db) - s.curv - 2.0 * mg, std::max(da, db) + 2.0 * mg};
    }
    double ka, kb;
    point_at(k, ka, kb);
    const double da = ka - ja, db = kb - jb;
    return {std::min(da, db) - 2.0 * mg, std::max(da, db) + 2.0 * mg};
  };
  auto C = [&](std::int64_t j) __attribute__((always_inline)) -> Iv { return j <= n ? point(t.cl[j - 1]) : end_value(); };
  if (!inside) {
    for (std::int64_t j = 1; j < n; ++j)
      if (!(Xa(j + 1) - Xa(j) > 4.0 * mg && Xb(j + 1) - Xb(j) > 4.0 * mg)) return false;
  }

  // The search's end q: qmin = the first j whose u_j can be >= 0, qmax = the first j whose u_j
  // is >= 0 over the whole stretch (n + 1 when none). u_j rises with j at both ends.
  auto surely_below = [&](std::int64_t j) __attribute__((always_inline)) {  // x f(m) > X_j everywhere
    return std::max(Xa(j) - xa, Xb(j) - xb) + cu + mg < 0.0;
  };
  auto surely_above = [&](std::int64_t j) __attribute__((always_inline)) {  // x f(m) <= X_j everywhere
    return std::min(Xa(j) - xa, Xb(j) - xb) - mg >= 0.0;
  };
  auto first = [&](auto pred) {  // first j in 1 .. n with pred(j), pred monotone; n + 1 if none
    std::int64_t l = 1, h = n + 1;
    while (l < h) {
      const std::int64_t mid = (l + h) / 2;
      if (pred(mid)) {
        h = mid;
      } else {
        l = mid + 1;
      }
    }
    return l;
  };
  const std::int64_t qmin = first([&](std::int64_t j) { return !surely_below(j); });
  const std::int64_t qmax = first(surely_above);
  if (qmax < qmin || qmax - qmin > 4) return false;  // too wide a sweep for a tight bound

  bool any = false;
  Iv range{0.0, 0.0};
  bool ok = true;
  auto take = [&](Iv c, double S) __attribute__((always_inline)) {
    const double margin = 2e-12 * (1.0 + S);  // the lookup's rounding and this evaluation's
    c = {c.lo - margin, c.hi + margin};
    // Rule 11's clamp to [0, P(m+1, x)]; P only where the level can reach its lower bound.
    const double top_low = t.lgam_ready ? t.top_low[i - 1][m] : -1.0;
    // (min(lo, P) needs P's lower bound only where lo reaches top_low, min(hi, P) its upper.)
    if (!(c.hi <= top_low)) {
      if (!(c.lo <= top_low)) c.lo = std::min(c.lo, end_lo());
      c.hi = std::min(c.hi, end_hi());
    }
    c = {std::max(0.0, c.lo), std::max(0.0, c.hi)};
    if (!(c.lo <= c.hi) || !std::isfinite(c.lo) || !std::isfinite(c.hi)) {
      ok = false;
      return;
    }
    range = any ? hull(range, c) : c;
    any = true;
  };
  // The parabola on points j .. j + 2 (Lagrange form of the lookup, in terms of the u's).
  auto parabola = [&](std::int64_t j) __attribute__((always_inline)) {
    const Iv u1 = U(j), u2 = U(j + 1), u3 = U(j + 2);
    const Iv d21 = D(j + 1, j), d31 = D(j + 2, j), d32 = D(j + 2, j + 1);
    const Iv c1 = C(j), c2 = C(j + 1), c3 = C(j + 2);
    const Iv d23 = neg(d32);
    // c1 + (x - x1) / (x2 - x3) ((c2 - c1)(x - x3) / (x2 - x1) + (c3 - c1)(x2 - x) / (x3 - x1))
    Iv t1, t2, t3;
    const Iv e21 = sub(c2, c1), e31 = sub(c3, c1);
    if (!div(mul(e21, neg(u3)), d21, t1) || !div(mul(e31, u2), d31, t2) ||
        !div(neg(u1), d23, t3)) {
      ok = false;
      return;
    }
    const Iv c = add(c1, mul(t3, add(t1, t2)));
    const double S = mag(c1) + mag(u1) / mig(d23) *
                                   (mag(e21) * mag(u3) / mig(d21) + mag(e31) * mag(u2) / mig(d31));
    take(c, S);
  };
  auto line = [&]() __attribute__((always_inline)) {  // c1 + (c2 - c1)(x - x1) / (x2 - x1)
    const Iv u1 = U(1), d21 = D(2, 1);
    const Iv c1 = C(1), e21 = sub(C(2), c1);
    Iv t1;
    if (!div(mul(e21, neg(u1)), d21, t1)) {
      ok = false;
      return;
    }
    take(add(c1, t1), mag(c1) + mag(e21) * mag(u1) / mig(d21));
  };
  bool p1 = false, pn = false;
  for (std::int64_t q = qmin; q <= qmax && ok; ++q) {
    if (q == 1) line();
    if (q <= 2) {
      p1 = true;
    } else if (q == n + 1) {
      pn = true;
    } else {
      if (q == n) pn = true;  // x f(m) = X_n takes the parabola on n - 1 .. n + 1
      // (x - X_{q-2}) - (X_{q+1} - x) = -(u_{q-2} + u_{q+1}) > 0: the upper stencil q - 1.
      const Iv w = neg(add(U(q - 2), U(q + 1)));
      const double wm = 4.0 * mg;
      if (!(w.hi <= -wm)) parabola(q - 1);
      if (!(w.lo > wm) && ok) parabola(q - 2);
    }
  }
  if (ok && p1) parabola(1);
  if (ok && pn && n >= 2) parabola(n - 1);
  if (!ok || !any) return false;
  if (t.deficit && !deficit_range(t, i, m, f, s, Iv{end_lo(), end_hi()}, cache, table, range)) return false;
  level = range;
  return true;
}

// The critical value's bounds over the stretch from the columns (cols); false: no bound.
bool critical_range(const TableSet& tables, const BoundCache& cols, double cl,
                    std::int64_t ifmin, double a, double b, Iv& cv) {
  const tables::CMaxFamily& c = tables.cmax();
  const bool low = c.usetable3 && b <= tables::grids::kLowMeanTop;
  const bool medium = !low && c.usetable2 && a > tables::grids::kLowMeanTop &&
                      b <= tables::grids::kMediumMeanTop && c.nmus >= 1 &&
                      b <= c.mus[c.nmus - 1];
  if (!low && !medium) return false;
  tables::CMaxinfError error;
  const double va = tables::cmaxinf(tables, cl, ifmin, a, error);
  if (error != tables::CMaxinfError::none) return false;
  const double vb = tables::cmaxinf(tables, cl, ifmin, b, error);
  if (error != tables::CMaxinfError::none) return false;
  double lo = std::min(va, vb), hi = std::max(va, vb);
  // The columns between (and one either side): the line's kinks.
  const double* col = low ? cols.low : cols.medium;
  const std::size_t ncol = low ? cols.nlow : cols.nmedium;
  std::int64_t k0 = static_cast<std::int64_t>(std::floor(
      low ? tables::grids::low_mean_bin(a) : tables::grids::medium_mean_bin(a)));
  std::int64_t k1 = static_cast<std::int64_t>(std::ceil(
      low ? tables::grids::low_mean_bin(b) : tables::grids::medium_mean_bin(b)));
  k0 = std::max<std::int64_t>(k0, 1);
  k1 = std::min(k1, static_cast<std::int64_t>(ncol));
  for (std::int64_t k = k0; k <= k1; ++k) {
    const double value = col[static_cast<std::size_t>(k - 1)];
    lo = value < lo ? value : lo;
    hi = value > hi ? value : hi;
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
  cv = {lo - 1e-12, hi + 1e-12};
  return true;
}

template <class Table>
double bin_bound(const Table& t, double bins_per_log, int table, std::int64_t m, double f, int bin,
                 int part, int side, const BoundCache& cache);

// True when the level of size m (fraction f) lies below `limit` at every mean of the bins of
// table t (0 the finer, 1 the coarse) that the stretch s touches, from bounds over all the means
// of each bin on s's side of 12, or of the quarters of the bin (in ln x) that s touches (worked
// out once per problem and kept in cache; the finer table's whole bin first, most often below
// there; a part without a bound, or with one that reaches `limit`, gives false). Each mean of s
// that the lookup serves from bin k lies in one of those quarters (the first and last widened by
// the bin's 1e-10, each by 1e-12 for the exponentials' rounding; the stretch's quarters found with
// the 1e-9 margin of its bins), so its level is below the quarter's bound.
template <class Table>
bool below_in_bins(const Table& t, double bins_per_log, int table, std::int64_t m, double f,
                   const StretchEnds& s, double limit, const BoundCache& cache) {
  constexpr int NM = Table::kMeans;
  if (m > Table::kSizes - 1 || m > 63 || !(f > 1e-290) || !(f < 0.99999 - kFracMargin))
    return false;
  const double first = std::floor(bins_per_log * s.la + 1.0 - kFracMargin);
  const double last = std::floor(bins_per_log * s.lb + 1.0 + kFracMargin);
  if (!(first >= 1.0 && last <= NM - 1 && last - first <= 4.0)) return false;
  const int side = s.b <= tables::grids::kLowMeanTop ? 0 : 1;
  // The parts of each bin the stretch touches: part j of bin k holds the positions
  // bins ln x + 1 - k in [j / kParts, (j + 1) / kParts) (the first and last widened with the bin).
  constexpr double parts = BoundCache::kParts;
  for (double k = first; k <= last; k += 1.0) {
    const double pa = std::floor((bins_per_log * s.la + 1.0 - k) * parts - kFracMargin);
    const double pb = std::floor((bins_per_log * s.lb + 1.0 - k) * parts + kFracMargin);
    const int j0 = static_cast<int>(std::clamp(pa, 0.0, parts - 1.0));
    const int j1 = static_cast<int>(std::clamp(pb, 0.0, parts - 1.0));
    // The whole bin first (most often below at small sizes), then its parts.
    if (table == 0 && bin_bound(t, bins_per_log, table, m, f, static_cast<int>(k), BoundCache::kParts, side, cache) < limit)
      continue;
    for (int j = j0; j <= j1; ++j)
      if (!(bin_bound(t, bins_per_log, table, m, f, static_cast<int>(k), j, side, cache) < limit))
        return false;
  }
  return true;
}

// The upper bound of size m's level (fraction f, below rule 8's switch) over all means of bin k
// of table t on side `side` of 12 (0: below), worked out once per problem and kept in cache; 2
// where there is none.
template <class Table>
double bin_bound(const Table& t, double bins_per_log, int table, std::int64_t m, double f, int bin,
                 int part, int side, const BoundCache& cache) {
  constexpr int NM = Table::kMeans;
  const double k = bin;
  {
    const int key = (((side * 2 + table) * 64 + bin) * 64 + static_cast<int>(m)) *
                        static_cast<int>(BoundCache::kParts + 1) + part;
    BoundCache::Bin& e = cache.bins[static_cast<std::size_t>(key) % BoundCache::kBins];
    if (e.key != key || e.epoch != cache.epoch) {
      e.key = key;
      e.epoch = cache.epoch;
      e.hi = 2.0;  // no bound
      // The part's means, widened by 1e-12 for the exponentials' rounding (parts overlap), the
      // bin's ends by the lookup's 1e-10.
      // Part kParts: the whole bin.
      constexpr double parts = BoundCache::kParts;
      const bool whole = part == static_cast<int>(BoundCache::kParts);
      const double u0 = whole ? k - 1.0 : k - 1.0 + part / parts;
      const double u1 = whole ? k : k - 1.0 + (part + 1) / parts;
      const bool first_part = whole || part == 0, last_part = whole || part + 1 == static_cast<int>(BoundCache::kParts);
      double lo = std::max(std::exp(u0 / bins_per_log) * (first_part ? 1.0 - 1e-10 : 1.0 - 1e-12), 1.0);
      double hi = std::min(std::exp(u1 / bins_per_log) * (last_part ? 1.0 + 1e-10 : 1.0 + 1e-12),
                           t.mean[NM - 1] * (1.0 - 1e-12));
      if (side == 0) {
        hi = std::min(hi, tables::grids::kLowMeanTop);
      } else {
        lo = std::max(lo, std::nextafter(tables::grids::kLowMeanTop, 100.0));
        hi = std::min(hi, tables::grids::kMediumMeanTop);
      }
      Iv c;
      if (hi > lo && level_in_bin(t, bin, m, f, stretch(lo, hi), &cache, table, c)) e.hi = c.hi;
    }
    return e.hi;
  }
}

// The first size m of the pass (sizes up to `last`, whose f(last) >= 1 unless last = n) from
// which every level of every size is below `limit` - 1e-12 at every mean of s; last + 1 if none
// is shown. A size m with a = m + 1 > b + 0.25 has each level at every mean x <= b at most
// poisson_tail_bound(a, ln x, x) (cmax_pruned.cpp: every level there is 0, cl(2) of its table,
// GAMDIS(x, a) or at most it; the deficit form is clamped to [0, GAMDIS(x, a)] too), which rises
// with x below a (its derivative a / x - 1 > 0) and falls as a rises: the bound at b serves the
// whole stretch and every larger size. Rule 2 (level 1) is ruled out by f(last) <= 1.000001 (the
// sizes before last have f < 1), rule 6 by both tables' cl(2) below the limit.
std::int64_t tail_start(const TableSet& tables, const double* f, std::int64_t last,
                        const StretchEnds& s, double limit) {
  const double goal = limit - 1e-12;
  const double m0 = std::floor(s.b + 0.25);  // the first m with m + 1 > b + 0.25
  if (!(m0 <= static_cast<double>(last)) || !(f[last] <= 1.000001)) return last + 1;
  const double floor =
      std::max(tables.conflevnew().cltabnew.cl[1], tables.conflev().cltab.cl[1]);
  if (!(floor < goal)) return last + 1;
  auto below = [&](std::int64_t m) {
    return upperlim::detail::poisson_tail_bound(static_cast<double>(m + 1), s.lb, s.b) < goal;
  };
  auto lo = static_cast<std::int64_t>(m0);
  if (s.b + 0.25 >= static_cast<double>(lo + 1)) ++lo;  // rounding of the floor
  if (lo > last || !below(last)) return last + 1;
  std::int64_t hi = last;  // below(hi); the bound falls as m rises
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return hi;
}

// The bound, with an early end once `goal` (+1: fup > 0 everywhere, -1: fup <= 0 everywhere)
// is shown or cannot be; goal 0: the whole enclosure. `miss` (optional): see certify_stretch.
bool bound(const TableSet& tables, const FupCom& com, const BoundCache& cols, double a,
           double b, int goal, FupBound& result, FupBound* miss = nullptr) {
  if (com.mub1 != 0.0 || !(a >= 1.0) || !(b > a)) return false;
  if (a <= tables::grids::kLowMeanTop && b > tables::grids::kLowMeanTop) return false;
  if (b > tables::grids::kMediumMeanTop) return false;
  Iv cv;
  if (!cols.ready || cols.cl != com.cl1 || cols.ifmin != com.if1) return false;
  if (!critical_range(tables, cols, com.cl1, com.if1, a, b, cv)) return false;
  const StretchEnds s = stretch(a, b);
  const tables::ConfLevNewFamily& fine = tables.conflevnew();
  const tables::ConfLevFamily& coarse = tables.conflev();
  const double fmin = com.fmin1[com.if1 >= 1 && com.if1 <= 7 ? com.if1 : 1];
  double cmax_lo = 0.0, cmax_hi = 0.0;
  const double* f = com.f.data();
  // The sizes that take part: f(m) > fmin, up to the first f(m) >= 1. With a goal, the size
  // that gave CMax at the latest evaluation first: it most likely decides.
  std::int64_t last = com.n1;
  for (std::int64_t m = 0; m <= com.n1; ++m)
    if (f[m] > fmin && f[m] >= 1.0) {
      last = m;
      break;
    }
  const std::int64_t lead = goal != 0 && com.mmax >= 0 && com.mmax <= last && f[com.mmax] > fmin
                                ? com.mmax
                                : -1;
  // Not excluded: the sizes from `tail` on are below cv everywhere (tail_start), not bounded.
  const std::int64_t tail = goal < 0 ? tail_start(tables, f, last, s, cv.lo) : last + 1;
  for (std::int64_t k = lead >= 0 ? -1 : 0; k <= last; ++k) {
    const std::int64_t m = k < 0 ? lead : k;
    if (k >= 0 && m == lead) continue;
    if (m >= tail) {
      if (k < 0) continue;
      break;
    }
    const double fm = f[m];
    if (!(fm > fmin)) continue;
    Iv c{0.0, 0.0};
    const bool use_fine =
        b <= tables::grids::kFineMeanTop && m <= tables::grids::kFineSizeTop && fine.usenew;
    // Not excluded needs every level below cv: a size whose bound over each bin (or quarter of
    // it) the stretch touches is below cv.lo is passed over (those bounds are kept for the problem).
    if (goal < 0 && m != lead &&
        (use_fine ? below_in_bins(fine.cltabnew, tables::grids::kFineBinsPerLog, 0, m, fm, s, cv.lo, cols)
                  : below_in_bins(coarse.cltab, tables::grids::kCoarseBinsPerLog, 1, m, fm, s, cv.lo, cols)))
      continue;
    const bool ok = use_fine ? level_range(fine.cltabnew, tables::grids::kFineBinsPerLog, m, fm, s, &cols, 0, c)
                             : level_range(coarse.cltab, tables::grids::kCoarseBinsPerLog, m, fm, s, &cols, 1, c);
    // Where these bounds do not decide, a level that is GAMDIS(x, m + 1) throughout is held
    // against the critical values' line itself (both rise together near a crossing).
    double margin = 0.0;
    auto end_value_shows = [&]() {
      // Not where GAMDIS itself at an end (the level's bounds less their kEndError) lies on the
      // other side of every critical value of the stretch: fup there has the other sign.
      if (ok && goal < 0 && c.hi < 1.0 && c.hi - kEndError > cv.hi + 1e-9) return false;
      if (ok && goal > 0 && c.lo > 0.0 && c.lo + kEndError < cv.lo - 1e-9) return false;
      return (use_fine ? level_is_end_value(fine.cltabnew, tables::grids::kFineBinsPerLog, m, fm, s)
                       : level_is_end_value(coarse.cltab, tables::grids::kCoarseBinsPerLog, m, fm, s)) &&
             end_value_decides(tables, com.cl1, com.if1, a, b, m, goal, margin);
    };
    if (goal < 0 && (!ok || !(std::max(cmax_hi, c.hi) - cv.lo <= -1e-12))) {
      if (end_value_shows()) continue;  // at or below the critical value everywhere
      if (ok && miss != nullptr) *miss = {std::max(cmax_hi, c.hi) - cv.lo, (c.hi - c.lo) + (cv.hi - cv.lo)};
      return false;                     // some level may reach cv
    }
    if (!ok) {
      if (goal > 0 && end_value_shows()) {
        result = {margin, 1.0};
        return true;
      }
      return false;
    }
    cmax_lo = std::max(cmax_lo, c.lo);
    cmax_hi = std::max(cmax_hi, c.hi);
    if (goal > 0 && cmax_lo - cv.hi > 1e-12) {                     // one level exceeds cv
      result = {cmax_lo - cv.hi - 1e-12, 1.0};
      return true;
    }
    if (goal > 0 && end_value_shows()) {
      result = {margin, 1.0};
      return true;
    }
    // Excluded is shown by one size: where the one that gave CMax last does not show it, the
    // others hardly do (and each costs as much), so the bound gives up.
    if (goal > 0 && m == lead) {
      if (miss != nullptr) *miss = {cv.hi - c.lo, (c.hi - c.lo) + (cv.hi - cv.lo)};
      return false;
    }
  }
  if (goal > 0) return false;
  result = {cmax_lo - cv.hi - 1e-12, cmax_hi - cv.lo + 1e-12};
  return std::isfinite(result.lo) && std::isfinite(result.hi);
}

}  // namespace

void prepare_bounds(const TableSet& tables, double cl, std::int64_t ifmin, BoundCache& cols) {
  cols.ready = false;
  for (BoundCache::Bin& e : cols.bins) e = {-1, 0, 2.0};
  for (BoundCache::Ratios& e : cols.ratios) e.key = -1;
  cols.epoch = 1;
  cols.cl = cl;
  cols.ifmin = ifmin;
  cols.nlow = 0;
  cols.nmedium = 0;
  const tables::CMaxFamily& c = tables.cmax();
  if (ifmin < 1 || ifmin > c.nfmin) return;
  // The column values at the level cl as the bilinear forms weigh them (row bin and weight as
  // CMaxinf works them out), then max(cl, .).
  auto row = [](double v, std::int64_t rows, std::int64_t& icl) {
    if (!(v > -1.0 && v < static_cast<double>(rows))) return false;
    icl = static_cast<std::int64_t>(v);
    if (icl == 0) icl = 1;
    return true;
  };
  std::int64_t icl = 0;
  if (c.usetable3 && row(tables::grids::low_level_bin(cl), CMaxFamilyRows::kLow, icl)) {
    const double xcl = (cl - c.cl3s[icl - 1]) / (c.cl3s[icl] - c.cl3s[icl - 1]);
    for (std::int64_t k = 1; k <= c.nmus3 && cols.nlow < BoundCache::kLowColumns; ++k) {
      const double* col = c.table3[k - 1];
      cols.low[cols.nlow++] = std::max(cl, (1.0 - xcl) * col[icl - 1] + xcl * col[icl]);
    }
  }
  if (c.usetable2 && row(tables::grids::cmax_level_bin(cl), c.ncls, icl)) {
    const double xcl = (cl - c.cls[icl - 1]) / (c.cls[icl] - c.cls[icl - 1]);
    const auto j = static_cast<std::size_t>(ifmin - 1);
    for (std::int64_t k = 1; k <= c.nmus2 && cols.nmedium < BoundCache::kMediumColumns; ++k) {
      const double* col = c.table2[k - 1][j];
      cols.medium[cols.nmedium++] = std::max(cl, (1.0 - xcl) * col[icl - 1] + xcl * col[icl]);
    }
  }
  cols.ready = true;
}

bool dominant_size(const TableSet& tables, const FupCom& com, const BoundCache& cols, double a,
                   double b, std::int64_t& size) {
  if (com.mub1 != 0.0 || !(a >= 1.0) || !(b > a)) return false;
  if (a <= tables::grids::kLowMeanTop && b > tables::grids::kLowMeanTop) return false;
  if (b > tables::grids::kMediumMeanTop) return false;
  if (!cols.ready || cols.cl != com.cl1 || cols.ifmin != com.if1) return false;
  const StretchEnds s = stretch(a, b);
  const tables::ConfLevNewFamily& fine = tables.conflevnew();
  const tables::ConfLevFamily& coarse = tables.conflev();
  const double fmin = com.fmin1[com.if1 >= 1 && com.if1 <= 7 ? com.if1 : 1];
  const double* f = com.f.data();
  std::int64_t best = -1;
  double best_lo = 0.0, best_hi = 0.0;
  double others_hi = -std::numeric_limits<double>::infinity();
  for (std::int64_t m = 0; m <= com.n1; ++m) {
    const double fm = f[m];
    if (!(fm > fmin)) continue;
    Iv c{0.0, 0.0};
    const bool use_fine =
        b <= tables::grids::kFineMeanTop && m <= tables::grids::kFineSizeTop && fine.usenew;
    const bool ok = use_fine ? level_range(fine.cltabnew, tables::grids::kFineBinsPerLog, m, fm, s, &cols, 0, c)
                             : level_range(coarse.cltab, tables::grids::kCoarseBinsPerLog, m, fm, s, &cols, 1, c);
    if (!ok) return false;
    if (best < 0 || c.lo > best_lo) {
      if (best >= 0) others_hi = std::max(others_hi, best_hi);
      best = m;
      best_lo = c.lo;
      best_hi = c.hi;
    } else {
      others_hi = std::max(others_hi, c.hi);
    }
    if (fm >= 1.0) break;  // the pass's last size
  }
  if (best < 0 || !(best_lo > 0.0) || !(best_lo > others_hi)) return false;
  size = best;
  return true;
}

BoundCache& problem_bounds(const TableSet& tables, FupCom& com) {
  FupCache::Bounds& kept = com.cache.bounds;
  if (!kept.cols) kept.cols = std::make_unique<BoundCache>();
  BoundCache& cols = *kept.cols;
  const std::uint64_t cl = std::bit_cast<std::uint64_t>(com.cl1);
  if (kept.set != &tables || kept.reloads != tables.reloads() || kept.cl != cl ||
      kept.ifmin != com.if1 || std::bit_cast<std::uint64_t>(cols.cl) != cl ||
      cols.ifmin != com.if1) {
    prepare_bounds(tables, com.cl1, com.if1, cols);
    kept.set = &tables;
    kept.reloads = tables.reloads();
    kept.cl = cl;
    kept.ifmin = com.if1;
  } else {
    // A new problem: the per-list entries of the last one no longer hold (cleared only when
    // the epoch wraps around).
    if (++cols.epoch == 0) {
      for (BoundCache::Bin& e : cols.bins) e = {-1, 0, 2.0};
      for (BoundCache::Ratios& e : cols.ratios) e.key = -1;
      cols.epoch = 1;
    }
  }
  return cols;
}

bool fup_bound(const TableSet& tables, const FupCom& com, double a, double b, FupBound& out) {
  BoundCache cols;
  prepare_bounds(tables, com.cl1, com.if1, cols);
  return bound(tables, com, cols, a, b, 0, out);
}

double kept_level_bound(const TableSet& tables, const BoundCache& cache, std::int64_t m, double f,
                        double x, bool whole) {
  const tables::ConfLevNewFamily& fine = tables.conflevnew();
  const bool use_fine = x <= tables::grids::kFineMeanTop && m <= tables::grids::kFineSizeTop && fine.usenew;
  const double per = use_fine ? tables::grids::kFineBinsPerLog : tables::grids::kCoarseBinsPerLog;
  const double v = per * std::log(x) + 1.0;
  const double k = std::floor(v);
  const int part = whole ? static_cast<int>(BoundCache::kParts)
                         : static_cast<int>(std::clamp(std::floor((v - k) * BoundCache::kParts), 0.0,
                                                       BoundCache::kParts - 1.0));
  const int side = x <= tables::grids::kLowMeanTop ? 0 : 1;
  if (m > 63 || !(k >= 1.0) || !(f > 1e-290) || !(f < 0.99999 - kFracMargin)) return 2.0;
  return use_fine ? (k <= decltype(fine.cltabnew)::kMeans - 1
                         ? bin_bound(fine.cltabnew, per, 0, m, f, static_cast<int>(k), part, side, cache)
                         : 2.0)
                  : (m <= decltype(tables.conflev().cltab)::kSizes - 1 && k <= decltype(tables.conflev().cltab)::kMeans - 1
                         ? bin_bound(tables.conflev().cltab, per, 1, m, f, static_cast<int>(k), part, side, cache)
                         : 2.0);
}

bool certify_stretch(const TableSet& tables, const FupCom& com, const BoundCache& cols,
                     double a, double b, bool excluded, FupBound* miss) {
  FupBound r;
  if (miss != nullptr) *miss = {0.0, 0.0};
  if (!bound(tables, com, cols, a, b, excluded ? 1 : -1, r, miss)) return false;
  return excluded ? r.lo > 0.0 : r.hi <= 0.0;
}

double bound_stretch_end(double a) {
  if (!(a >= 1.0) || a >= tables::grids::kMediumMeanTop) return a;
  return a < tables::grids::kLowMeanTop ? tables::grids::kLowMeanTop : tables::grids::kMediumMeanTop;
}

}  // namespace upperlim::detail
