// The last crossing into exclusion: an adaptive scan of fup over the search bracket, every change
// of sign class refined, the last one taken as the limit (see last_crossing.h).

#include "upperlim/last_crossing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <limits>
#include <type_traits>
#include <cstddef>
#include <vector>

#include "upperlim/fup_bound.h"
#include "upperlim/fupcom.h"
#include "upperlim/rzero.h"
#include "tables/families.h"

namespace upperlim::detail {
namespace {

// Means where the lookups change and fup may jump: the low-mean critical values and the finer
// level table end at 12, the finite-mean levels at 54.5 (the critical values' main table, where
// it ends, is added from the table set: see last_crossing).
constexpr double kBreaks[] = {12.0, kMeanMax};

bool excluded_value(double v) { return v > 0.0; }

// Below 54.5 the lookups interpolate on fixed grids of the mean, and fup has kinks or small jumps
// at their nodes: the level tables' means e^(k/20) (up to 12, the finer table) and e^(k/10), where
// the level lists change length and fup can jump, and the critical values' columns, k/80 up to 12
// and k/10 above, where its slope changes. A stretch of allowed means narrower than the smallest
// step lies at such a node.
constexpr double kNodeJump = 0.01;  // |fup| below which a level node is evaluated on both sides
constexpr double kJumpFactor = 10.0;  // a change of slope this many times the last one: a jump
constexpr double kJumpSlope = 0.01;   // ... or than this / sqrt(x), when the last one is smaller
constexpr double kJumpWidth = 1e-7;   // relative width to which a jump is narrowed down
constexpr int kBoundTries = 2;        // bound stretches tried from one scan point
constexpr double kBoundFloor = 2e-4;  // |fup| below which no stretch is tried from a point
constexpr double kBoundCeiling = 0.03;  // ... and above which (the scan's own steps are long)
// With lean tries: |fup| below which no stretch is tried from a point that is not excluded
// (there 20,054 of 26,802 tries from such points failed twice in the toys of bench/toy_cost at
// about 4 events; their evaluations cost less), and the share of its bounds' widths by which a
// failed try may miss before the stretch of half its length is not tried (it fails as well).
// Only for lists below kLeanEvents events: at 20 to 30 events (limit_cost) the tries near zero
// pay (2.03 M per limit with them, 2.11 M without, deficit levels).
constexpr double kAllowedFloor = 1e-3;
constexpr double kMissShare = 0.5;
constexpr std::int64_t kLeanEvents = 20;

double level_grid(double x) { return x <= 12.0 ? 20.0 : 10.0; }

double level_node_above(double x, double* index = nullptr) {
  if (x >= kMeanMax) return std::numeric_limits<double>::infinity();
  const double per = level_grid(x);
  double k = std::floor(std::log(x) * per) + 1.0;
  double node = std::exp(k / per);
  while (node <= x) node = std::exp(++k / per);
  if (index != nullptr) *index = k;
  return node;
}


// The level nodes around the scan's means, worked out again only where a mean leaves them: for
// x0 (the mean they were worked out at), below = e^((k - 1) / per) <= x0 < above = e^(k / per),
// the nodes of one grid side of 12 (per 20 up to 12, 10 above). For x in [x0, above (1 - 1e-12))
// on x0's side, no node lies strictly between below and above (consecutive k), so
// level_node_above(x) is above (its search starts at or below k and the nodes before k are at
// most below <= x; 1e-12 below above, ln x per cannot round up to k), and x is a level node only
// if it is below (a level node x is e^(round(ln x per) / per), which is then e^((k - 1) / per)):
// the same answers as working them out at each step, without its logarithms and exponentials.
struct LevelNodes {
  double x0 = 0.0, below = 0.0, above = -1.0;
  bool low = false;
  void at(double x) {
    const bool side = x <= 12.0;
    if (x >= x0 && x < above * (1.0 - 1e-12) && side == low) return;
    double k = 0.0;
    x0 = x;
    low = side;
    above = level_node_above(x, &k);
    below = std::isfinite(above) ? std::exp((k - 1.0) / level_grid(x)) : -1.0;
    if (!(below <= x)) above = -1.0;  // (a rounding of ln x: not kept)
  }
  bool is_node(double x) {
    if (!(x > 0.0) || x > kMeanMax) return false;
    at(x);
    return x == below;
  }
  double node_above(double x) {
    at(x);
    return above < 0.0 ? level_node_above(x) : above;
  }
};

double column_node_above(double x) {
  if (x >= kMeanMax) return std::numeric_limits<double>::infinity();
  const double per = x < 12.0 ? 80.0 : 10.0;
  double k = std::floor(x * per) + 1.0;
  double node = k / per;
  while (node <= x) node = ++k / per;
  return node;
}


// The scan on the function fup_at, with the means `breaks` (increasing) where it may jump.
// `certify(a, b, excluded)` is true only when every mean of [a, b] is shown excluded (or not)
// from bounds of fup; `stretch_end(a)` is the end of the longest stretch from a it can show.
// `counts` (ScanCounts, or nullptr_t for none) receives where the work goes.
enum Kind { kStep, kStretchEnd, kRefine, kJump, kNode };

template <class Counts, class Fup, class Certify, class StretchEnd>
CrossingScan scan_crossings(Counts* counts, Fup&& fup_at_mean, Certify&& certify,
                            StretchEnd&& stretch_end, double bot, double top, double fbot,
                            const ScanSteps& steps, std::span<const double> breaks,
                            std::vector<ExcludedRange>& excluded) {
  constexpr bool kCount = std::is_same_v<Counts, ScanCounts>;
  CrossingScan out;
  excluded.clear();
  [[maybe_unused]] int kind = kStep;
  [[maybe_unused]] std::int64_t pending = 0;  // steps in the current excluded stretch
  auto fup_at = [&](double x) {
    ++out.evaluations;
    if constexpr (kCount) {
      switch (kind) {
        case kStretchEnd: ++counts->stretch_ends; break;
        case kRefine: ++counts->refine; break;
        case kJump: ++counts->jumps; break;
        case kNode: ++counts->nodes; break;
        default: ++pending;
      }
    }
    return fup_at_mean(x);
  };

  // The next scan point after x (fup value v): a step that fup cannot cross zero within, unless
  // a boundary of the lookups comes first.
  const double inf = std::numeric_limits<double>::infinity();
  LevelNodes nodes;
  auto next_point = [&](double x, double v) {
    const bool near = std::fabs(v) < kNodeJump;
    for (const double b : breaks)
      if (x == b) return std::min(std::nextafter(b, inf), top);
    if (near && nodes.is_node(x)) return std::min(std::nextafter(x, inf), top);
    const double bound =
        (v > 0.0 && x > kMeanMax ? steps.falling_above : steps.slope) / std::sqrt(x);
    const double safe = (std::fabs(v) - steps.jump) / bound;
    const double d = std::clamp(safe, steps.min_relative * x, steps.max_relative * x);
    double y = std::min(x + d, top);
    for (const double b : breaks)
      if (x < b && y > b) y = b;
    if (near) y = std::min(y, nodes.node_above(x));
    if (safe < steps.min_relative * x) y = std::min(y, column_node_above(x));
    return y;
  };

  // The crossing between xa and xb (of different sign class), on the side that is not excluded
  // when one end is exactly 0. The ends' values are reused by the root finder.
  auto crossing = [&](double xa, double fa, double xb, double fb) {
    if (fa != 0.0 && fb != 0.0) {
      auto f = [&](const double& x, const std::int32_t&) {
        if (x == xa) return fa;
        if (x == xb) return fb;
        return fup_at(x);
      };
      double root = 0.0, r = 0.0;
      RZERO(xa, xb, root, r, kEps, kMaxEvaluations, f);
      if (!std::signbit(r)) return root;
    }
    // Bisection of the sign class (fup exactly 0 counts as not excluded).
    const bool a_excluded = excluded_value(fa);
    double lo = xa, hi = xb;
    while (hi - lo > kEps * (std::fabs(lo) + 1.0)) {
      const double mid = 0.5 * (lo + hi);
      if (mid <= lo || mid >= hi) break;
      if (excluded_value(fup_at(mid)) == a_excluded)
        lo = mid;
      else
        hi = mid;
    }
    return a_excluded ? hi : lo;
  };

  double xa = bot, fa = fbot;
  bool in_excluded = excluded_value(fa);
  double range_start = bot;  // start of the current excluded stretch
  bool any_allowed = !in_excluded;
  // The next scan point: a change of sign class since the last one is refined and recorded.
  auto visit = [&](double xb, double fb) {
    if (excluded_value(fb) != in_excluded) {
      if constexpr (kCount) kind = kRefine;
      const double c = crossing(xa, fa, xb, fb);
      if constexpr (kCount) {
        kind = kStep;
        if (in_excluded) {
          counts->approach += pending;
          pending = 0;
        }
      }
      ++out.crossings;
      if (in_excluded) {
        excluded.push_back({range_start, c});
      } else {
        range_start = c;
      }
      in_excluded = !in_excluded;
      any_allowed = true;
    }
    xa = xb;
    fa = fb;
  };
  double slope_before = 0.0;  // fup's change per unit of mean over the last step
  double stride = 0.0;        // length of the last stretch shown from bounds (0: none)
  bool known = true;          // fa is fup(xa) (after a stretch shown from bounds, only its class)
  double end_failed = -1.0;   // the latest bin end that could not be shown from a point before
  bool grow = true;           // the last stretch was shown at its first try
  while (xa < top) {
    // A stretch from xa over which the bounds show fup keeping xa's sign class: twice the last
    // one (or the longest the bounds can take), halved on failure. Its end's value is worked
    // out only when a step of the scan starts there. Near zero the bounds cannot decide.
    const double floor_here = steps.lean_tries && !in_excluded ? kAllowedFloor : kBoundFloor;
    if (steps.bounds && (!known || (std::fabs(fa) >= floor_here && std::fabs(fa) < kBoundCeiling))) {
      double end = std::min(stretch_end(xa), top);
      for (const double b : breaks)
        if (xa < b && end > b) end = b;
      end = std::min(end, xa + steps.max_relative * xa);
      double want = stride > 0.0 ? std::min(end, xa + 2.0 * stride) : end;
      // A bin's end that was not shown is not tried again from closer (it would be approached
      // in ever smaller stretches): the scan's own step goes on from here.
      if (want == end && end == end_failed) want = xa;
      bool shown = false;
      for (int k = 0; k < kBoundTries && want > xa; ++k) {
        FupBound miss{0.0, 0.0};
        if (certify(xa, want, in_excluded, &miss)) {
          if constexpr (kCount) {
            ++counts->certified;
            counts->certified_length += (want - xa) / xa;
          }
          shown = true;
          break;
        }
        if constexpr (kCount) {
          ++counts->failed;
          counts->failed_length += (want - xa) / xa;
        }
        if (want == end) end_failed = end;
        want = xa + 0.5 * (want - xa);
        grow = false;
        if (steps.lean_tries && miss.hi > 0.0 && miss.lo > kMissShare * miss.hi) break;
      }
      if (shown) {
        // Doubled only after a first try that was shown: near a crossing the stretches that
        // can be shown shrink, and a failed try costs as much as a shown one.
        stride = grow ? want - xa : 0.5 * (want - xa);
        grow = true;
        xa = want;
        known = false;
        continue;
      }
      stride *= 0.5;
    }
    if (!known) {
      if constexpr (kCount) kind = kStretchEnd;
      fa = fup_at(xa);
      known = true;
    }
    const double xb = next_point(xa, fa);
    if (!(xb > xa)) break;  // no progress (a NaN setting): nothing more to scan
    if constexpr (kCount) {
      // The second side of a break or of a level node.
      kind = xb == std::nextafter(xa, inf) ? kNode : kStep;
      if (kind == kStep) {
        const double v = std::fabs(fa);
        ++counts->steps_by_value[v < kBoundFloor ? 0 : v < kNodeJump ? 1 : v < kBoundCeiling ? 2 : 3];
      }
      if (kind == kStep && !in_excluded) {
        counts->approach += pending;
        pending = 0;
      }
    }
    const double fb = fup_at(xb);
    if constexpr (kCount) kind = kJump;
    const double slope = (fb - fa) / (xb - xa);
    stride = std::max(stride, xb - xa);
    // Near zero, a step whose change is far from the step before's and goes towards zero holds
    // a jump of fup (away from the grid nodes, where a level list ends): it is narrowed down by
    // halving and both its sides are visited, since an allowed stretch can open right beside it.
    const double floor = kJumpSlope / std::sqrt(xa);
    if (std::min(std::fabs(fa), std::fabs(fb)) < kNodeJump && std::fabs(fb) < std::fabs(fa) &&
        std::fabs(slope - slope_before) > kJumpFactor * std::max(std::fabs(slope_before), floor)) {
      double lo = xa, flo = fa, hi = xb, fhi = fb;
      while (hi - lo > kJumpWidth * lo) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        const double fm = fup_at(mid);
        if (std::fabs(fm - flo) >= std::fabs(fhi - fm)) {
          hi = mid;
          fhi = fm;
        } else {
          lo = mid;
          flo = fm;
        }
      }
      if (lo > xa) visit(lo, flo);
      if (hi < xb) visit(hi, fhi);
    }
    if constexpr (kCount) kind = kStep;
    visit(xb, fb);
    slope_before = slope;
  }
  if constexpr (kCount) {
    if (in_excluded) counts->above += pending;
    else counts->approach += pending;
    kind = kRefine;  // the limit's own evaluation
  }

