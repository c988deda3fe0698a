// Interval confidence level from a table of level lists, shared by ConfLev ("CLtable.txt") and
// ConfLevNew ("CLtableNew.txt"), which differ only in their dimensions and mean grid.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "special/special.h"
#include "tables/table_util.h"

namespace tables::detail {

// A table of level lists: for each tabulated mean(i) and interval size m, the expected interval
// contents x at which C_m(x, mean(i)) takes the levels cl(1..nxcl(m, i)).
//   NL   levels (22 or 44), NM means (41 or 51), NS interval sizes m = 0 .. NS-1 (51 or 6).
// Storage puts each list contiguously (xcl[i][m][j], 0-based), so a lookup reads two short runs.
// `rising` is derived when the table has been read (mark_rising_lists), not read from the file.
// The parts of the deficit form (deficit_nodes) that one list, at mean(i) and size m, fixes:
// P = P(N > m) = GAMDIS(mean(i), m + 1) as poisson_level gives it, p1 = Poisson(m + 1; mean(i)),
// n = the count of the list's levels below P (at most NL); for node_level (n >= 2):
// tail_r = the tail parabola's r of list_level on this list, rises = 1 where the list's first n
// contents do not fall (0 otherwise, a NaN among them included).
struct NodeParts {
  double P, p1, tail_r;
  std::int64_t n, rises;
};

// A new serial for a loaded table (LevelTable::serial): 1, 2, ... for the process.
inline std::uint64_t next_table_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <int NL, int NM, int NS>
struct LevelTable {
  static constexpr int kLevels = NL;
  static constexpr int kMeans = NM;
  static constexpr int kSizes = NS;
  double cl[NL];
  double mean[NM];
  double meanlog[NM];
  std::int64_t nxcl[NM][NS];
  double xcl[NM][NS][NL];
  // rising[i][m]: the lists of means i and i + 1 (0-based) at size m, over their common length,
  // both rise by clearly more than rounding from level to level, so that every list interpolated
  // between them rises too and the lookup may bisect it. False (the linear scan) until marked.
  bool rising[NM][NS];
  // Every level cl(j) lies in [0, 1] (mark_rising_lists): with a rising list the rule's value is
  // then finite (see deficit_blend). False until marked.
  bool unit_levels;
  // lgam[m] = ALOGAM(m + 2), the ln Gamma(a + 1) of GAMDIS(mu, m + 1), once derived (lgam_ready).
  bool lgam_ready;
  double lgam[NS];
  // top_low[i][m] (once lgam_ready): a lower bound of GAMDIS(mu, m + 1) for mean(i) <= mu (see
  // mark_rising_lists), so that the clamp of rule 11 needs the level at x = mu only above it.
  double top_low[NM][NS];
  // Levels near the whole range from the deficit (deficit_level); false: the rule as specified.
  bool deficit;
  // node[i][m] = node_parts(*this, i, m), once derived (mark_deficit_nodes; nodes_ready), so that
  // deficit_nodes reads them instead of working them out (two GAMDIS and exp per lookup).
  bool nodes_ready;
  NodeParts node[NM][NS];
  // Names this table's contents for a DeficitMemo (next_table_serial, set with nodes_ready);
  // 0 (no memo) until then.
  std::uint64_t serial;
};

// The end point's margin: for every bin [mean(i), mean(i + 1)] of both level grids (means
// e^(k/20) up to 12 for sizes 0 .. 5, e^(k/10) up to 54.5 for sizes 0 .. 50), widened by 2e-3
// of its width for the files' rounded means, GAMDIS(x, m + 1) lies within `below` under and
// `above` over P(m + 1, x), with below + above < kEndMargin. P rises with x, so for x, y in one
// bin with x <= y
//   GAMDIS(y) >= P(y) - below >= P(x) - below >= GAMDIS(x) - (above + below) > GAMDIS(x) - kEndMargin.
// The errors are special::gamdis_error_bound's proven bounds on 1,024 equal pieces of each bin
// (largest: 2.87e-5 under and over, 5.73e-5 in all, m = 50 near x = 50.75, where GAMDIS's test
// x + 1/4 < m + 1 may take either branch). Where no bound is proven (m = 0 with x <= 1.5:
// GAMDIS's Taylor series of Q = e^-x) the argument is direct: with a = 1 the series is
// S = 2 (e^-x - 1 + x) / x^2 = sum_k term_k, alternating, |term_k / term_(k-1)| = x / (k + 1)
// <= 1/2, so the stop at |term_k| <= 5e-7 S_k leaves |S - S_k| <= 2.5e-7 S_k <= 2.5e-7, and
// P = x - x^2 S / 2 errs by at most 1.125 times that plus a few dozen roundings: below 3e-7 on
// either side. level_interp_test walks every bin and fails where the margin no longer holds.
inline constexpr double kEndMargin = 6e-5;

// Marks the pairs of level lists that rise steadily (LevelTable::rising), and derives lgam.
// With weights t and 1 - t in [0, 1], the interpolated list's steps are at least the smaller
// step of the two lists; a step above 1e-9 (1 + the largest magnitude) is far beyond the few
// units in the last place of rounding in the interpolation, so the computed list rises too.
// Lists with equal, falling or barely rising neighbours, or non-finite values, keep the linear
// scan.
template <class Table>
void mark_rising_lists(Table& t) {
  constexpr int NL = Table::kLevels;
  for (int i = 0; i < Table::kMeans; ++i) {
    for (int m = 0; m < Table::kSizes; ++m) {
      bool ok = i + 1 < Table::kMeans;
      std::int64_t n = 0;
      if (ok) {
        n = t.nxcl[i][m] < t.nxcl[i + 1][m] ? t.nxcl[i][m] : t.nxcl[i + 1][m];
        if (n > NL) n = NL;
        ok = n >= 2;
      }
      double scale = 0.0;
      for (std::int64_t j = 0; ok && j < n; ++j) {
        const double a = t.xcl[i][m][j], b = t.xcl[i + 1][m][j];
        ok = std::isfinite(a) && std::isfinite(b);
        scale = std::fmax(scale, std::fmax(std::fabs(a), std::fabs(b)));
      }
      const double step = 1e-9 * (1.0 + scale);
      for (std::int64_t j = 0; ok && j + 1 < n; ++j) {
        ok = t.xcl[i][m][j + 1] - t.xcl[i][m][j] > step &&
             t.xcl[i + 1][m][j + 1] - t.xcl[i + 1][m][j] > step;
      }
      t.rising[i][m] = ok;
    }
  }
  t.unit_levels = true;
  for (int j = 0; j < NL; ++j) t.unit_levels = t.unit_levels && t.cl[j] >= 0.0 && t.cl[j] <= 1.0;
  for (int m = 0; m < Table::kSizes; ++m) t.lgam[m] = ALOGAM(static_cast<double>(m + 2));
  // P(m + 1, mu) rises with mu, and GAMDIS errs against it by less than kEndMargin in all over
  // each bin (see kEndMargin), so GAMDIS(mu, m + 1) >= GAMDIS(mean(i), m + 1) - kEndMargin for
  // mu >= mean(i) in the bin above mean(i). Means outside (1, 1e4) get no bound (-1).
  for (int i = 0; i < Table::kMeans; ++i) {
    const double mean = t.mean[i];
    for (int m = 0; m < Table::kSizes; ++m) {
      t.top_low[i][m] = mean >= 1.0 && mean < 1e4
                            ? GAMDIS(mean, static_cast<double>(m + 1)) - kEndMargin
                            : -1.0;
    }
  }
  t.lgam_ready = true;
}

// The level at x = mu (rule 7) as rule 11's clamp and the end point use it: known (KnownTop), or
// worked out on first use above a lower bound of it (LazyTop). A level c at or below low() needs
// no clamp at the top, so the value is asked for only above it.
struct KnownTop {
  double v;
  double low() const { return v; }
  double operator()() const { return v; }
};
template <class F>
struct LazyTop {
  double lo;
  F f;
  double low() const { return lo; }
  double operator()() const { return f(); }
};

// Rule 11's clamp of c to [0, top].
template <class Top>
[[gnu::always_inline]] inline double clamp_level(double c, const Top& top) {
  if (c < 0.0) c = 0.0;
  if (c > top.low()) {
    const double u = top();
    if (c > u) c = u;
  }
  return c;
}

// ---- Levels near the whole range from the deficit (TableOptions::deficit_levels) ----
//
// Near the top of a list, where C_m(x, mu) nears its end value P(N > m), the rule as specified
// loses accuracy: each listed x moves along a straight line in ln(mean) between the two
// bracketing lists, but at a fixed level near P(N > m) that path curves sharply (the level is
// reached only from some mean on); only the levels of the shorter list are kept; and between the
// last of them and the end point the parabola spans the steep fall of C_m just below x = mu.
// C_m of intervals holding nearly all events came out high by 1e-3 to 3e-3 in the middle of a
// bin (m = 18 at mu = 28.92, x/mu = 0.98: 0.97026 against 0.96898 simulated; m = 38 at mu = 52,
// x/mu = 0.97: +3.3e-3), exact at the tabulated means.
//
// The deficit D = P(N > m) - C_m = sum over n > m of Poisson(n; mu) P(F_m >= x/mu | n) divided by
// Poisson(m + 1; mu) is a power series in mu with positive coefficients, slowly varying at a
// fixed fraction f = x/mu; so, with the two bracketing means mean(a) < mu < mean(b):
//   R_k = (P_k - C_k(f mean(k))) / Poisson(m + 1; mean(k)), k = a, b, each C_k from its own list
//         at its own mean (node_level);
//   D = Poisson(m + 1; mu) exp((1 - w) ln R_a + w ln R_b), w the ln(mean) weight of rule 9
//       (straight line in R where either R_k is 0);
//   C = lambda (P(N > m) - D) + (1 - lambda) c_rule,  lambda = clamp((0.3 - D) / 0.2, 0, 1),
// c_rule the value of the rule as specified, which is accurate away from the top (D >= 0.3, in
// the middle of the list), where the deficit form is not (D and P(N > m) both near 1). Clamped to
// [0, P(N > m)], icode 0. At a tabulated mean the form gives that list's own level. Measured
// against simulated C_m (means 10 to 54, m up to 45, C_m >= 0.8): within 6e-4, against 3.3e-3 for
// the rule as specified. Lists with fewer than two levels below P(N > m) at either mean, or a
// non-finite result: the rule's value.
//
// Cost. deficit_level works every piece out; the lookups (level_tail, level_from_prep) compute
// only what the value needs, with the same bits (deficit_blend): c_rule found as the rule's own
// lookup finds it (on demand and bisecting where the lists rise, from the size's hint) and only
// where lambda < 1 or it may be non-finite; R_a and R_b from the caller's DeficitMemo where they
// were worked out before at the same fraction (a limit search meets a size's fraction at many
// means of a bin); P(N > m) and Poisson(m + 1; mu) only where used. Each list's own parts
// (NodeParts: P, p1, its level count, the tail parabola's r, whether it rises) are derived at
// load, so that node_level bisects and needs one pow at most.

// The level at x on a list X(1 .. n) (n >= 2) with levels C(1 .. n), at mean mu with end point
// (mu, clxmu), clxmu = P(N > m); p1 = Poisson(m + 1; mu), m1 = m + 1.
//   Up to the last listed point: the rule's line below X(1), else its parabola on the stencil
//   nearest to x among the listed points (the end point only when n = 2).
//   Above it, the fall of C_m just below x = mu: with g = mu - x, C_m = clxmu - D(g), where the
//   lists of m + 1 events give exactly A(g) = p1 (1 - (1 - 2 g / mu)^(m + 1)) (their largest
//   interval of m events leaves out one of the two end gaps, the smaller of which is below g / mu
//   with that probability), and the lists of more events add a term that starts as g^2; so
//   C = clxmu - A(g) - r g^2, r set by the last listed point.
//   Clamped to [0, clxmu].
template <class XAt, class CAt>
inline double list_level(std::int64_t n, double x, double mu, double clxmu, double p1, double m1,
                         XAt X, CAt C) {
  double c;
  const double xn = X(n);
  if (x > xn) {
    const auto a = [&](double g) {
      const double h = 2.0 * g / mu;
      return h < 1.0 ? p1 * (1.0 - std::pow(1.0 - h, m1)) : p1;
    };
    const double gn = mu - xn, g = mu - x;
    const double r = (clxmu - C(n) - a(gn)) / (gn * gn);
    c = clxmu - a(g) - r * g * g;
  } else if (x < X(1)) {
    c = C(1) + (C(2) - C(1)) * (x - X(1)) / (X(2) - X(1));
  } else {
    std::int64_t l = 2;
    while (l < n && !(x <= X(l))) ++l;
    std::int64_t j = l - 1;
    if (j + 2 > n || (j > 1 && (x - X(j - 1)) <= (X(j + 2) - x))) j = l - 2;
    if (j < 1) j = 1;
    const double x1 = X(j), c1 = C(j), x2 = X(j + 1), c2 = C(j + 1), x3 = X(j + 2), c3 = C(j + 2);
    c = c1 + (x - x1) / (x2 - x3) * ((c2 - c1) * (x - x3) / (x2 - x1) + (c3 - c1) * (x2 - x) / (x3 - x1));
  }
  if (c < 0.0) c = 0.0;
  if (c > clxmu) c = clxmu;
  return c;
}

// The two bracketing lists of one (m, mu) as the deficit form reads them.
struct DeficitNodes {
  bool ok;                 // both lists hold at least two levels below their P(N > m)
  const double* x[2];      // the lists (0-based), at mean(a) and mean(b)
  std::int64_t n[2];
  double mean[2], P[2], p1[2];
  double w;                // (ln mu - ln mean(a)) / (ln mean(b) - ln mean(a))
  double p1mu, m1;         // Poisson(m + 1; mu), m + 1
  std::uint64_t serial;    // the table's serial (LevelTable::serial; 0 until nodes_ready)
  NodeParts q[2];          // the lists' parts (P, p1 and n above are theirs)
};

// The parts of list ik (0-based) at size m (0 <= m < NS) that the deficit form needs (NodeParts):
// P = poisson_level(t, m, mean(ik), ln mean(ik)), which is GAMDIS there (through lgam once
// lgam_ready), p1 = exp((m + 1) ln mean(ik) - mean(ik) - lgam[m]), n from the levels cl.
template <class Table>
NodeParts node_parts(const Table& t, std::int64_t ik, std::int64_t m) {
  NodeParts q;
  const double mk = t.mean[ik];
  const double m1 = static_cast<double>(m + 1);
  q.P = poisson_level(t, m, mk, t.meanlog[ik]);
  q.p1 = std::exp(m1 * t.meanlog[ik] - mk - t.lgam[m]);
  std::int64_t n = t.nxcl[ik][m] < Table::kLevels ? t.nxcl[ik][m] : Table::kLevels;
  while (n > 0 && !(t.cl[n - 1] < q.P)) --n;
  q.n = n;
  // list_level's r = (clxmu - C(n) - a(gn)) / gn^2 at mu = mean(ik), clxmu = P, by its operations.
  const double* xs = t.xcl[ik][m];
  q.tail_r = 0.0;
  q.rises = 0;
  if (n >= 2) {
    const double gn = mk - xs[n - 1];
    const double h = 2.0 * gn / mk;
    const double a = h < 1.0 ? q.p1 * (1.0 - std::pow(1.0 - h, m1)) : q.p1;
    q.tail_r = (q.P - t.cl[n - 1] - a) / (gn * gn);
    q.rises = 1;
    for (std::int64_t j = 0; j + 1 < n; ++j)
      if (!(xs[j] <= xs[j + 1])) q.rises = 0;
  }
  return q;
}

// list_level on a node's list (deficit_nodes' list k: contents xs, parts q at mean mk, m1 = m + 1)
// at x, the same value bit for bit, with what the node fixes read from q: the tail's r (the same
// operations at load), and the search of l bisecting where the list does not fall (q.rises), which
// ends where the linear scan ends (for a NaN x too: both at n). Needs q.n >= 2.
inline double node_level(const double* xs, const NodeParts& q, double mk, double m1,
                         const double* cl, double x) {
  const std::int64_t n = q.n;
  const double clxmu = q.P, p1 = q.p1, mu = mk;
  const auto X = [&](std::int64_t j) { return j <= n ? xs[j - 1] : mk; };
  const auto C = [&](std::int64_t j) { return j <= n ? cl[j - 1] : clxmu; };
  double c;
  const double xn = X(n);
  if (x > xn) {
    const auto a = [&](double g) {
      const double h = 2.0 * g / mu;
      return h < 1.0 ? p1 * (1.0 - std::pow(1.0 - h, m1)) : p1;
    };
    const double g = mu - x;
    c = clxmu - a(g) - q.tail_r * g * g;
  } else if (x < X(1)) {
    c = C(1) + (C(2) - C(1)) * (x - X(1)) / (X(2) - X(1));
  } else {
    std::int64_t l = 2;
    if (q.rises != 0) {
      std::int64_t hi = n;
      while (l < hi) {
        const std::int64_t mid = (l + hi) / 2;
        if (x <= X(mid)) {
          hi = mid;
        } else {
          l = mid + 1;
        }
      }
    } else {
      while (l < n && !(x <= X(l))) ++l;
    }
    std::int64_t j = l - 1;
    if (j + 2 > n || (j > 1 && (x - X(j - 1)) <= (X(j + 2) - x))) j = l - 2;
    if (j < 1) j = 1;
    const double x1 = X(j), c1 = C(j), x2 = X(j + 1), c2 = C(j + 1), x3 = X(j + 2), c3 = C(j + 2);
    c = c1 + (x - x1) / (x2 - x3) * ((c2 - c1) * (x - x3) / (x2 - x1) + (c3 - c1) * (x2 - x) / (x3 - x1));
  }
  if (c < 0.0) c = 0.0;
  if (c > clxmu) c = clxmu;
  return c;
}

// Derives LevelTable::node for every list, after mark_rising_lists (P depends on lgam_ready, so
// the parts are those the lookups would work out) and before the table is shared; the table must
// not change afterwards. Sets nodes_ready and a new serial.
template <class Table>
void mark_deficit_nodes(Table& t) {
  for (int i = 0; i < Table::kMeans; ++i)
    for (int m = 0; m < Table::kSizes; ++m) t.node[i][m] = node_parts(t, i, m);
  t.nodes_ready = true;
  t.serial = next_table_serial();
}

// The nodes of bin i (1-based: lists i - 1 and i, 0-based) for size m at mu (ln mu = mulog).
// The lists' own parts from LevelTable::node once nodes_ready, else worked out (node_parts):
// the same values either way.
// deficit_lists gives the parts that do not depend on mu (w and p1mu left unset).
template <class Table>
DeficitNodes deficit_lists(const Table& t, std::int64_t i, std::int64_t m) {
  DeficitNodes d;
  d.ok = true;
  d.m1 = static_cast<double>(m + 1);
  d.serial = t.nodes_ready ? t.serial : 0;
  for (int k = 0; k < 2; ++k) {
    const std::int64_t ik = i - 1 + k;
    const NodeParts q = t.nodes_ready ? t.node[ik][m] : node_parts(t, ik, m);
    d.x[k] = t.xcl[ik][m];
    d.mean[k] = t.mean[ik];
    d.P[k] = q.P;
    d.p1[k] = q.p1;
    d.n[k] = q.n;
    d.q[k] = q;
    d.ok = d.ok && q.n >= 2;
  }
  return d;
}

template <class Table>
DeficitNodes deficit_nodes(const Table& t, std::int64_t i, std::int64_t m, double mu, double mulog) {
  DeficitNodes d = deficit_lists(t, i, m);
  d.w = (mulog - t.meanlog[i - 1]) / (t.meanlog[i] - t.meanlog[i - 1]);
  d.p1mu = std::exp(d.m1 * mulog - mu - t.lgam[m]);
  return d;
}

// The deficit form at x (0 < x <= 0.99999 mu) from the nodes, the levels cl, P(N > m) at mu and
// the rule's value c_rule (see above).
inline double deficit_level(const DeficitNodes& d, const double* cl, double x, double mu,
                            double clxmu, double c_rule) {
  if (!d.ok) return c_rule;
  const double f = x / mu;
  double r[2];
  for (int k = 0; k < 2; ++k) {
    const double* xs = d.x[k];
    const std::int64_t n = d.n[k];
    const double mk = d.mean[k], Pk = d.P[k];
    const auto X = [&](std::int64_t j) { return j <= n ? xs[j - 1] : mk; };
    const auto C = [&](std::int64_t j) { return j <= n ? cl[j - 1] : Pk; };
    const double xk = f * mk;
    const double ck = xk > 0.99999 * mk ? Pk : list_level(n, xk, mk, Pk, d.p1[k], d.m1, X, C);
    r[k] = (Pk - ck) / d.p1[k];
  }
  const double rr = r[0] > 0.0 && r[1] > 0.0 ? std::exp(std::log(r[0]) + d.w * (std::log(r[1]) - std::log(r[0])))
                                             : std::fmax(0.0, r[0] + d.w * (r[1] - r[0]));
  const double def = d.p1mu * rr;
  double lambda = (0.3 - def) / 0.2;
  if (lambda > 1.0) lambda = 1.0;
  if (!(lambda > 0.0)) lambda = 0.0;
  double c = lambda * (clxmu - def) + (1.0 - lambda) * c_rule;
  if (!std::isfinite(c)) return c_rule;
  if (c < 0.0) c = 0.0;
  if (c > clxmu) c = clxmu;
  return c;
}

// The part of deficit_level that depends on the fraction f = x / mu alone, for the nodes d of one
// bin and size (d.ok): with R_a, R_b the node ratios there (deficit_level's operations, its
// list_level through node_level),
//   pos = R_a > 0 and R_b > 0;  a = ln R_a, b = ln R_b - ln R_a (pos), else a = R_a, b = R_b - R_a,
// so that deficit_level's blend is exp(a + w b) (pos), else max(0, a + w b): the same bits; and
//   low = min(R_a, R_b) min(p1_a, p1_b) (1 - 1e-9) (pos), else -infinity,
// a lower bound of the computed deficit D = Poisson(m + 1; mu) blend for any mu of the bin whose
// weight w lies in [0, 1]: the blend of two positive ratios lies between them, Poisson(m + 1; mu)
// is unimodal in mu (its least value over the bin at one of the two means), and the computed
// exponentials and products are within 1e-11 of their values for the tables' means (arguments
// below 1e3 in magnitude: a few units of 2^-52 each), far inside the 1e-9.
struct RatioParts {
  bool pos;
  double a, b, low;
};

// The parts from the two ratios r and the nodes' Poisson(m + 1) p1a, p1b.
inline RatioParts ratio_parts_of(const double r[2], double p1a, double p1b) {
  RatioParts q;
  q.pos = r[0] > 0.0 && r[1] > 0.0;
  if (q.pos) {  // low >= 0, +infinity or NaN: never -infinity
    q.a = std::log(r[0]);
    q.b = std::log(r[1]) - q.a;
    q.low = std::fmin(r[0], r[1]) * std::fmin(p1a, p1b) * (1.0 - 1e-9);
  } else {
    q.a = r[0];
    q.b = r[1] - r[0];
    q.low = -std::numeric_limits<double>::infinity();
  }
  return q;
}

// One node's ratio R_k = (P_k - C_k(f mean(k))) / p1_k on list xs with parts q at mean mk.
[[gnu::always_inline]] inline double node_ratio(const double* xs, const NodeParts& q, double mk,
                                                double m1, const double* cl, double f) {
  const double xk = f * mk;
  const double ck = xk > 0.99999 * mk ? q.P : node_level(xs, q, mk, m1, cl, xk);
  return (q.P - ck) / q.p1;
}

[[gnu::noinline]] inline RatioParts ratio_parts(const DeficitNodes& d, const double* cl, double f) {
  double r[2];
  for (int k = 0; k < 2; ++k) r[k] = node_ratio(d.x[k], d.q[k], d.mean[k], d.m1, cl, f);
  return ratio_parts_of(r, d.p1[0], d.p1[1]);
}

// A caller's memo of ratio_parts, for one thread, kept beside its LevelHints. Without a
// background a size m's fraction x f(m) / x is f(m) up to a rounding or two, the same at every
// trial mean, so a limit search meets the same (list, fraction) pairs at many means of a bin.
// Keyed by the exact bits of f, the bin's lower list (t.xcl[i - 1][m]: its address names the
// table, bin and size) and the table's serial (LevelTable::serial, new at each load, so that a
// table loaded later at the same address is another key): a hit gives the parts that
// ratio_parts works out again on a miss, by the same code, so the lookup's value is the same bits
// either way, for any problem; nothing needs to invalidate it. Direct-mapped, kSlots entries
// (24 kB, allocated zeroed at the first lookup through it, so that a thread on the rule as
// specified never pays for them; zero entries are empty: serials start at 1).
struct DeficitMemo {
  static constexpr int kSlots = 512;
  struct Entry {
    const double* list;
    std::uint64_t serial;
    std::uint64_t f;
    double a, b, low;  // RatioParts (pos is low != -infinity: see ratio_parts)
  };
  std::unique_ptr<Entry[]> slot;

