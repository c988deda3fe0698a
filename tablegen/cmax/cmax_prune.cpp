#include "tablegen/cmax/cmax_prune.h"

#include "tablegen/cmax/cmax_sim.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tables/lookups.h"
#include "upperlim/interval_table.h"

namespace tablegen::cmax {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// Blocks of at most this many open sizes are computed whole (the interval kernel's register
// blocks share their loads), larger ones are halved.
constexpr std::int64_t kLeaf = 3;
// Lists whose range 0 .. whole has at most this many sizes are computed whole.
constexpr std::int64_t kWholeBelow = 96;
// Sizes looked at first, evenly spread over 0 .. whole.
constexpr std::int64_t kGrid = 32;
}  // namespace

CinfBound::CinfBound(const tables::CinfFamily& t)
    : nf_(t.nf), ntable_(t.ntable), ylow_(t.ylow), dy_(t.dy), fnf_(t.fnf) {
  // A fraction of 0.01 (the smallest the lookup interpolates at) must fall at or beyond the
  // first column, so that both interpolation weights of the columns lie in [0, 1].
  usable_ = nf_ >= 2 && ntable_ >= 3 && fnf_ * 0.01 >= 1.0 && dy_ > 0.0;
  if (!usable_) return;
  suffix_max_.assign(static_cast<std::size_t>(nf_ * ntable_), 0.0);
  for (std::int64_t c = 0; c < nf_; ++c) {
    double m = -kInf;
    for (std::int64_t r = ntable_ - 1; r >= 0; --r) {
      const double v = t.table[c][r];
      if (!(v >= 0.0 && v <= 1.0)) {
        usable_ = false;
        return;
      }
      m = std::max(m, v);
      suffix_max_[static_cast<std::size_t>(c * ntable_ + r)] = m;
    }
  }
}

// The lookup reads rows ibin - 1, ibin with ibin = trunc(ybin) (at least 2, at most ntable - 1,
// ybin = (ytemp - ylow) / dy) and columns ifr - 1, ifr with ifr = trunc(nf max(f, 0.01)) (1 ..
// nf - 1), and mixes them with weights in [0, 1]; every step is monotone in ytemp and f, so a lower
// bound of ytemp and the range of f give the rows and columns it can read. ytemp = y A - 1.7 L
// with L = ln max(f, 0.01) <= 0 and A = 1 - 0.3 L >= 1: at least min(ylo A) - 1.7 Lb over the box.
double CinfBound::over(double mu, std::int64_t a, std::int64_t b, double fa, double fb) const {
  if (!usable_ || a > b) return kInf;
  if (!(fa >= 1e-10 && fb <= 1.0 && fa <= fb && mu > 0.0)) return kInf;
  const double fa1 = std::max(fa, 0.01), fb1 = std::max(fb, 0.01);
  const double xb = mu * fb;
  const double ylo = (static_cast<double>(a) - xb) / std::sqrt(xb);
  const double la = std::log(fa1), lb = std::log(fb1);
  const double alo = 1.0 - 0.3 * lb, ahi = 1.0 - 0.3 * la;
  double ytemp = (ylo >= 0.0 ? ylo * alo : ylo * ahi) - 1.7 * lb;
  // Rounding of this bound and of the lookup's own y and ytemp: far below 1e-9 of the terms.
  ytemp -= 1e-9 * (1.0 + std::fabs(ylo) * ahi + 1.7 * std::fabs(la));
  const double ybin = (ytemp - ylow_) / dy_;
  if (!(ybin >= 2.0)) return kInf;  // rows that extrapolate, or ytemp below ylow (level 1)
  const std::int64_t row = std::min<std::int64_t>(static_cast<std::int64_t>(std::min(ybin, 1e15)),
                                                  ntable_ - 1) - 1;
  const auto col_of = [&](double f1) {
    const double fbin = fnf_ * f1;
    if (!(fbin >= 1.0)) return std::int64_t{1};
    if (fbin >= static_cast<double>(nf_ - 1)) return nf_ - 1;
    return static_cast<std::int64_t>(fbin);
  };
  const std::int64_t c0 = col_of(fa1) - 1, c1 = col_of(fb1);
  double m = 0.0;
  for (std::int64_t c = c0; c <= c1; ++c)
    m = std::max(m, suffix_max_[static_cast<std::size_t>(c * ntable_ + row)]);
  // Small fractions raise the level to a power >= 1, which keeps it below a bound under 1.
  if (fa < 0.01 && m >= 1.0 - 1e-6) return kInf;
  return m + 1e-9;  // rounding of the weighted sums
}