  if (in_excluded && any_allowed) {
    out.found = true;
    out.limit = range_start;
    fup_at(out.limit);  // the optimum interval and the lookup status belong to the limit
  } else {
    excluded.clear();
  }
  return out;
}

// The scan of the engine's fup. The breaks: 12, 54.5 and the last column of the critical values'
// main table, above which their asymptotic form takes over (a step there, however small, is seen
// from both sides).
template <class Counts>
CrossingScan scan_of_tables(const TableSet& tables, FupCom& com, double bot, double top,
                            double fbot, const ScanSteps& steps,
                            std::vector<ExcludedRange>& excluded, Counts* counts) {
  double breaks[3] = {kBreaks[0], kBreaks[1], kBreaks[1]};
  std::size_t count = 2;
  const tables::CMaxFamily& cmax = tables.cmax();
  if (cmax.nmus >= 1) {
    const double last = cmax.mus[cmax.nmus - 1];
    if (last > kBreaks[1]) breaks[count++] = last;
  }
  // The workspace's cache where the bounds serve (no background). With a background no stretch
  // can be shown (certify_stretch declines every one), so none is tried: the scan's own steps,
  // the same points.
  ScanSteps own = steps;
  own.bounds = steps.bounds && com.mub1 == 0.0;
  own.lean_tries = steps.lean_tries && com.test.lean_tries && com.n1 < kLeanEvents;
  BoundCache* cols = own.bounds ? &problem_bounds(tables, com) : nullptr;
  return scan_crossings(
      counts, [&](double x) { return interval_confidence(tables, com, x); },
      [&](double a, double b, bool ex, FupBound* miss) {
        return certify_stretch(tables, com, *cols, a, b, ex, miss);
      },
      [](double a) { return bound_stretch_end(a); }, bot, top, fbot, own,
      std::span<const double>(breaks, count), excluded);
}

}  // namespace

CrossingScan last_crossing(const TableSet& tables, FupCom& com, double bot, double top, double fbot,
                           const ScanSteps& steps, std::vector<ExcludedRange>& excluded) {
  return scan_of_tables(tables, com, bot, top, fbot, steps, excluded, static_cast<std::nullptr_t*>(nullptr));
}

CrossingScan last_crossing(const TableSet& tables, FupCom& com, double bot, double top, double fbot,
                           const ScanSteps& steps, std::vector<ExcludedRange>& excluded,
                           ScanCounts& counts) {
  return scan_of_tables(tables, com, bot, top, fbot, steps, excluded, &counts);
}

CrossingScan last_crossing_of(const std::function<double(double)>& fup, double bot, double top,
                              double fbot, const ScanSteps& steps, std::span<const double> breaks,
                              std::vector<ExcludedRange>& excluded) {
  return scan_crossings(
      static_cast<std::nullptr_t*>(nullptr), fup, [](double, double, bool, FupBound*) { return false; }, [](double a) { return a; }, bot, top, fbot,
      steps, breaks, excluded);
}

}  // namespace upperlim::detail