  // The parts at (list, serial, f): kept, or compute() kept and returned.
  template <class Compute>
  [[gnu::always_inline]] RatioParts get(const double* list, std::uint64_t serial, double f,
                                        Compute compute) {
    if (!slot) allocate();
    const auto key = std::bit_cast<std::uint64_t>(f);
    const auto addr = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(list));
    const auto h = static_cast<std::size_t>(((key ^ (addr * 0xD6E8FEB86659FD93ull)) * 0x9E3779B97F4A7C15ull) >> 55);
    Entry& e = slot[h % kSlots];
    if (e.f == key && e.list == list && e.serial == serial) {
      return {!(e.low == -std::numeric_limits<double>::infinity()), e.a, e.b, e.low};
    }
    const RatioParts q = compute();
    e = {list, serial, key, q.a, q.b, q.low};
    return q;
  }

 private:
  [[gnu::noinline]] void allocate() { slot.reset(new Entry[kSlots]()); }
};

// deficit_level from its pieces, computing only what the value needs: rp = ratio_parts at
// x / mu, w the bin's weight (DeficitNodes::w), rule() the rule's value c_rule (setting icode 0,
// as the rule's lookup does), top() P(N > m) at mu, p1mu() Poisson(m + 1; mu). The same value as
// deficit_level(d, cl, x, mu, top(), rule()) for nodes d with d.ok, bit for bit:
//   - rp.low >= 0.3 and 0 <= w <= 1: the deficit D >= 0.3, so lambda = 0 and deficit_level's
//     c = 0 (P - D) + 1 c_rule is c_rule (within [0, P] or NaN, and so returned), unless c_rule is
//     -0 (0 (P - D) may be +0, and +0 + -0 = +0): then the whole computation;
//   - lambda = 1 and rule_finite() (the caller's proof that c_rule is finite) and x not NaN (a
//     NaN x gives D = 0): c = 1 (P - D) + 0 c_rule = P - D, c_rule unused (unless P - D is -0);
//   - otherwise deficit_level's own operations, c_rule worked out.
template <class Finite, class Rule, class Top, class P1>
[[gnu::always_inline]] inline double deficit_blend(const RatioParts& rp, double w, double x,
                                                   Finite rule_finite, Rule rule, Top top,
                                                   P1 p1mu, std::int64_t& icode) {
  if (rp.low >= 0.3 && w >= 0.0 && w <= 1.0) {
    const double c = rule();
    if (!(c == 0.0 && std::signbit(c))) return c;
  }
  const double rr = rp.pos ? std::exp(rp.a + w * rp.b) : std::fmax(0.0, rp.a + w * rp.b);
  const double def = p1mu() * rr;
  double lambda = (0.3 - def) / 0.2;
  if (lambda > 1.0) lambda = 1.0;
  if (!(lambda > 0.0)) lambda = 0.0;
  const double clxmu = top();
  double c;
  if (lambda == 1.0 && x == x && rule_finite() && std::isfinite(clxmu) &&
      !((c = clxmu - def) == 0.0 && std::signbit(c))) {
    icode = 0;
  } else {
    const double c_rule = rule();
    c = lambda * (clxmu - def) + (1.0 - lambda) * c_rule;
    if (!std::isfinite(c)) return c_rule;
  }
  if (c < 0.0) c = 0.0;
  if (c > clxmu) c = clxmu;
  return c;
}

