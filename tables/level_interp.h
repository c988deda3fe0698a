// Interval confidence level from a table of level lists, shared by ConfLev ("CLtable.txt") and
// ConfLevNew ("CLtableNew.txt"), which differ only in their dimensions and mean grid.
#pragma once

#include <cmath>
#include <cstdint>

#include "special/special.h"
#include "tables/table_util.h"

namespace tables::detail {

// A table of level lists: for each tabulated mean(i) and interval size m, the expected interval
// contents x at which C_m(x, mean(i)) takes the levels cl(1..nxcl(m, i)).
//   NL   levels (22 or 44), NM means (41 or 51), NS interval sizes m = 0 .. NS-1 (51 or 6).
// Storage puts each list contiguously (xcl[i][m][j], 0-based), so a lookup reads two short runs.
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
// the means. Reads only `t`; writes only icode. Thread-safe on a loaded table.
template <class Table>
double level_lookup(const Table& t, double bins_per_log, std::int64_t m, double x, double mu,
                    std::int64_t& icode) {
  constexpr int NL = Table::kLevels;
  constexpr int NM = Table::kMeans;
  constexpr int NS = Table::kSizes;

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
  const double a = static_cast<double>(m + 1);
  if (mu < 1.0 || mu >= t.mean[NM - 1] || m > NS - 1) {
    icode = 1;
    return GAMDIS(mu, a);
  }

  const double mulog = std::log(mu);
  // Bin numbers are 1-based as in the file; array slots are i - 1.
  const std::int64_t i = trunc_clamp(bins_per_log * mulog + 1.0, 1, NM - 1);
  const auto* lo = t.xcl[i - 1][m];
  const auto* hi = t.xcl[i][m];
  std::int64_t nxcl2 = t.nxcl[i - 1][m] < t.nxcl[i][m] ? t.nxcl[i - 1][m] : t.nxcl[i][m];
  if (nxcl2 <= 1) {
    icode = 1;
    return t.cl[1];
  }
  if (nxcl2 > NL) nxcl2 = NL;  // the loader rejects longer lists; kept for safety

  const double clxmu = GAMDIS(mu, a);
  if (x > 0.99999 * mu) {
    icode = 0;
    return clxmu;
  }

  // Working lists, 1-based: points 1 .. nxcl2 interpolated in ln(mean), point nxcl2+1 the end.
  double xcl2[NL + 2];
  double cl2[NL + 2];
  const double dlog = t.meanlog[i] - t.meanlog[i - 1];
  const double w = mulog - t.meanlog[i - 1];
  for (std::int64_t j = 1; j <= nxcl2; ++j) {
    xcl2[j] = lo[j - 1] + w * (hi[j - 1] - lo[j - 1]) / dlog;
    cl2[j] = t.cl[j - 1];
  }
  xcl2[nxcl2 + 1] = mu;
  cl2[nxcl2 + 1] = clxmu;

  std::int64_t j;
  bool line = false;
  if (x < xcl2[1]) {
    j = 1;
    line = true;
  } else if (x <= xcl2[2]) {
    j = 1;
  } else if (x >= xcl2[nxcl2]) {
    j = nxcl2 - 1;
  } else {
    std::int64_t l = 3;
    while (l < nxcl2 && !(x <= xcl2[l])) ++l;
    j = (x - xcl2[l - 2]) > (xcl2[l + 1] - x) ? l - 1 : l - 2;
  }

  const double x1 = xcl2[j], c1 = cl2[j];
  const double x2 = xcl2[j + 1], c2 = cl2[j + 1];
  double c;
  if (line) {
    c = c1 + (c2 - c1) * (x - x1) / (x2 - x1);
  } else {
    const double x3 = xcl2[j + 2], c3 = cl2[j + 2];
    c = c1 + (x - x1) / (x2 - x3) * ((c2 - c1) * (x - x3) / (x2 - x1) + (c3 - c1) * (x2 - x) / (x3 - x1));
  }
  if (c < 0.0) c = 0.0;
  if (c > clxmu) c = clxmu;
  icode = 0;
  return c;
}

}  // namespace tables::detail
