// The general interface's root choice: the limit is the last crossing into exclusion.
//
// A total mean x is excluded when fup(x) > 0. The limit is the largest mean up to the bracket's
// top that is not excluded: the last point where fup turns from <= 0 to > 0. fup is not monotone
// (its tables are interpolated, the critical value is a sawtooth at small means, and the lookups
// change at 12 and 54.5), so the first root that a root finder meets may lie below further
// stretches of non-excluded means.
//
// Contract
// - last_crossing(tables, com, bot, top, fbot, steps, excluded) scans fup on [bot, top] (com
//   filled for the event list, fbot = fup(bot)), never evaluating it outside [bot, top]; every
//   change of sign class between two scan points is refined (RZERO on a strict sign change, a
//   bisection of the class when one end is exactly 0) to the engine's accuracy.
// - Result: found when fup(top) > 0 and some mean of [bot, top] is not excluded; limit is then
//   the last crossing into exclusion (a non-excluded mean within the accuracy). `excluded`
//   receives, in increasing order, every range of excluded total means below the limit (it is
//   cleared first and keeps its capacity). The last evaluation is at the limit, so com.mmax and
//   com.istat belong to it.
// - The scan step from a point x with value v is (|v| - jump) sqrt(x) / slope (falling_above
//   instead of slope where v > 0 above 54.5: there fup, once positive, hardly falls), kept between
//   min_relative x and max_relative x: fup cannot reach 0 within it if it changes by at most
//   jump plus slope / sqrt(x) per unit of x. Steps never cross 12 or 54.5 (where the lookups
//   change) nor the last column of the critical values' main table (where their asymptotic form
//   takes over): both the boundary and the next double above it are evaluated. Near zero
//   (|v| < 0.01) the nodes of the level tables' mean grids are evaluated on both sides, and a
//   step held up by the smallest step lands on the next column of the critical values: fup's
//   kinks and jumps lie there, and so do most stretches narrower than the smallest step. Any
//   other jump towards zero near zero (a change of slope ten times the step before's) is
//   narrowed down by halving and both its sides are visited. The defaults come from
//   validation/root_scan_study.cpp: on thousands of random lists, half or a quarter of these
//   steps, or a fixed grid five times finer than the smallest, change no limit beyond the root
//   accuracy.
// - Stretches from bounds (steps.bounds, lists without a background, means 1 to 54.5): from a
//   point whose |fup| lies in [2e-4, 0.03), and from the end of a stretch shown before, the scan
//   first tries a stretch that bounds of fup over all of it (certify_stretch, fup_bound.h) show
//   to keep the point's sign class: twice the last such stretch (at most max_relative x, not
//   across a break), halved once on failure. A shown stretch holds no crossing, whatever fup's
//   slope; its end is evaluated only where the scan's own step starts from it. Elsewhere (near
//   zero, where the bounds cannot decide, and far from it, where the scan's own steps are long
//   and a bound costs more than the evaluations it saves) the steps above.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "upperlim/engine.h"

namespace upperlim::detail {

struct FupCom;

struct ScanSteps {
  double jump = 0.0;            // change of fup allowed beyond the slope bound
  double slope = 1.0;           // |fup'(x)| <= slope / sqrt(x) assumed away from the boundaries
  double falling_above = 0.05;  // the same for a fall of fup where it is > 0 above 54.5
  double min_relative = 1e-4;   // smallest step, relative to x
  double max_relative = 0.1;    // largest step, relative to x
  bool bounds = true;           // stretches shown from bounds of fup (fup_bound.h) where it can
};

struct CrossingScan {
  bool found = false;            // a last crossing into exclusion lies below the top
  double limit = 0.0;            // its total mean (signal plus background)
  std::int64_t crossings = 0;    // changes of sign class seen
  std::int64_t evaluations = 0;  // fup evaluations, the refinements included
};

CrossingScan last_crossing(const TableSet& tables, FupCom& com, double bot, double top, double fbot,
                           const ScanSteps& steps, std::vector<ExcludedRange>& excluded);

// The same scan on any function of the mean, with the means `breaks` (increasing) where it may
// jump in place of the lookups' (for tests on curves made for them).
CrossingScan last_crossing_of(const std::function<double(double)>& fup, double bot, double top,
                              double fbot, const ScanSteps& steps, std::span<const double> breaks,
                              std::vector<ExcludedRange>& excluded);

}  // namespace upperlim::detail