// GAMDIS(mu, m + 1) for 0 < mu, 0 <= m < NS, with mulog = ln mu at hand: the same value.
template <class Table>
[[gnu::always_inline]] inline double poisson_level(const Table& t, std::int64_t m, double mu,
                                                   double mulog) {
  const double a = static_cast<double>(m + 1);
  return t.lgam_ready ? special::detail::gamdis_known(mu, a, mulog, t.lgam[m]) : GAMDIS(mu, a);
}

// Rule 10's middle case and rule 11, once l (the first l >= 3 with x <= X(l), or n) is known:
// the parabola on the stencil j = l - 2 or l - 1 nearest to x, clamped to [0, clxmu]. xa .. xd
// are X(l - 2) .. X(l + 1), each point worked out once.
template <class Top, class CAt>
[[gnu::always_inline]] inline double level_on_points(std::int64_t l, double x, const Top& clxmu,
                                                     double xa, double xb, double xc, double xd,
                                                     CAt C, std::int64_t& icode) {
  const bool upper = (x - xa) > (xd - x);  // j = l - 1, else j = l - 2
  const std::int64_t j = upper ? l - 1 : l - 2;
  const double x1 = upper ? xb : xa, c1 = C(j);
  const double x2 = upper ? xc : xb, c2 = C(j + 1);
  const double x3 = upper ? xd : xc, c3 = C(j + 2);
  const double c = c1 + (x - x1) / (x2 - x3) * ((c2 - c1) * (x - x3) / (x2 - x1) + (c3 - c1) * (x2 - x) / (x3 - x1));
  icode = 0;
  return clamp_level(c, clxmu);
}

