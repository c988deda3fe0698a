// Bounds of fup over a whole stretch of total means, from the tables, for the last-crossing scan.
//
// fup(x) = CMax(x) - CMaxinf(cl, ifmin, x) (interval_confidence). For an event list without a
// background the interval table f(m) does not depend on x, so over a stretch [a, b] each size's
// level C_m = ConfLevNew(m, x f(m), x) and the critical value move only through the lookups'
// interpolation in x. fup_bound encloses fup(x) for every x in [a, b] (both ends included), as
// the engine computes it, or declines where a branch of the lookups has no bound here. The
// levels may take their deficit form (TableOptions::deficit_levels) or the rule as specified.
//
// Contract
// - fup_bound(tables, com, a, b, out) with com filled for the problem (as the limit search fills
//   it: n1, f, cl1, if1, fmin1, mub1) and 0 < a < b: true with lo <= fup(x) <= hi for every double
//   x in [a, b]; false (out untouched) where no bound is given: a background, a stretch crossing
//   12 or reaching above 54.5 or below 1, or more than five of a level table's mean bins
//   (e^(k/20) up to 12 for sizes 0 .. 5 with the finer table, e^(k/10) otherwise), a list pair
//   not marked rising (LevelTable::rising) that the content may cross by more than four listed
//   points, a size above the table's, a content fraction within 1e-9
//   of the lookups' switches at 0.99999 and 1.00001, the low-mean critical values switched off,
//   or a critical-value error (the pointwise evaluation reports it).
// - bound_stretch_end(a): the largest b for which a stretch [a, b] can have a bound: 12 from below
//   12, 54.5 from above it; a itself where there is none. A stretch may cross nodes of the level
//   grids (up to four) and of the critical values' columns.
// - The argument for each branch is in fup_bound.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upperlim/engine.h"

namespace upperlim::detail {

struct FupCom;

struct FupBound {
  double lo = 0.0;
  double hi = 0.0;
};

bool fup_bound(const TableSet& tables, const FupCom& com, double a, double b, FupBound& out);

// What certify_stretch keeps for one problem (an event list and its cl and fmin index): the
// critical values' columns at the level and plane, max(cl, .) of each, and the levels' upper
// bounds over whole mean bins and over quarters of them, size by size, as they are asked for.
// Plain arrays (no allocation: the scan keeps one on its stack).
struct BoundCache {
  static constexpr std::size_t kLowColumns = 840, kMediumColumns = 730, kBins = 2048;
  static constexpr std::size_t kParts = 4;  // parts of a mean bin bounded apart
  bool ready = false;
  double cl = 0.0;
  std::int64_t ifmin = 0;
  std::size_t nlow = 0, nmedium = 0;
  double low[kLowColumns];        // the low-mean table's columns 1 .. nlow
  double medium[kMediumColumns];  // the medium table's columns 1 .. nmedium
  // The per-list entries below hold for the problem of `epoch` only (a new problem moves it on
  // instead of clearing them; prepare_bounds clears them and sets it to 1).
  std::uint32_t epoch = 1;
  struct Bin {
    int key;              // side of 12, table, bin, size and part (-1: empty)
    std::uint32_t epoch;  // the problem it was worked out for
    double hi;            // the level's upper bound over the part (2: none)
  };
  mutable Bin bins[kBins];  // by key modulo kBins
  // The deficit form's node ratios R_a, R_b of one table, bin and size, for each fraction the
  // lookup can compute from the size's f(m) (fixed for the problem).
  static constexpr std::size_t kRatios = 256, kFractions = 8;
  struct Ratios {
    int key;    // table, bin and size (-1: empty)
    std::uint32_t epoch;  // the problem it was worked out for
    int count;  // fractions tried
    double r[kFractions][2];  // R_a, R_b; or ln R_a, ln R_b - ln R_a where logs
    bool logs[kFractions];
  };
  mutable Ratios ratios[kRatios];  // by key modulo kRatios
};
void prepare_bounds(const TableSet& tables, double cl, std::int64_t ifmin, BoundCache& cache);

// The workspace's cache (FupCache::bounds) ready for com's problem (cl1, if1): the columns
// prepared again only where the table set, its reloads, cl or fmin index changed, the per-list
// level bounds cleared. Call once at the start of each problem's scan.
BoundCache& problem_bounds(const TableSet& tables, FupCom& com);

// True when fup_bound shows every x of [a, b] excluded (fup > 0, `excluded`) or not excluded
// (fup <= 0), with the columns of com's cl1 and if1; it stops at the first size that decides.
// Not excluded passes over the sizes from the first m with m + 1 > b + 0.25 whose Poisson tail
// bound at b (poisson_tail_bound) is below the critical value: their levels are below it.
// False: not shown (or no bound); then `miss` (optional), where one size's bounds failed to
// clear the critical value's: lo = by how much they missed, hi = the two bounds' widths added
// ({0, 0} otherwise). A scan's hint for retrying a shorter stretch; it proves nothing.
bool certify_stretch(const TableSet& tables, const FupCom& com, const BoundCache& cols,
                     double a, double b, bool excluded, FupBound* miss = nullptr);

// True when bounds show one size's level above every other size's and above 0 at every x of
// [a, b] (the lookups' interpolation, as for fup_bound): the pass's maximum there is that size's
// level and it is the maximising size; its index in `size`. Same domain as fup_bound.
bool dominant_size(const TableSet& tables, const FupCom& com, const BoundCache& cols, double a,
                   double b, std::int64_t& size);

// The kept upper bound of size m's level (fraction f, below 0.99999) over the part of its level
// grid's mean bin that holds x (whole: over the whole bin), as certify_stretch reads it; 2 where
// there is none. The parts are the quarters of the bin in ln x, widened by 1e-12 (the bin's ends
// by the lookup's 1e-10), on x's side of 12.
double kept_level_bound(const TableSet& tables, const BoundCache& cache, std::int64_t m, double f,
                        double x, bool whole);

double bound_stretch_end(double a);

}  // namespace upperlim::detail
