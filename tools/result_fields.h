// The optimum interval and the first excluded range of an engine result, copied into the tool's
// result structs (the limit of one run and the scan's limit of one data set).
#pragma once

#include "upperlim/engine.h"

namespace upperlim_tool {

// Sets out's low_index, high_index, low_fraction, high_fraction and events_inside when r has an
// optimum interval, and has_excluded, excluded_low and excluded_high (the first excluded range)
// when it has excluded ranges; leaves them alone otherwise.
template <class Out>
void CopyOptimumAndExcluded(const upperlim::Result& r, Out& out) {
  if (r.optimum.valid) {
    out.low_index = r.optimum.low_index;
    out.high_index = r.optimum.high_index;
    out.low_fraction = r.optimum.low_fraction;
    out.high_fraction = r.optimum.high_fraction;
    out.events_inside = r.optimum.events_inside;
  }
  if (!r.excluded.empty()) {
    out.has_excluded = true;
    out.excluded_low = r.excluded.front().low;
    out.excluded_high = r.excluded.front().high;
  }
}

}  // namespace upperlim_tool