template <class Top, class XAt, class CAt>
[[gnu::always_inline]] inline double level_at_stencil(std::int64_t l, double x, const Top& clxmu, XAt X,
                                                      CAt C, std::int64_t& icode) {
  return level_on_points(l, x, clxmu, X(l - 2), X(l - 1), X(l), X(l + 1), C, icode);
}

// Where the search of rule 10 ended for one size at the latest lookup (see hinted_level): for
// one thread. 0 (no hint) to start with. Beside them, the thread's memo of the deficit form's node
// ratios (DeficitMemo), which the passes through LevelsOnce and LevelsAt use.
struct LevelHints {
  std::uint8_t fine[8];
  std::uint8_t coarse[64];
  DeficitMemo ratios;
  static std::uint8_t* at(std::uint8_t* row, int rows, std::int64_t m) {
    return m >= 0 && m < rows ? row + m : nullptr;
  }
  std::uint8_t* fine_at(std::int64_t m) { return at(fine, 8, m); }
  std::uint8_t* coarse_at(std::int64_t m) { return at(coarse, 64, m); }
};

// Rule 10 from a hint l, on a list X(1 .. n) that rises strictly: when X(l - 1) < x <= X(l)
// (x < X(n) for l = n) with 3 <= l <= n, x lies above X(2) >= X(1) and below X(n), so that rules
// 10a to 10c do not apply, and l is the first l >= 3 with x <= X(l) (every earlier X is at most
// X(l - 1) < x): the search would end at l. Gives false (and nothing) otherwise, NaN x included.
template <class Top, class XAt, class CAt>
[[gnu::always_inline]] inline bool hinted_level(const std::uint8_t* hint, std::int64_t n, double x,
                                                const Top& clxmu, XAt X, CAt C, std::int64_t& icode,
                                                double& c) {
  if (hint == nullptr) return false;
  const std::int64_t l = *hint;
  if (l < 3 || l > n) return false;
  const double xb = X(l - 1);
  if (!(x > xb)) return false;
  const double xc = X(l);
  if (l < n ? !(x <= xc) : !(x < xc)) return false;
  c = level_on_points(l, x, clxmu, X(l - 2), xb, xc, X(l + 1), C, icode);
  return true;
}