std::int64_t large_mean_cmax(const tables::TableSet& t, const CinfBound& bound, double mu,
                             std::int64_t n, const double* fc, double* f,
                             std::span<const double> fmins, double* cmax, std::int64_t* mmax,
                             PruneScratch& s, PruneStats* stats) {
  using upperlim::detail::IntervalOfSize;
  const std::size_t np = fmins.size();
  if (np == 0 || n < 0) return n;
  double lowest = fmins[0];
  double cur[kMaxPlanes];
  if (np > static_cast<std::size_t>(kMaxPlanes)) return n;
  for (std::size_t j = 0; j < np; ++j) {
    cmax[j] = 0.0;
    cur[j] = 0.0;
    lowest = std::min(lowest, fmins[j]);
  }
  const auto size = static_cast<std::size_t>(n + 1);
  if (s.known.size() < size) {
    s.known.assign(size, 0);
    s.level.assign(size, 0.0);
  }
  constexpr unsigned char kHaveF = 1, kHaveLevel = 2;
  unsigned char* known = s.known.data();
  const auto f_of = [&](std::int64_t m) {
    if (!(known[m] & kHaveF)) {
      f[m] = IntervalOfSize(n, fc, m);
      known[m] |= kHaveF;
    }
    return f[m];
  };

  // The whole range: the first size whose interval is 1 (f never falls, so halving finds it).
  std::int64_t whole = n;
  if (f_of(n) >= 1.0 && n > 0 && f_of(n - 1) >= 1.0) {
    std::int64_t lo = -1, hi = n - 1;  // f(lo) < 1 (or none), f(hi) >= 1
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (f_of(mid) >= 1.0 ? hi : lo) = mid;
    }
    whole = hi;
  }

  std::int64_t evaluated = 0;
  // The level of size m, as the pass over every size computes it, offered to the running maxima.
  const auto evaluate = [&](std::int64_t m) {
    const double fm = f_of(m);
    known[m] |= kHaveLevel;
    ++evaluated;
    if (!(fm > lowest)) return;  // takes part for no plane
    const double xm = mu * fm;
    const double y = (static_cast<double>(m) - xm) / std::sqrt(xm);
    std::int64_t istat = 0;
    const double c = tables::cinf(t, y, fm, istat);
    s.level[static_cast<std::size_t>(m)] = c;
    for (std::size_t j = 0; j < np; ++j)
      if (fm > fmins[j] && c > cur[j]) cur[j] = c;
  };
  const auto evaluate_range = [&](std::int64_t m0, std::int64_t m1) {  // sizes m0 .. m1 - 1
    std::int64_t a = m0;
    while (a < m1) {  // runs of sizes without f yet, computed together
      if (known[a] & kHaveF) {
        ++a;
        continue;
      }
      std::int64_t b = a;
      while (b < m1 && !(known[b] & kHaveF)) known[b++] |= kHaveF;
      upperlim::detail::IntervalTableSizes(n, fc, a, b, f);
      a = b;
    }
    for (std::int64_t m = m0; m < m1; ++m) evaluate(m);
  };
  // Whether a block of open sizes can still hold a plane's maximum (or tie with it).
  const auto open = [&](double bnd, double fb) {
    for (std::size_t j = 0; j < np; ++j)
      if (fb > fmins[j] && !(bnd < cur[j])) return true;
    return false;
  };
  auto& heap = s.heap;
  heap.clear();
  const auto by_bound = [](const PruneScratch::Block& x, const PruneScratch::Block& y) {
    return x.bound < y.bound;
  };
  const auto push = [&](std::int64_t a, std::int64_t b) {
    if (b - a < 2) return;
    const double bnd = bound.over(mu, a + 1, b - 1, f[a], f[b]);
    if (!open(bnd, f[b])) return;
    heap.push_back({bnd, a, b});
    std::push_heap(heap.begin(), heap.end(), by_bound);
  };

  if (whole + 1 <= kWholeBelow || !bound.usable()) {
    evaluate_range(0, whole + 1);
  } else {
    std::int64_t prev = -1;
    for (std::int64_t k = 0; k <= kGrid; ++k) {
      const std::int64_t m = k * whole / kGrid;
      if (m == prev) continue;
      evaluate(m);
      prev = m;
    }
    prev = 0;
    for (std::int64_t k = 1; k <= kGrid; ++k) {
      const std::int64_t m = k * whole / kGrid;
      if (m == prev) continue;
      push(prev, m);
      prev = m;
    }
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), by_bound);
      const PruneScratch::Block blk = heap.back();
      heap.pop_back();
      if (!open(blk.bound, f[blk.b])) continue;  // the maxima rose meanwhile
      if (blk.b - blk.a - 1 <= kLeaf) {
        evaluate_range(blk.a + 1, blk.b);
        continue;
      }
      const std::int64_t mid = blk.a + (blk.b - blk.a) / 2;
      evaluate(mid);
      push(blk.a, mid);
      push(mid, blk.b);
    }
  }

  // The maxima and their smallest sizes, over the levels looked at, in increasing size.
  for (std::int64_t m = 0; m <= whole; ++m) {
    if (!(known[m] & kHaveLevel)) continue;
    const double fm = f[m];
    if (!(fm > lowest)) continue;
    const double c = s.level[static_cast<std::size_t>(m)];
    for (std::size_t j = 0; j < np; ++j)
      if (fm > fmins[j] && c > cmax[j]) {
        cmax[j] = c;
        mmax[j] = m;
      }
  }
  std::fill(known, known + size, 0);
  if (stats != nullptr) {
    ++stats->lists;
    stats->sizes += whole + 1;
    stats->evaluated += evaluated;
  }
  return whole;
}

}  // namespace tablegen::cmax
