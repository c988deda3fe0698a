// The optimum interval and the first excluded range of an engine result, copied into the tool's
// result structs (the limit of one run and the scan's limit of one data set).
#pragma once

#include <string>

#include "upperlim/comparison.h"
#include "upperlim/engine.h"

namespace upperlim {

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

// One compared limit in the tool's plain fields (tools/report.h's ComparedLimit, or any struct
// with the same members).
template <class Out>
void CopyComparedLimit(const std::string& method, const upperlim::ComparisonLimit& c, Out& out) {
  out.method = method;
  out.status = std::string(upperlim::comparison_status_name(c.status));
  out.limit = c.limit;
  out.background_excluded = c.background_excluded;
  out.message = c.message;
}

}  // namespace upperlim