// Rules 10 and 11 of level_lookup on a working list given by X(j), C(j), j = 1 .. n + 1 (point
// n + 1 the end point). `bisect`: the list X(1 .. n) does not fall, so the first l >= 3 with
// x <= X(l) is found by bisection, with the same answer as the linear scan (for a NaN x too:
// no test holds, both end at l = n). `record`, if given, receives l when the search runs.
template <class Top, class XAt, class CAt>
[[gnu::always_inline]] inline double level_from_list(std::int64_t n, double x, const Top& clxmu,
                                                     bool bisect, XAt X, CAt C,
                                                     std::int64_t& icode,
                                                     std::uint8_t* record = nullptr) {
  std::int64_t j;
  bool line = false;
  if (x < X(1)) {
    j = 1;
    line = true;
  } else if (x <= X(2)) {
    j = 1;
  } else if (x >= X(n)) {
    j = n - 1;
  } else {
    std::int64_t l = 3;
    if (bisect) {
      std::int64_t hi = n;  // the scan stops at n at the latest
      while (l < hi) {
        const std::int64_t mid = (l + hi) / 2;
        if (x <= X(mid)) {
          hi = mid;
        } else {
          l = mid + 1;
        }
      }
    } else {
      while (l < n && !(x <= X(l))) ++l;
    }
    if (record != nullptr) *record = static_cast<std::uint8_t>(l);
    return level_at_stencil(l, x, clxmu, X, C, icode);
  }

  const double x1 = X(j), c1 = C(j);
  const double x2 = X(j + 1), c2 = C(j + 1);
  double c;
  if (line) {
    c = c1 + (c2 - c1) * (x - x1) / (x2 - x1);
  } else {
    const double x3 = X(j + 2), c3 = C(j + 2);
    c = c1 + (x - x1) / (x2 - x3) * ((c2 - c1) * (x - x3) / (x2 - x1) + (c3 - c1) * (x2 - x) / (x3 - x1));
  }
  icode = 0;
  return clamp_level(c, clxmu);
}

// The part of level_lookup that depends on the mean alone (rule 5 and the weights of rule 9),
// worked out at the first lookup of a pass that needs it and kept for the pass's other sizes.
struct MeanBin {
  bool ready = false;  // the others are written together with it
  std::int64_t i;      // rule 5's bin, 1-based
  double mulog;
  double dlog;
  double w;
};

// level_lookup: C_m(x, mu) from a level-list table.
//
//   Rules, in order (the first that applies decides):
//    1. mu < 0 or m < 0                          -> -1, icode 2
//    2. x > 1.00001 mu                           -> 1, icode 0
//    3. x <= 0                                   -> 0, icode 0
//    4. mu < 1, mu >= mean(NM) or m > NS-1       -> P(m+1, mu) = GAMDIS(mu, m+1), icode 1
//    5. mean bin i = trunc(bins_per_log ln mu + 1), so mean(i) <= mu < mean(i+1) on the grid
//       mean(i) = exp((i-1)/bins_per_log); kept in 1 .. NM-1 for a file whose means are off the
//       grid, so that mean(i+1) always exists
//    6. fewer than two levels listed at mean(i) or mean(i+1) -> cl(2), icode 1
//    7. clxmu = GAMDIS(mu, m+1), the level at x = mu
//    8. x > 0.99999 mu                           -> clxmu, icode 0
//    9. each listed x interpolated linearly in ln(mean) to mu; the end point (mu, clxmu) appended
//   10. level at x from a 3-point parabola (Lagrange form) on the stencil nearest to x, or the
//       straight line through the first two points below the first listed x
//   11. clamped to [0, clxmu], icode 0
//
// Domain: any arguments (NaN gives a meaningless value but never reads outside the table).
// Cost: one log, at most one GAMDIS, a scan of at most NL levels; no allocation, no search of
// the means. Where the two lists rise steadily (LevelTable::rising) and mu lies between their
// means, only the listed x that the search and the parabola look at are interpolated, each by
// the same operations as in the whole list, and the search bisects. Reads only `t`; writes only
// icode. Thread-safe on a loaded table.
//
// level_lookup_at is the same lookup with the mean's part (rule 5, the logarithm and the weights)
// kept in `bin` for the other sizes of a pass at the same mu on the same table (a fresh bin for
// each), and, where the lists rise, the search started from the size's hint (hinted_level) and
// its end recorded there: the same values and icodes, bit for bit.
// Rules 4 to 7 of level_lookup for size m at a pass's mean (rules 1 to 3 passed): what the rest
// of the lookup needs, and the largest level it gives for a content in (0, 1.00001 mu].
struct LevelHead {
  enum Kind : std::int8_t { poisson, two_levels_missing, list };
  Kind kind;
  double value;    // poisson: P(m+1, mu) (rule 4); two_levels_missing: cl(2); list: clxmu
  std::int64_t n;  // list: nxcl2
  bool known;  // list: false when value is only a lower bound of clxmu (level_head's lazy)
  // No default member initialisers: a pass's array of heads (LevelsOnce) then costs nothing
  // until a head is written, and every head is made whole by level_head.
};

// With lazy (and a lower bound of clxmu at hand), a list's clxmu is left to level_tail, which
// works it out only where it is used. It pays: GAMDIS took 1.05 M of 3.96 M instructions per
// last-crossing limit at 20 to 30 events, 0.18 M of 2.88 M with the lazy end point (callgrind).
// The sign passes' bound (LevelsOnce::bound) needs the value itself and works it out.
template <class Table>
[[gnu::always_inline]] inline LevelHead level_head(const Table& t, double bins_per_log,
                                                   MeanBin& bin, std::int64_t m, double mu,
                                                   bool lazy = false) {
  constexpr int NL = Table::kLevels;
  constexpr int NM = Table::kMeans;
  constexpr int NS = Table::kSizes;
  if (mu < 1.0 || mu >= t.mean[NM - 1] || m > NS - 1) {
    return {LevelHead::poisson, GAMDIS(mu, static_cast<double>(m + 1)), 0, true};
  }
  if (!bin.ready) {
    bin.mulog = std::log(mu);
    // Bin numbers are 1-based as in the file; array slots are i - 1.
    bin.i = trunc_clamp(bins_per_log * bin.mulog + 1.0, 1, NM - 1);  // grids::log_mean_bin
    bin.dlog = t.meanlog[bin.i] - t.meanlog[bin.i - 1];
    bin.w = bin.mulog - t.meanlog[bin.i - 1];
    bin.ready = true;
  }
  const std::int64_t i = bin.i;
  std::int64_t nxcl2 = t.nxcl[i - 1][m] < t.nxcl[i][m] ? t.nxcl[i - 1][m] : t.nxcl[i][m];
  if (nxcl2 <= 1) return {LevelHead::two_levels_missing, t.cl[1], 0, true};
  if (nxcl2 > NL) nxcl2 = NL;  // the loader rejects longer lists; kept for safety
  if (lazy && t.lgam_ready && mu >= t.mean[i - 1]) {
    return {LevelHead::list, t.top_low[i - 1][m], nxcl2, false};
  }
  return {LevelHead::list, poisson_level(t, m, mu, bin.mulog), nxcl2, true};
}

// ratio_parts(deficit_lists(t, i, m), t.cl, f) for bin i (1-based) and size m of t at fraction
// f, read from the table's node parts (nodes_ready), out of line (a memo's miss).
template <class Table>
[[gnu::noinline]] RatioParts ratio_parts_at(const Table& t, std::int64_t i, std::int64_t m,
                                            double f) {
  const double m1 = static_cast<double>(m + 1);
  double r[2];
  for (int k = 0; k < 2; ++k) {
    const std::int64_t ik = i - 1 + k;
    r[k] = node_ratio(t.xcl[ik][m], t.node[ik][m], t.mean[ik], m1, t.cl, f);
  }
  return ratio_parts_of(r, t.node[i - 1][m].p1, t.node[i][m].p1);
}

