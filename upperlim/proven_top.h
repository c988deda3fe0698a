// A lower top for the last crossing's bracket, shown from bounds and shared by the lists of one
// workspace.
//
// Every size m of an event list without a background takes part in CMax up to the first whose
// share f(m) is 1 (the whole range; f(n) = 1 always). Call that size w. Its level at mean x is
// ConfLevNew(w, x, x), the same double for every list (the lookup reads only the size, the
// content and the mean), and CMax(x) is at least it. So fup(x) >= g_w(x) = ConfLevNew(w, x, x) -
// CMaxinf(cl, ifmin, x) for every list whose whole-range size is w, and where g_w > 0 every such
// list is excluded: its last crossing into exclusion lies below any stretch of g_w > 0 that
// reaches the bracket's top.
//
// Contract
// - whole_range_top(tables, com, w): the lowest mean T with g_w(x) > 0 shown for every double x in
//   [T, 54.5] (certify_stretch on the list of w events whose only size taking part is w), for the
//   cl and fmin index of com (com.cl1, com.if1); 54.5 where nothing is shown, and for w of
//   FupCache::Tops::kSizes or more. Worked out once per workspace, table set (and its reloads), cl and
//   fmin index, and kept in com.cache.tops; the value depends on nothing else, so that results do
//   not depend on which lists the workspace saw before.
// - whole_range_size(n, f, fmin): w, the first m with f(m) > fmin and f(m) >= 1 (n if none).
// - last_crossing_top(tables, com, bot, top): the top the last crossing scans to for the problem in
//   com (its n1 shares com.f, background com.mub1): whole_range_top of its whole-range size where
//   there is no background, top <= 54.5 and that lies strictly between bot and top; top otherwise.
// - The last crossing on [bot, top] and on [bot, T] (T >= the limit's range, T > bot, top <= 54.5)
//   find the same crossings below T up to the root accuracy: above T every mean is excluded, and
//   the scans differ only where a step or a stretch tried from bounds would pass T (it ends at T
//   instead), so the points around the last crossing, and its refinement, may differ (in a sweep
//   of 1,225 lists 12 limits moved, by at most 0.9 of the root accuracy; none lost or gained a
//   crossing).
#pragma once

#include <cstdint>

#include "upperlim/engine.h"

namespace upperlim::detail {

struct FupCom;

double whole_range_top(const TableSet& tables, FupCom& com, std::int64_t w);

std::int64_t whole_range_size(std::int64_t n, const double* f, double fmin);

double last_crossing_top(const TableSet& tables, FupCom& com, double bot, double top);

}  // namespace upperlim::detail
