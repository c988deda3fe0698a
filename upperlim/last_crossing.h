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
  bool lean_tries = true;       // fewer stretches tried (see last_crossing.cpp); false: as before
};

struct CrossingScan {
  bool found = false;            // a last crossing into exclusion lies below the top
  double limit = 0.0;            // its total mean (signal plus background)
  std::int64_t crossings = 0;    // changes of sign class seen
  std::int64_t evaluations = 0;  // fup evaluations, the refinements included
};

CrossingScan last_crossing(const TableSet& tables, FupCom& com, double bot, double top, double fbot,
                           const ScanSteps& steps, std::vector<ExcludedRange>& excluded);

// Where a scan's work goes (for studies: the engine's own call counts nothing). Evaluations by
// kind: the scan's own steps below the limit (approach), its steps above it (the excluded
// stretch's walk), the values at the ends of stretches shown from bounds, the refinements of
// crossings, the narrowing of jumps, the second side of level nodes and breaks; stretches tried
// from bounds, shown or not, with their relative lengths summed.
struct ScanCounts {
  std::int64_t approach = 0, above = 0, stretch_ends = 0, refine = 0, jumps = 0, nodes = 0;
  std::int64_t certified = 0, failed = 0;
  double certified_length = 0.0, failed_length = 0.0;  // sums of (b - a) / a
  // The scan's own steps by |fup| at their start: below 2e-4, 2e-4 .. 0.01, 0.01 .. 0.03, above.
  std::int64_t steps_by_value[4] = {0, 0, 0, 0};
  void add(const ScanCounts& o) {
    for (int k = 0; k < 4; ++k) steps_by_value[k] += o.steps_by_value[k];
    approach += o.approach; above += o.above; stretch_ends += o.stretch_ends; refine += o.refine;
    jumps += o.jumps; nodes += o.nodes; certified += o.certified; failed += o.failed;
    certified_length += o.certified_length; failed_length += o.failed_length;
  }
};
CrossingScan last_crossing(const TableSet& tables, FupCom& com, double bot, double top, double fbot,
                           const ScanSteps& steps, std::vector<ExcludedRange>& excluded,
                           ScanCounts& counts);

// The same scan on any function of the mean, with the means `breaks` (increasing) where it may
// jump in place of the lookups' (for tests on curves made for them).
CrossingScan last_crossing_of(const std::function<double(double)>& fup, double bot, double top,
                              double fbot, const ScanSteps& steps, std::span<const double> breaks,
                              std::vector<ExcludedRange>& excluded);

}  // namespace upperlim::detail