// level_tail's rules 9 to 11 for a table with the deficit form (rule 8 passed).
template <class Table>
[[gnu::noinline]] double deficit_tail(const Table& t, const LevelHead& h, const MeanBin& bin,
                                      std::int64_t m, double x, double mu, std::int64_t& icode,
                                      std::uint8_t* hint, DeficitMemo* ratios) {
  constexpr int NL = Table::kLevels;
  double top = h.value;
  bool known = h.known;
  const auto exact = [&]() __attribute__((always_inline)) {
    if (!known) {
      top = poisson_level(t, m, mu, bin.mulog);
      known = true;
    }
    return top;
  };
  const LazyTop<decltype(exact)> clxmu{h.value, exact};
  const std::int64_t i = bin.i;
  const auto* lo = t.xcl[i - 1][m];
  const auto* hi = t.xcl[i][m];
  const std::int64_t nxcl2 = h.n;
  const double dlog = bin.dlog;
  const double w = bin.w;
  const auto C = [&](std::int64_t j) __attribute__((always_inline)) {
    return j <= nxcl2 ? t.cl[j - 1] : exact();
  };
  if (t.deficit && t.nodes_ready) {
    // The deficit form from its pieces (deficit_blend): the node ratios from the memo (or worked
    // out), the rule's value only where the blend uses it, found as the rule's own lookup finds
    // it (on demand where the lists rise, from the size's hint, bisecting; else on the whole
    // working list), P(N > m) and Poisson(m + 1; mu) only where used. deficit_level's bits.
    const bool rising = t.rising[i - 1][m] && w >= 0.0 && w <= dlog;
    const auto X = [&](std::int64_t j) __attribute__((always_inline)) {
      return j <= nxcl2 ? lo[j - 1] + w * (hi[j - 1] - lo[j - 1]) / dlog : mu;
    };
    const auto rule = [&]() __attribute__((always_inline)) {
      if (rising) {
        double c;
        if (hinted_level(hint, nxcl2, x, clxmu, X, C, icode, c)) return c;
        return level_from_list(nxcl2, x, clxmu, true, X, C, icode, hint);
      }
      double xd[Table::kLevels + 2];
      for (std::int64_t j = 1; j <= nxcl2; ++j) xd[j] = X(j);
      xd[nxcl2 + 1] = mu;
      const auto XD = [&](std::int64_t j) { return xd[j]; };
      return level_from_list(nxcl2, x, clxmu, false, XD, C, icode);
    };
    if (!(t.node[i - 1][m].n >= 2 && t.node[i][m].n >= 2)) return rule();  // deficit_level's !ok
    const double f = x / mu;
    const RatioParts rp = ratios != nullptr
                              ? ratios->get(lo, t.serial, f, [&] { return ratio_parts_at(t, i, m, f); })
                              : ratio_parts_at(t, i, m, f);
    // The rule's value is finite (no 0 / 0 in its line or parabolas) where the working list rises
    // with steps above 1e-9 (1 + its scale) (mark_rising_lists), its last point lies that far
    // below the end point mu, and the levels lie in [0, 1].
    const auto rule_finite = [&]() __attribute__((always_inline)) {
      return rising && t.unit_levels && X(nxcl2) < mu - 1e-9 * (1.0 + mu);
    };
    return deficit_blend(
        rp, bin.w / dlog, x, rule_finite, rule, exact,
        [&]() __attribute__((always_inline)) {
          return std::exp(static_cast<double>(m + 1) * bin.mulog - mu - t.lgam[m]);
        },
        icode);
  }
  {
    // Without the derived node parts: the rule's value on the whole working list, then the
    // deficit form (deficit_level), as first written.
    const KnownTop cx{exact()};
    double xd[NL + 2];
    for (std::int64_t j = 1; j <= nxcl2; ++j) xd[j] = lo[j - 1] + w * (hi[j - 1] - lo[j - 1]) / dlog;
    xd[nxcl2 + 1] = mu;
    const double c_rule = level_from_list(nxcl2, x, cx, false, [&](std::int64_t j) { return xd[j]; }, C, icode);
    return deficit_level(deficit_nodes(t, i, m, mu, bin.mulog), t.cl, x, mu, cx.v, c_rule);
  }
}

// Rules 8 to 11 (and the values of rules 4 and 6) from the head of size m at mu. With the
// deficit form, `ratios` (optional) is the thread's memo of the node ratios (DeficitMemo).
template <class Table>
[[gnu::always_inline]] inline double level_tail(const Table& t, const LevelHead& h,
                                                const MeanBin& bin, std::int64_t m, double x,
                                                double mu, std::int64_t& icode,
                                                std::uint8_t* hint,
                                                DeficitMemo* ratios = nullptr) {
  constexpr int NL = Table::kLevels;
  if (h.kind != LevelHead::list) {
    icode = 1;
    return h.value;
  }
  // clxmu, worked out on first use where the head holds only its lower bound. The lambdas here
  // are inlined by force: the compiler made calls of them (at commit 91a90bf: 3.96 M against
  // 2.88 M instructions per last-crossing limit at 20 to 30 events, callgrind).
  double top = h.value;
  bool known = h.known;
  const auto exact = [&]() __attribute__((always_inline)) {
    if (!known) {
      top = poisson_level(t, m, mu, bin.mulog);
      known = true;
    }
    return top;
  };
  if (x > 0.99999 * mu) {
    icode = 0;
    return exact();
  }
  // Out of line: inlined here, the form's code cost the rule's own lookups (the batch program's)
  // about 3 % more instructions (callgrind).
  if (t.deficit) return deficit_tail(t, h, bin, m, x, mu, icode, hint, ratios);
  const LazyTop<decltype(exact)> clxmu{h.value, exact};
  const std::int64_t i = bin.i;
  const auto* lo = t.xcl[i - 1][m];
  const auto* hi = t.xcl[i][m];
  const std::int64_t nxcl2 = h.n;
  const double dlog = bin.dlog;
  const double w = bin.w;
  const auto C = [&](std::int64_t j) __attribute__((always_inline)) {
    return j <= nxcl2 ? t.cl[j - 1] : exact();
  };
  if (t.rising[i - 1][m] && w >= 0.0 && w <= dlog) {
    // Interpolated on demand: point j of the working list, 1-based, the end point n + 1. The
    // list rises strictly (its steps exceed its rounding by far, see mark_rising_lists), so a
    // hint may serve.
    const auto X = [&](std::int64_t j) __attribute__((always_inline)) {
      return j <= nxcl2 ? lo[j - 1] + w * (hi[j - 1] - lo[j - 1]) / dlog : mu;
    };
    double c;
    if (hinted_level(hint, nxcl2, x, clxmu, X, C, icode, c)) return c;
    return level_from_list(nxcl2, x, clxmu, true, X, C, icode, hint);
  }

  // Working list, 1-based: points 1 .. nxcl2 interpolated in ln(mean), point nxcl2+1 the end.
  double xcl2[NL + 2];
  for (std::int64_t j = 1; j <= nxcl2; ++j) xcl2[j] = lo[j - 1] + w * (hi[j - 1] - lo[j - 1]) / dlog;
  xcl2[nxcl2 + 1] = mu;
  return level_from_list(nxcl2, x, clxmu, false, [&](std::int64_t j) { return xcl2[j]; }, C, icode);
}

template <class Table>
[[gnu::always_inline]] inline double level_lookup_at(const Table& t, double bins_per_log,
                                                     MeanBin& bin, std::int64_t m, double x,
                                                     double mu, std::int64_t& icode,
                                                     std::uint8_t* hint,
                                                     DeficitMemo* ratios = nullptr) {
  if (mu < 0.0 || m < 0) {
    icode = 2;
    return -1.0;
  }
  if (x > 1.00001 * mu) {
    icode = 0;
    return 1.0;
  }
  if (x <= 0.0) {
    icode = 0;
    return 0.0;
  }
  const LevelHead h = level_head(t, bins_per_log, bin, m, mu, true);
  return level_tail(t, h, bin, m, x, mu, icode, hint, ratios);
}

template <class Table>
double level_lookup(const Table& t, double bins_per_log, std::int64_t m, double x, double mu,
                    std::int64_t& icode) {
  MeanBin bin;
  return level_lookup_at(t, bins_per_log, bin, m, x, mu, icode, nullptr);
}

// The part of level_lookup that depends on m and mu alone (rules 1 and 4 to 9), prepared once
// for a pair that recurs, so that each later lookup at that pair costs only rules 2, 3, 8, 10
// and 11. Capacity for up to NL levels.
// Plain data (no initialisers), so that a large pool of them costs nothing until used.
template <int NL>
struct LevelPrep {
  enum Kind : std::int8_t { invalid, poisson, two_levels_missing, list };
  Kind kind;
  bool bisect;        // the interpolated list does not fall (checked on the computed values)
  bool strict;        // ... and rises strictly, so that a hint may serve (hinted_level)
  std::int64_t n;     // nxcl2: listed points; the end point is xcl2[n + 1]
  double value;       // poisson: GAMDIS(mu, m+1); two_levels_missing: cl(2); list: clxmu
  const double* cl;   // the table's levels
  // Where the linear scan of rule 10 may start for a content x between xcl2[2] and xcl2[n]: in
  // bucket b = trunc((x - xcl2[2]) * inv_width) of kBuckets over that range, every listed point
  // before start[b] lies below the bucket before b, hence below x, so the scan from start[b]
  // stops where the scan from 3 stops, whatever the order of the list. buckets = false: from 3.
  static constexpr int kBuckets = 32;
  bool buckets;
  bool deficit;         // the deficit form (deficit_level) on the nodes below
  bool rule_finite;     // deficit: the rule's value is finite (see level_tail's rule_finite)
  DeficitNodes nodes;
  double inv_width;
  std::uint8_t start[kBuckets];
  double xcl2[NL + 2];  // 1-based working list, end point included
};

