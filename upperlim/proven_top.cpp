// The last crossing's top from the whole-range size's bound (see proven_top.h).

#include "upperlim/proven_top.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "tables/grids.h"
#include "upperlim/fup_bound.h"
#include "upperlim/fupcom.h"

namespace upperlim::detail {
namespace {

// The walk down from 54.5: stretches of 5 % of their top, doubled after each one shown (up to 20
// %), halved after each one not shown, given up below 0.1 %. A stretch never holds 12 with means
// above it (the bounds stop there), so one ends at 12 and the next starts at the double above it.
constexpr double kFirstStretch = 0.05, kLongestStretch = 0.2, kShortestStretch = 1e-3;

double walk_down(const TableSet& tables, const FupCom& whole, const BoundCache& cols) {
  const double low_top = tables::grids::kLowMeanTop;
  const double above_low = std::nextafter(low_top, std::numeric_limits<double>::infinity());
  double b = tables::grids::kMediumMeanTop;
  double shown = b;  // lowest mean of the stretch of g > 0 shown so far, down from 54.5
  double len = kFirstStretch * b;
  while (len >= kShortestStretch * b) {
    double a = b - len;
    if (b > low_top && a <= low_top) a = above_low;
    if (!(a >= 1.0) || !(a < b)) break;
    if (certify_stretch(tables, whole, cols, a, b, true)) {
      shown = a;
      b = a == above_low ? low_top : a;
      len = std::min(2.0 * len, kLongestStretch * b);
    } else {
      len *= 0.5;
    }
  }
  return shown;
}

}  // namespace

std::int64_t whole_range_size(std::int64_t n, const double* f, double fmin) {
  for (std::int64_t m = 0; m < n; ++m)
    if (f[m] > fmin && f[m] >= 1.0) return m;
  return n;
}

double whole_range_top(const TableSet& tables, FupCom& com, std::int64_t w) {
  FupCache::Tops& tops = com.cache.tops;
  const double top = tables::grids::kMediumMeanTop;
  if (w < 0 || w >= FupCache::Tops::kSizes) return top;
  if (tops.set != &tables || tops.reloads != tables.reloads()) {
    tops.set = &tables;
    tops.reloads = tables.reloads();
    for (FupCache::Tops::Slot& s : tops.slots) s.ifmin = 0;
    tops.next = 0;
  }
  const std::uint64_t cl = std::bit_cast<std::uint64_t>(com.cl1);
  FupCache::Tops::Slot* slot = nullptr;
  for (FupCache::Tops::Slot& s : tops.slots)
    if (s.ifmin == com.if1 && s.cl == cl) slot = &s;
  if (slot == nullptr) {
    slot = &tops.slots[tops.next];
    tops.next = (tops.next + 1) % FupCache::Tops::kSlots;
    slot->cl = cl;
    slot->ifmin = com.if1;
    std::fill(std::begin(slot->top), std::end(slot->top), 0.0);
  }
  double& kept = slot->top[w];
  if (kept > 0.0) return kept;
  // The list of w events whose only size taking part is the whole range: f(m) = 0 (not above
  // any fmin) below w, f(w) = 1. Its state and the bounds' columns are the thread's, made once
  // (a workspace allocates nothing per call).
  struct Scratch {
    FupCom whole;
    BoundCache cols;
  };
  thread_local const std::unique_ptr<Scratch> scratch = [] {
    auto s = std::make_unique<Scratch>();
    s->whole.f.reserve(FupCache::Tops::kSizes);
    return s;
  }();
  FupCom& whole = scratch->whole;
  whole.f.assign(static_cast<std::size_t>(w) + 1, 0.0);
  whole.f[static_cast<std::size_t>(w)] = 1.0;
  whole.n1 = w;
  whole.cl1 = com.cl1;
  whole.if1 = com.if1;
  whole.meanmax = kMeanMax;
  whole.mub1 = 0.0;
  std::copy(std::begin(com.fmin1), std::end(com.fmin1), std::begin(whole.fmin1));
  whole.mmax = w;
  prepare_bounds(tables, com.cl1, com.if1, scratch->cols);
  kept = walk_down(tables, whole, scratch->cols);
  return kept;
}

double last_crossing_top(const TableSet& tables, FupCom& com, double bot, double top) {
  if (com.mub1 != 0.0 || !(top <= kMeanMax)) return top;
  const double fmin = com.fmin1[com.if1 >= 1 && com.if1 <= 7 ? com.if1 : 1];
  const double shown = whole_range_top(tables, com, whole_range_size(com.n1, com.f.data(), fmin));
  return shown > bot && shown < top ? shown : top;
}

}  // namespace upperlim::detail
