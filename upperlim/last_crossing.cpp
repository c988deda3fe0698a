// The last crossing into exclusion: an adaptive scan of fup over the search bracket, every change
// of sign class refined, the last one taken as the limit (see last_crossing.h).

#include "upperlim/last_crossing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "upperlim/fupcom.h"
#include "upperlim/rzero.h"

namespace upperlim::detail {
namespace {

// Means where the lookups change and fup may jump: the low-mean critical values and the finer
// level table end at 12, the finite-mean levels at 54.5.
constexpr double kBreaks[] = {12.0, kMeanMax};

bool excluded_value(double v) { return v > 0.0; }

}  // namespace

CrossingScan last_crossing(const TableSet& tables, FupCom& com, double bot, double top, double fbot,
                           const ScanSteps& steps, std::vector<ExcludedRange>& excluded) {
  CrossingScan out;
  excluded.clear();
  auto fup_at = [&](double x) {
    ++out.evaluations;
    return interval_confidence(tables, com, x);
  };

  // The next scan point after x (fup value v): a step that fup cannot cross zero within, unless
  // a boundary of the lookups comes first.
  auto next_point = [&](double x, double v) {
    for (const double b : kBreaks)
      if (x == b) return std::min(std::nextafter(b, std::numeric_limits<double>::infinity()), top);
    const double bound = steps.slope / std::sqrt(x);
    const double d = std::clamp((std::fabs(v) - steps.jump) / bound, steps.min_relative * x,
                                steps.max_relative * x);
    double y = std::min(x + d, top);
    for (const double b : kBreaks)
      if (x < b && y > b) y = b;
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
  while (xa < top) {
    const double xb = next_point(xa, fa);
    if (!(xb > xa)) break;  // no progress (a NaN setting): nothing more to scan
    const double fb = fup_at(xb);
    if (excluded_value(fb) != in_excluded) {
      const double c = crossing(xa, fa, xb, fb);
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

}  // namespace upperlim::detail