// Prepares `p` for level_lookup(t, bins_per_log, m, ., mu): the same operations, in the same
// order, as the lookup makes for these m and mu. Table::kLevels must not exceed NL.
template <int NL, class Table>
void prepare_level(const Table& t, double bins_per_log, std::int64_t m, double mu,
                   LevelPrep<NL>& p) {
  static_assert(Table::kLevels <= NL, "the preparation holds the table's longest list");
  constexpr int NM = Table::kMeans;
  constexpr int NS = Table::kSizes;
  p.cl = t.cl;
  p.bisect = false;
  p.strict = false;
  p.deficit = false;
  if (mu < 0.0 || m < 0) {
    p.kind = LevelPrep<NL>::invalid;
    return;
  }
  if (mu < 1.0 || mu >= t.mean[NM - 1] || m > NS - 1) {
    p.kind = LevelPrep<NL>::poisson;
    p.value = GAMDIS(mu, static_cast<double>(m + 1));
    return;
  }
  const double mulog = std::log(mu);
  const std::int64_t i = trunc_clamp(bins_per_log * mulog + 1.0, 1, NM - 1);  // grids::log_mean_bin
  const auto* lo = t.xcl[i - 1][m];
  const auto* hi = t.xcl[i][m];
  std::int64_t nxcl2 = t.nxcl[i - 1][m] < t.nxcl[i][m] ? t.nxcl[i - 1][m] : t.nxcl[i][m];
  if (nxcl2 <= 1) {
    p.kind = LevelPrep<NL>::two_levels_missing;
    p.value = t.cl[1];
    return;
  }
  if (nxcl2 > Table::kLevels) nxcl2 = Table::kLevels;
  p.kind = LevelPrep<NL>::list;
  p.n = nxcl2;
  p.value = poisson_level(t, m, mu, mulog);
  const double dlog = t.meanlog[i] - t.meanlog[i - 1];
  const double w = mulog - t.meanlog[i - 1];
  for (std::int64_t j = 1; j <= nxcl2; ++j) p.xcl2[j] = lo[j - 1] + w * (hi[j - 1] - lo[j - 1]) / dlog;
  p.xcl2[nxcl2 + 1] = mu;
  if (t.deficit) {
    p.deficit = true;
    p.nodes = deficit_nodes(t, i, m, mu, mulog);
    p.rule_finite = t.rising[i - 1][m] && w >= 0.0 && w <= dlog && t.unit_levels &&
                    p.xcl2[nxcl2] < mu - 1e-9 * (1.0 + mu);
  }
  bool rising = true, strict = true;
  for (std::int64_t j = 1; j < nxcl2; ++j) {
    rising = rising && p.xcl2[j] <= p.xcl2[j + 1];
    strict = strict && p.xcl2[j] < p.xcl2[j + 1];
  }
  p.bisect = rising;
  p.strict = strict;
  // Scan starts by bucket; the bound of bucket b is one bucket width low, which covers the
  // rounding of the bucket number. start[b] is the first k >= 3 (below nxcl2) with
  // xcl2[k] >= bound(b), else nxcl2. The bounds do not fall with b (rounding keeps the order of
  // xcl2[2] + (b - 1) width, width > 0), so every point before start[b] lies below bound(b + 1)
  // too (or is NaN), and the scan for b + 1 may start at start[b]: the same starts.
  const double width = (p.xcl2[nxcl2] - p.xcl2[2]) / LevelPrep<NL>::kBuckets;
  p.buckets = nxcl2 > 3 && width > 0.0 && std::isfinite(width);
  if (p.buckets) {
    p.inv_width = 1.0 / width;
    std::int64_t k = 3;
    for (int b = 0; b < LevelPrep<NL>::kBuckets; ++b) {
      const double bound = p.xcl2[2] + (b - 1) * width;
      while (k < nxcl2 && !(p.xcl2[k] >= bound)) ++k;
      p.start[b] = static_cast<std::uint8_t>(k);
    }
  }
}

// level_from_prep's rules 9 to 11 for a preparation with the deficit form (rule 8 passed).
template <int NL>
[[gnu::noinline]] double deficit_from_prep(const LevelPrep<NL>& p, double x, double mu,
                                           std::int64_t& icode, std::uint8_t* hint,
                                           DeficitMemo* ratios) {
  const KnownTop clxmu{p.value};
  const std::int64_t n = p.n;
  const auto X = [&](std::int64_t j) { return p.xcl2[j]; };
  const auto C = [&](std::int64_t j) { return j <= n ? p.cl[j - 1] : clxmu.v; };
  {
    if (!p.strict) hint = nullptr;
    const auto rule = [&]() __attribute__((always_inline)) {
      double c;
      if (hinted_level(hint, n, x, clxmu, X, C, icode, c)) return c;
      if (p.buckets && x > p.xcl2[2] && x < p.xcl2[n] && !(x < p.xcl2[1])) {
        auto b = static_cast<std::int64_t>((x - p.xcl2[2]) * p.inv_width);
        if (b > LevelPrep<NL>::kBuckets - 1) b = LevelPrep<NL>::kBuckets - 1;
        std::int64_t l = p.start[b];
        while (l < n && !(x <= X(l))) ++l;
        if (hint != nullptr) *hint = static_cast<std::uint8_t>(l);
        return level_at_stencil(l, x, clxmu, X, C, icode);
      }
      return level_from_list(n, x, clxmu, p.bisect, X, C, icode, hint);
    };
    if (!p.nodes.ok) return rule();
    const double f = x / mu;
    const RatioParts rp =
        ratios != nullptr && p.nodes.serial != 0
            ? ratios->get(p.nodes.x[0], p.nodes.serial, f, [&] { return ratio_parts(p.nodes, p.cl, f); })
            : ratio_parts(p.nodes, p.cl, f);
    return deficit_blend(
        rp, p.nodes.w, x, [&] { return p.rule_finite; }, rule, [&] { return clxmu.v; },
        [&] { return p.nodes.p1mu; }, icode);
  }
}

// level_lookup(t, bins_per_log, m, x, mu, icode) from the preparation of the table, m and mu:
// the same value and icode, bit for bit. `hint`, if given, is the size's LevelHints entry.
// Rules 1 to 3 are written here again, not shared with level_lookup_at: a shared helper cost 2 to
// 8 % more instructions per limit (measured with callgrind; the compiler stopped inlining this
// path), so the copy stays, and the tests compare the two paths bit for bit.
// With the deficit form, `ratios` (optional) is the thread's memo of the node ratios; the rule's
// value is then found as the rule's own path finds it (hint, buckets, bisection) and only where
// the blend uses it (deficit_blend).
template <int NL>
double level_from_prep(const LevelPrep<NL>& p, double x, double mu, std::int64_t& icode,
                       std::uint8_t* hint = nullptr, DeficitMemo* ratios = nullptr) {
  if (p.kind == LevelPrep<NL>::invalid) {
    icode = 2;
    return -1.0;
  }
  if (x > 1.00001 * mu) {
    icode = 0;
    return 1.0;
  }
  if (x <= 0.0) {
    icode = 0;
    return 0.0;
  }
  if (p.kind != LevelPrep<NL>::list) {
    icode = 1;
    return p.value;
  }
  const KnownTop clxmu{p.value};
  if (x > 0.99999 * mu) {
    icode = 0;
    return clxmu.v;
  }
  const std::int64_t n = p.n;
  const auto X = [&](std::int64_t j) { return p.xcl2[j]; };
  const auto C = [&](std::int64_t j) { return j <= n ? p.cl[j - 1] : clxmu.v; };
  if (p.deficit) return deficit_from_prep(p, x, mu, icode, hint, ratios);  // as in level_tail
  if (!p.strict) hint = nullptr;
  double c;
  if (hinted_level(hint, n, x, clxmu, X, C, icode, c)) return c;
  if (p.buckets && x > p.xcl2[2] && x < p.xcl2[n] && !(x < p.xcl2[1])) {
    // Rule 10 between the second and the last listed point: the scan from the bucket's start.
    auto b = static_cast<std::int64_t>((x - p.xcl2[2]) * p.inv_width);
    if (b > LevelPrep<NL>::kBuckets - 1) b = LevelPrep<NL>::kBuckets - 1;
    std::int64_t l = p.start[b];
    while (l < n && !(x <= X(l))) ++l;
    if (hint != nullptr) *hint = static_cast<std::uint8_t>(l);
    return level_at_stencil(l, x, clxmu, X, C, icode);
  }
  return level_from_list(n, x, clxmu, p.bisect, X, C, icode, hint);
}


// Contents at which level_from_prep(p, x, mu, .) is known to lie below cv, above cv or above 0,
// for the sign passes' per-run content table (one entry per memoised mean and size). It pays
// (callgrind, the batch program on 10,000 hypotheses): 0.157 M instructions per hypothesis
// before, 0.139 M with the table in the sign pass, 0.126 M with the grid steps decided from it
// alone (scan_step).
//
//   0 <= x < below   -> level < cv
//   x > above        -> level > cv
//   x > positive     -> level > 0
// (NaN x satisfies none of them). below = 0 and above = positive = +infinity say nothing.
struct LevelThresholds {
  double below = 0.0;
  double above = std::numeric_limits<double>::infinity();
  double positive = std::numeric_limits<double>::infinity();
};

// The thresholds for 0 < cv < 1, from bounds of the lookup on pieces of the content axis:
//   (0, X(1)]            the line of rule 10 through points 1 and 2 (rule 3 gives 0 at x <= 0),
//   [X(1), X(2)]         the parabola on points 1 .. 3,
//   [X(l-1), X(l)]       l = 3 .. n: both parabolas the search may choose there (j = l-2, l-1),
//   [X(n), T1]           the parabola on points n - 1 .. n + 1, T1 = 0.99999 mu (rule 8 above),
//   (T1, T2]             clxmu, T2 = 1.00001 mu (rule 2 above: 1),
// each clamped to [0, clxmu] as rule 11 clamps. Only for a prepared list that rises strictly
// (LevelPrep::strict), so that every content below T1 lies in one of the pieces whatever the
// search's path (hint, bucket, bisection: the same l); for other kinds the one value of rule 4 or
// 6 up to T2. On a piece [a, b] a parabola P takes its extremes at a, b or its vertex, evaluated
// here by the lookup's own formula. Rounding: the formula's computed value differs from the exact
// parabola by at most a few units of 2^-53 times S = |c1| + |x - x1| / |x2 - x3| (|c2 - c1| |x - x3|
// / |x2 - x1| + |c3 - c1| |x2 - x| / |x3 - x1|) (each of its dozen operations adds one rounding
// of a partial result bounded by S); the same holds for the evaluation at a, b and the vertex here,
// and for the vertex's own rounding, where P' = 0 makes the error second order. Each bound is
// widened by 1e-12 (1 + S) with S taken from the factors' largest magnitudes on the piece: more
// than a hundred times the rounding of both, so a decision from these thresholds is the one the
// lookup's computed level gives. Pieces that touch share their end points, so a content on a
// boundary is judged by both.
template <int NL>
LevelThresholds level_thresholds(const LevelPrep<NL>& p, double mu, double cv) {
  LevelThresholds out;
  if (!(cv > 0.0 && cv < 1.0) || !(mu > 0.0) || p.kind == LevelPrep<NL>::invalid) return out;
  const double t2 = 1.00001 * mu;
  // Pieces from the left: the first piece whose upper bound reaches cv ends `below`; the last
  // piece whose lower bound does not exceed cv (or 0) gives `above` (`positive`).
  double below = -1.0;  // unset
  double above = 0.0, positive = 0.0;
  auto piece = [&](double a, double b, double lo, double hi) {
    if (below < 0.0 && !(hi < cv)) below = a;
    if (!(lo > cv)) above = b;
    if (!(lo > 0.0)) positive = b;
  };
  if (p.kind != LevelPrep<NL>::list) {
    piece(0.0, t2, p.value, p.value);
  } else {
    // The bounds follow the rule's pieces; the deficit form's values are not bounded here.
    if (!p.strict || p.deficit) return out;
    const std::int64_t n = p.n;
    const double clxmu = p.value;
    const double t1 = 0.99999 * mu;
    const auto X = [&](std::int64_t j) { return p.xcl2[j]; };
    const auto C = [&](std::int64_t j) { return j <= n ? p.cl[j - 1] : clxmu; };
    auto clamp = [&](double c) { return c < 0.0 ? 0.0 : (c > clxmu ? clxmu : c); };
    // The extremes of the parabola on points j .. j + 2 (the line on 1, 2 when line) over
    // [a, b], widened by the rounding margin, then clamped.
    auto range = [&](std::int64_t j, bool line, double a, double b, double& lo, double& hi) {
      const double x1 = X(j), x2 = X(j + 1), c1 = C(j), c2 = C(j + 1);
      double s;
      if (line) {
        const auto at = [&](double x) { return c1 + (c2 - c1) * (x - x1) / (x2 - x1); };
        lo = std::fmin(at(a), at(b));
        hi = std::fmax(at(a), at(b));
        s = std::fabs(c1) + std::fabs(c2 - c1) * std::fmax(std::fabs(a - x1), std::fabs(b - x1)) /
                                std::fabs(x2 - x1);
      } else {
        const double x3 = X(j + 2), c3 = C(j + 2);
        const auto at = [&](double x) {
          return c1 + (x - x1) / (x2 - x3) *
                          ((c2 - c1) * (x - x3) / (x2 - x1) + (c3 - c1) * (x2 - x) / (x3 - x1));
        };
        lo = std::fmin(at(a), at(b));
        hi = std::fmax(at(a), at(b));
        // Vertex: P(x) = c1 + (x - x1)(q x + r) with q = A - B, r = B x2 - A x3.
        const double A = (c2 - c1) / ((x2 - x3) * (x2 - x1));
        const double B = (c3 - c1) / ((x2 - x3) * (x3 - x1));
        const double q = A - B, r = B * x2 - A * x3;
        if (q != 0.0) {
          const double xv = (q * x1 - r) / (2.0 * q);
          if (xv > a && xv < b) {
            lo = std::fmin(lo, at(xv));
            hi = std::fmax(hi, at(xv));
          }
        }
        const auto big = [&](double k) { return std::fmax(std::fabs(a - k), std::fabs(b - k)); };
        s = std::fabs(c1) + big(x1) / std::fabs(x2 - x3) *
                                (std::fabs(c2 - c1) * big(x3) / std::fabs(x2 - x1) +
                                 std::fabs(c3 - c1) * big(x2) / std::fabs(x3 - x1));
      }
      const double margin = 1e-12 * (1.0 + s);
      lo = clamp(lo - margin);
      hi = clamp(hi + margin);
      if (!(lo <= hi) || !std::isfinite(s)) {  // NaN somewhere: no bound
        lo = 0.0;
        hi = 1.0;
      }
    };
    double lo, hi, lo2, hi2;
    auto add = [&](double a, double b, std::int64_t j, bool line) {
      if (a > t1) return;
      if (b > t1) b = t1;
      range(j, line, a, b, lo, hi);
      piece(a, b, lo, hi);
    };
    add(0.0, X(1), 1, true);
    add(X(1), X(2), 1, false);
    for (std::int64_t l = 3; l <= n; ++l) {
      const double a = X(l - 1), b = X(l);
      if (a > t1) break;
      const double bb = b > t1 ? t1 : b;
      range(l - 2, false, a, bb, lo, hi);
      range(l - 1, false, a, bb, lo2, hi2);
      piece(a, bb, std::fmin(lo, lo2), std::fmax(hi, hi2));
    }
    if (X(n) <= t1) add(X(n), t1, n - 1, false);
    piece(t1, t2, clxmu, clxmu);
  }
  // Above T2 the level is 1 > cv.
  out.below = below < 0.0 ? t2 : below;
  out.above = above;
  out.positive = positive;
  return out;
}

}  // namespace tables::detail
