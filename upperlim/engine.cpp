// The re-entrant engine: the limit search (interval table, large-mean estimate, root search,
// multiple-root scan, optimum interval), the interval confidence function fup on a workspace,
// and the value interface compute_limit.

#include "upperlim/engine.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#endif

#include "records/records.h"
#include "tables/grids.h"
#include "tables/lookups.h"
#include "upperlim/fupcom.h"
#include "upperlim/interval_table.h"
#include "upperlim/last_crossing.h"
#include "upperlim/proven_top.h"
#include "upperlim/rzero.h"
#include "common/text.h"

namespace upperlim {
namespace detail {
namespace {

// The flag of a y_vs_CLf status s (0 .. 2) seen by the large-mean estimate: LargeMeanStatus2 is
// twice LargeMeanStatus1, so s times the first (nothing for 0). Without a branch: it is added for
// every size of every pass.
constexpr std::int64_t large_mean_status_flag(std::int64_t status) {
  return status * static_cast<std::int64_t>(Flag::LargeMeanStatus1);
}
static_assert(large_mean_status_flag(2) == static_cast<std::int64_t>(Flag::LargeMeanStatus2));

// Candidate total mean before the first interval size of a large-mean pass.
constexpr double kNoCandidate = 10000000000.0;

double critical_value(const TableSet& tables, double cl, std::int64_t ifmin, double mu) {
  tables::CMaxinfError error;
  const double v = tables::cmaxinf(tables, cl, ifmin, mu, error);
  if (error != tables::CMaxinfError::none) throw CriticalValueStop{static_cast<int>(error), cl, ifmin};
  return v;
}

// Large-mean estimate of the limit without background, for n >= 55 events.
//
//   mu_{p+1} = min over m with f(m) > fmin of x_m / f(m),
//   x_m = m + (y^2 + sqrt((4m + y^2) y^2)) / 2,  y = y_vs_CLf(CMaxinf(cl, ifmin, mu_p), f(m)),
//
// starting from mu_1 = n; x_m is the larger root of x - |y| sqrt(x) - m = 0, the expected content
// at which m events lie |y| standard deviations low. Converged when, from the second pass on,
// |mu_p - mu_{p+1}| / mu_{p+1} < eps. Domain: com.f filled for m = 0 .. n. Gives up (returns
// false) when a trial mean is below 54.5, when y_vs_CLf reports a status above 2 (after the line
// "y_vs_CLf returned with status" and the status), or after five passes (adding 1 to iflag).
// Statuses 1 and 2 of y_vs_CLf add 4 and 8 to iflag (bitwise). On convergence mu, iflagopt (the
// status of the chosen size) and com.mmax (the chosen size) are written.
bool large_mean_estimate(const TableSet& tables, FupCom& com, double cl, std::int64_t ifmin,
                         std::int64_t n, double mub, std::int64_t& iflag, double& mu,
                         std::int64_t& iflagopt) {
  const double fmin = kFmin[ifmin];
  double mu0 = static_cast<double>(n);
  for (int pass = 1; pass <= 5; ++pass) {
    if (mu0 < com.meanmax) return false;
    const double cmax = critical_value(tables, cl, ifmin, mu0);
    double best = kNoCandidate;
    for (std::int64_t m = 0; m <= n; ++m) {
      const double fm = com.f[static_cast<std::size_t>(m)];
      if (!(fm > fmin)) continue;
      const double y = tables::y_vs_clf(tables, cmax, fm, com.istat);
      if (com.istat > 2) {
        records::write_message_list({"y_vs_CLf returned with status", com.istat});
        return false;
      }
      iflag |= large_mean_status_flag(com.istat);
      const double y2 = y * y;
      const double dm = static_cast<double>(m);
      const double x = dm + 0.5 * (y2 + std::sqrt((4.0 * dm + y2) * y2));
      const double mutmp = x / fm;
      if (mutmp < best) {
        best = mutmp;
        iflagopt = com.istat;
        com.mmax = m;
      }
    }
    if (pass > 1 && std::fabs(mu0 - best) / best < kEps) {
      mu = best;
      return true;
    }
    mu0 = std::max(best, mub);
    if (pass == 5) add_flag(iflag, Flag::LargeMeanNotConverged);
  }
  return false;
}

// Multiple-root scan of the rule of UpperLim: further sign changes of fup just below and above a
// small limit mu, in steps of 0.01 over 3.0 from min(mu - 1.5, 2.5), up to three roots into
// mucand[1 .. 3]; returns the counter i1 (1 + the roots found).
// Only the sign changes matter: the steps before the last take scan(x, fupbot), which gives fup(x)
// wherever fupbot * fup(x) < 0 may hold; the last step and the root searches evaluate fup fully,
// so that the state they leave (the maximising size, the status) is the full evaluations'.
// run(step, topnow, fupbot) may pass over steps whose scan value would be 0 (no sign change):
// it gives how many, from step on (before the last), with topnow advanced as the loop advances it.
template <class Fup, class Scan, class Run>
std::int64_t specified_root_scan(double mu, double cl, double mucand[4], Fup& f, Scan& scan,
                                 Run& run) {
  std::int64_t i1 = 1;
  if (mu > 2.5 && mu < std::max(12.0, 15.0 * cl - 1.5)) {
    double botnow = std::min(mu - 1.5, 2.5);
    double topnow = botnow;
    double fupbot = f(botnow, 1);
    for (int step = 0; step < 300; ++step) {
      topnow += 0.01;
      if (step < 299) step += run(step, topnow, fupbot);
      const double fupnow = step < 299 ? scan(topnow, fupbot, step) : f(topnow, 1);
      if (fupbot * fupnow < 0.0) {
        double rcand = 0.0;
        RZERO(botnow, topnow, mucand[i1], rcand, kEps, kMaxEvaluations, f);
        botnow = topnow;
        fupbot = fupnow;
        ++i1;
        if (i1 > 3) break;
      }
    }
  }
  return i1;
}

}  // namespace

void EngineState::reserve(std::int64_t events) {
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(events, 0)) + 2;
  if (size <= reserved) return;  // every call of a batch after its largest list
  for (auto* v : {&com.f, &com.fc1, &com.fb1, &fc, &fb})
    if (v->size() < size) v->resize(size);
  reserved = size;
}

// Interval confidence function: the function whose zero is the upper limit.
//
//   fup(x) = CMax(x) - CMaxinf(cl1, if1, x),
//
// CMax(x) as computed by cmax_of_events for the event list in com at the minimum fraction
// fmin1(if1); with a background (mub1 != 0) the interval table is first rebuilt for the trial
// total x, with weights 1 - mub1/x on the signal and mub1/x on the background fractions.
// Domain: x > 0, com filled by the limit search. Errors: a ConfLevNew status 2 gives exactly 0
// with com.istat = 5. Writes com.mmax and com.istat (and com.f with a background).
namespace {

// The critical value at x for the problem's cl and fmin index, from the memo of x where there is
// one (its range error is the same stop as critical_value's).
[[gnu::always_inline]] inline double critical_value_of(const TableSet& tables, const FupCom& com,
                                                       double x, tables::LookupMemo::Mean* at) {
  if (at == nullptr) return critical_value(tables, com.cl1, com.if1, x);
  tables::CMaxinfError error;
  const double cmxinf = tables::LookupMemo::cmaxinf(tables, *at, com.cl1, com.if1, error);
  if (error != tables::CMaxinfError::none) {
    throw CriticalValueStop{static_cast<int>(error), com.cl1, com.if1};
  }
  return cmxinf;
}

// fup at x with the memo of x (or nullptr) already found.
double interval_confidence_at(const TableSet& tables, FupCom& com, double x,
                              tables::LookupMemo::Mean* at) {
  const auto key = std::bit_cast<std::uint64_t>(x);
  FupCache& cache = com.cache;
  if (cache.recent_on) {
    // The same event list, settings and tables as at the kept evaluation: its value, size and
    // status again (a positive CMax there: the size is its own, and a pending size is settled).
    for (int k = 0; k < cache.recent_count; ++k) {
      const FupCache::Recent& r = cache.recent[k];
      if (r.x == key) {
        cache.mmax_pending = false;
        com.mmax = r.mmax;
        com.istat = r.istat;
        return r.value;
      }
    }
  }
  const double cmxinf = critical_value_of(tables, com, x, at);
  if (com.mub1 != 0.0) {
    const double wb = com.mub1 / x;
    WeightedIntervalTable(com.n1, com.fc1.data(), com.fb1.data(), 1.0 - wb, wb, com.f.data(),
                          com.threads, IntervalKernel::best, WeightedSearch::automatic,
                          &com.table_scratch);
  }
  const double fmin[1] = {com.fmin1[com.if1 >= 1 && com.if1 <= 7 ? com.if1 : 1]};
  double cmax[1] = {0.0};
  std::int64_t mmax[1] = {com.mmax};
  // One pass of CMax over the sizes at mean y, through the memo of y where there is one.
  auto pass = [&](double y, tables::LookupMemo::Mean* memo_y, std::span<double> c,
                  std::int64_t& istat) {
    if (com.n1 >= kPrunedEvents && y >= 0.25 && y <= com.meanmax)
      return cmax_pruned(tables, memo_y, com.cache.hints, y, com.n1, com.f.data(), fmin[0], c,
                         mmax, istat);
    return memo_y != nullptr
               ? cmax_of_events(tables, *memo_y, y, com.n1, com.f.data(), fmin, com.meanmax, c,
                                mmax, istat, &com.cache.hints)
               : cmax_of_events(tables, com.cache.hints, y, com.n1, com.f.data(), fmin, com.meanmax, c,
                                mmax, istat);
  };
  const bool valid = pass(x, at, cmax, com.istat);
  if (com.cache.mmax_pending) {
    com.cache.mmax_pending = false;
    // No positive level here: mmax keeps the value the skipped evaluation would have left, the
    // maximising size at mmax_at (positive there), which a pass at mmax_at gives whatever its
    // starting value. Its status is not kept.
    if (!(cmax[0] > 0.0)) {
      const double y = com.cache.mmax_at;
      tables::LookupMemo::Mean* aty = com.cache.mmax_at_memo ? com.cache.memo.find(tables, y) : nullptr;
      double cy[1] = {0.0};
      std::int64_t istat = 0;
      pass(y, aty, cy, istat);
    }
  }
  com.mmax = mmax[0];
  if (!valid) return 0.0;
  const double value = cmax[0] - cmxinf;
  // Kept where the lookups write no message (means up to meanmax, sizes below 16), so that an
  // evaluation served again would have written none either.
  if (cache.recent_on && cmax[0] > 0.0 && x > 0.0 && x <= com.meanmax && com.n1 < 16) {
    cache.recent[cache.recent_next] = {key, value, com.mmax, com.istat};
    cache.recent_next = (cache.recent_next + 1) % 4;
    if (cache.recent_count < 4) ++cache.recent_count;
  }
  return value;
}

}  // namespace

namespace {

// Relative length of the stretch tried for a dominant size, and |fup| below which it is tried
// (callgrind on bench/toy_cost at about 4 events: spans of 0.5 to 2 % and |fup| below 1e-3 to
// 3e-3 cost within 1 % of each other; 5 % spans cost 10 % more, the bounds failing more often).
constexpr double kDominantSpan = 0.01;
constexpr double kDominantNear = 1e-3;

// fup at x inside the stretch where bounds showed size d = dominant.size the pass's maximum (and
// positive): d's level less the critical value, as the full pass gives it; the pass's last size
// is looked up as well when it is another, for the status it leaves. Falls back to the full pass
// where a lookup reports invalid arguments (the pass would stop there).
double interval_confidence_dominant(const TableSet& tables, FupCom& com, double x,
                                    tables::LookupMemo::Mean* at) {
  const FupCache::Dominant& dom = com.cache.dominant;
  const double cmxinf = critical_value_of(tables, com, x, at);
  const double* f = com.f.data();
  const std::int64_t d = dom.size, w = dom.last;
  double c = 0.0;
  std::int64_t code = 0, code_w = 0;
  auto look = [&](auto& levels) {
    c = levels.conflevnew(d, x * f[d], code);
    if (w != d) levels.conflevnew(w, x * f[w], code_w);
  };
  if (at != nullptr) {
    tables::LookupMemo::Levels levels(tables, *at, &com.cache.hints);
    look(levels);
  } else {
    tables::detail::LevelsOnce levels(tables, x, com.cache.hints);
    look(levels);
  }
  if (code == 2 || code_w == 2) return interval_confidence_at(tables, com, x, at);
  com.istat = w != d ? code_w : code;
  com.mmax = d;
  ++com.test.dominant_evaluations;
  return c - cmxinf;
}

// After a full evaluation at x with |fup| near zero: bounds over [x, x (1 + span)] (not across 12
// or above 54.5) tried for a dominant size, once per stretch.
void try_dominant(const TableSet& tables, FupCom& com, double x) {
  FupCache::Dominant& dom = com.cache.dominant;
  if (x >= dom.tried_lo && x <= dom.tried_hi) return;
  if (!(x >= 1.0) || !(x < kMeanMax)) return;
  const double edge = x < tables::grids::kLowMeanTop ? tables::grids::kLowMeanTop : kMeanMax;
  if (x == tables::grids::kLowMeanTop) return;
  const double b = std::min(x * (1.0 + kDominantSpan), edge);
  dom.tried_lo = x;
  dom.tried_hi = b;
  // The scan's own cache, made ready for this problem at its start (problem_bounds).
  const FupCache::Bounds& kept = com.cache.bounds;
  if (!kept.cols || kept.set != &tables || kept.reloads != tables.reloads() ||
      kept.cl != std::bit_cast<std::uint64_t>(com.cl1) || kept.ifmin != com.if1)
    return;
  const BoundCache& cols = *kept.cols;
  std::int64_t size = 0;
  if (!dominant_size(tables, com, cols, x, b, size)) return;
  const double fmin = com.fmin1[com.if1 >= 1 && com.if1 <= 7 ? com.if1 : 1];
  std::int64_t last = com.n1;
  for (std::int64_t m = 0; m < com.n1; ++m)
    if (com.f[static_cast<std::size_t>(m)] > fmin && com.f[static_cast<std::size_t>(m)] >= 1.0) {
      last = m;
      break;
    }
  dom.size = size;
  dom.last = last;
  dom.lo = x;
  dom.hi = b;
}

}  // namespace

double interval_confidence(const TableSet& tables, FupCom& com, double x) {
  if (x < com.test.lowest_x) com.test.lowest_x = x;
  // Trial means that recur (the multiple-root scan's grid) are served by the workspace's memo.
  tables::LookupMemo::Mean* at = x <= com.meanmax ? com.cache.memo.find(tables, x) : nullptr;
  FupCache::Dominant& dom = com.cache.dominant;
  if (!dom.on) return interval_confidence_at(tables, com, x, at);
  if (x >= dom.lo && x <= dom.hi) return interval_confidence_dominant(tables, com, x, at);
  const double v = interval_confidence_at(tables, com, x, at);
  if (std::fabs(v) < kDominantNear) try_dominant(tables, com, x);
  return v;
}

// fupbot * fup(x) < 0 needs fup(x) < 0 when fupbot > 0 and fup(x) > 0 when fupbot < 0 (a NaN or
// zero fupbot gives no sign change at all). So when the sign pass shows fup(x) > 0 (CMax(x) above
// the critical value) and fupbot is not negative, or fup(x) < 0 and fupbot is not positive, 0 is
// returned, for which the product is not negative either; otherwise the full evaluation.
namespace {
double scan_value_at(const TableSet& tables, FupCom& com, double x, double fupbot,
                     tables::LookupMemo::Mean* at);

// The problem's pass sizes (FupCache::PassSizes) at minimum fraction fmin.
void prepare_pass_sizes(FupCom& com, double fmin) {
  FupCache::PassSizes& sizes = com.cache.pass_sizes;
  sizes.ready = true;
  sizes.grid = FupCache::PassSizes::Grid::unknown;
  sizes.steps = nullptr;
  sizes.bits = 0;
  for (std::int64_t m = 0; m <= com.n1; ++m) {
    const double fm = com.f[static_cast<std::size_t>(m)];
    if (!(fm > fmin)) continue;
    if (m >= tables::LookupMemo::kSizes || !(fm >= 1e-200 && fm <= 1.0)) {
      sizes.bits = 0;
      break;
    }
    sizes.bits |= 1u << m;
    if (fm >= 1.0) break;
  }
  sizes.usable = sizes.bits != 0;
  for (int m = 0; m < 16; ++m) {
    sizes.share[m] = (sizes.bits >> m & 1u) != 0 ? com.f[static_cast<std::size_t>(m)]
                                                 : -std::numeric_limits<double>::infinity();
  }
}
}  // namespace

double scan_value(const TableSet& tables, FupCom& com, double x, double fupbot) {
  if (x < com.test.lowest_x) com.test.lowest_x = x;
  tables::LookupMemo::Mean* at = x <= com.meanmax ? com.cache.memo.find(tables, x) : nullptr;
  return scan_value_at(tables, com, x, fupbot, at);
}

namespace {
// scan_value with the memo of x (or nullptr) already found.
double scan_value_at(const TableSet& tables, FupCom& com, double x, double fupbot,
                     tables::LookupMemo::Mean* at) {
  if (com.mub1 == 0.0 && com.test.sign_passes) {
    const double fmin = com.fmin1[com.if1 >= 1 && com.if1 <= 7 ? com.if1 : 1];
    FupCache::PassSizes& sizes = com.cache.pass_sizes;
    if (!sizes.ready) prepare_pass_sizes(com, fmin);
    SignPass pass = SignPass::undecided;
    if (at != nullptr) {
      tables::CMaxinfError error;
      const double cmxinf = tables::LookupMemo::cmaxinf(tables, *at, com.cl1, com.if1, error);
      if (error == tables::CMaxinfError::none) {
        pass = cmax_sign_pass(tables, *at, x, com.n1, com.f.data(), fmin, cmxinf, &com.cache.hints,
                              &sizes);
      }
    } else if (sizes.usable && x > 0.0 && x <= com.meanmax) {
      // A range error stops here as it would in the full evaluation's first step.
      const double cmxinf = critical_value(tables, com.cl1, com.if1, x);
      pass = cmax_sign_pass(tables, com.cache.hints, x, com.n1, com.f.data(), fmin, cmxinf);
    }
    if ((pass == SignPass::above && !(fupbot < 0.0)) ||
        (pass == SignPass::below && !(fupbot > 0.0))) {
      com.cache.mmax_pending = true;
      com.cache.mmax_at = x;
      com.cache.mmax_at_memo = at != nullptr;
      return 0.0;
    }
  }
  return interval_confidence_at(tables, com, x, at);
}
}  // namespace

// ---- the grid steps decided from the content table alone ----
namespace {

// The smallest share f in [1e-200, 1] whose content x f (x > 0, rounded as the sign pass rounds
// it) satisfies holds, or 2 where none does. holds must be a condition that, once true, stays
// true as the content grows: the rounded product x f does not fall as f grows (rounding is
// monotone), so the shares that satisfy it form an upper range, and "holds(x f)" is "f >= the
// share found" for every share of the range. Positive doubles order as their bit patterns: a
// bisection over those between two bracketing shares, started next to guess (the quotient).
template <class Holds>
double first_share(double x, double guess, Holds holds) {
  constexpr double lo = 1e-200, hi = 1.0;
  if (holds(x * lo)) return lo;
  if (!holds(x * hi)) return 2.0;
  auto a = std::bit_cast<std::uint64_t>(lo), b = std::bit_cast<std::uint64_t>(hi);
  const auto at = [x](std::uint64_t k) { return x * std::bit_cast<double>(k); };
  if (guess > lo && guess < hi) {
    const auto g = std::bit_cast<std::uint64_t>(guess);
    if (g - 2 > a && !holds(at(g - 2))) a = g - 2;
    if (g + 2 < b && holds(at(g + 2))) b = g + 2;
  }
  while (b - a > 1) {
    const std::uint64_t mid = a + (b - a) / 2;
    if (holds(at(mid))) {
      b = mid;
    } else {
      a = mid;
    }
  }
  return std::bit_cast<double>(b);
}

// The grid's steps for this problem's table set and (cl1, if1), started afresh when any of them
// or the memo's epoch changed.
FupCache::GridStep* grid_steps(const TableSet& tables, FupCom& com) {
  FupCache::GridMemo& grid = com.cache.grid;
  const std::uint64_t epoch = com.cache.memo.epoch(), reloads = tables.reloads();
  const auto cl = std::bit_cast<std::uint64_t>(com.cl1);
  if (!grid.steps || grid.epoch != epoch || grid.set != &tables || grid.reloads != reloads ||
      grid.cl != cl || grid.ifmin != com.if1) {
    // The shares of a step are written at its first fill (fill_grid_step) and read only where
    // its bits are set, a block's only where its bits are set (build_grid_block).
    if (!grid.steps) grid.steps.reset(new FupCache::GridStep[300]);
    if (!grid.blocks) grid.blocks.reset(new FupCache::GridBlock[FupCache::kGridBlocks]);
    for (int k = 0; k < 300; ++k) {
      FupCache::GridStep& g = grid.steps[k];
      g.x = std::numeric_limits<double>::quiet_NaN();  // equal to no mean
      g.at = nullptr;
      g.bits = 0;
    }
    for (int b = 0; b < FupCache::kGridBlocks; ++b) {
      FupCache::GridBlock& k = grid.blocks[b];
      k.x0 = k.last = k.next = std::numeric_limits<double>::quiet_NaN();
      k.bits = 0;
      k.dirty = false;
    }
    grid.epoch = epoch;
    grid.set = &tables;
    grid.reloads = reloads;
    grid.cl = cl;
    grid.ifmin = com.if1;
  }
  return grid.steps.get();
}

// Fills the shares of step g (mean x, memo at) for the sizes of `bits` whose content table the
// memo holds for the critical value of (cl1, if1) at x, every one of them prepared (so that the
// full pass there would read no family).
void fill_grid_step(FupCache::GridStep& g, const tables::LookupMemo::Mean& at, const FupCom& com,
                    std::uint32_t bits) {
  if (!(at.has_cmax && at.cmax_ifmin == com.if1 &&
        std::bit_cast<std::uint64_t>(at.cmax_cl) == std::bit_cast<std::uint64_t>(com.cl1) &&
        at.th_cv == std::bit_cast<std::uint64_t>(at.cmax_value) && g.x > 0.0)) {
    return;
  }
  const double x = g.x;
  if (g.bits == 0) {  // a fresh step: every share says nothing (2 exceeds every share of a size)
    for (int m = 0; m < 16; ++m) g.above[m] = g.below[m] = g.positive[m] = g.either[m] = 2.0;
  }
  for (std::uint32_t todo = bits & at.th_bits & at.prepared_bits & ~g.bits; todo != 0;
       todo &= todo - 1) {
    const int m = std::countr_zero(todo);
    const double ta = at.th_above[m], tb = at.th_below[m], tp = at.th_positive[m];
    g.above[m] = first_share(x, ta / x, [ta](double xm) { return xm > ta; });
    g.below[m] = first_share(x, tb / x, [tb](double xm) { return !(xm < tb); });
    g.positive[m] = first_share(x, tp / x, [tp](double xm) { return xm > tp; });
    g.either[m] = std::fmin(g.above[m], g.below[m]);
    g.bits |= 1u << m;
  }
}

// Block b from its sixteen steps: valid (bits) only where the steps' means follow one another
// as the scan accumulates them.
void build_grid_block(FupCache::GridBlock& blk, const FupCache::GridStep* steps, int b) {
  blk.dirty = false;
  const FupCache::GridStep* g = steps + 16 * b;
  std::uint32_t bits = ~0u;
  for (int j = 0; j < 16; ++j) {
    bits &= g[j].bits;
    if (j > 0 && !(g[j].x == g[j - 1].x + 0.01)) bits = 0;
  }
  blk.bits = bits;
  if (bits == 0) return;  // some step not filled: the block says nothing
  blk.x0 = g[0].x;
  blk.last = g[15].x;
  blk.next = g[15].x + 0.01;
  for (int m = 0; m < 16; ++m) {
    double a = g[0].above[m], p = g[0].positive[m], e = g[0].either[m];
    for (int j = 1; j < 16; ++j) {
      a = std::fmax(a, g[j].above[m]);
      p = std::fmax(p, g[j].positive[m]);
      e = std::fmin(e, g[j].either[m]);
    }
    blk.above[m] = a;
    blk.positive[m] = p;
    blk.either[m] = e;
  }
}

// A change of step k leaves its block to be rebuilt.
void grid_step_changed(FupCom& com, int k) {
  if (k / 16 < FupCache::kGridBlocks) com.cache.grid.blocks[k / 16].dirty = true;
}

// The content table's verdict at grid step g for the problem's shares (FupCache::PassSizes::share,
// -infinity outside the pass sizes, which then satisfy none of the comparisons: every grid share
// is at least 1e-200): true when the step's evaluation would give 0, as the sign pass decides it
// (cmax_sign_pass's first stage, the contents compared with th_above, th_below, th_positive):
//   above   some size with x f(m) > th_above[m]: CMax(x) > cv > 0, skipped unless fupbot < 0;
//   below   none above, every x f(m) < th_below[m] and one x f(m) > th_positive[m]:
//           0 < CMax(x) < cv, skipped unless fupbot > 0.
// The same comparisons, made on the shares (see GridStep); where only "below" skips, "none
// above and every one below" is f(m) < either[m] for every m. A block (GridBlock) is judged
// by the same comparisons on its extremes: then every one of its steps is.
enum class Skips { above, below, both };

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
using Lanes = __m128d;
inline Lanes lanes_at(const double* p, int v) { return _mm_load_pd(p + v); }
inline Lanes lanes_ge(Lanes a, Lanes b) { return _mm_cmpge_pd(a, b); }
inline Lanes lanes_or(Lanes a, Lanes b) { return _mm_or_pd(a, b); }
inline Lanes lanes_none() { return _mm_setzero_pd(); }
inline bool lanes_any(Lanes a) { return _mm_movemask_pd(a) != 0; }
#endif

template <class Entry>
[[gnu::always_inline]] inline bool grid_skips(const Entry& g, const double* share, int v0, int v1,
                                              Skips mode) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (mode == Skips::above) {
    Lanes above = lanes_none();
    for (int v = v0; v <= v1; v += 2) above = lanes_or(above, lanes_ge(lanes_at(share, v), lanes_at(g.above, v)));
    return lanes_any(above);
  }
  if (mode == Skips::below) {
    Lanes either = lanes_none(), positive = lanes_none();
    for (int v = v0; v <= v1; v += 2) {
      const Lanes s = lanes_at(share, v);
      either = lanes_or(either, lanes_ge(s, lanes_at(g.either, v)));
      positive = lanes_or(positive, lanes_ge(s, lanes_at(g.positive, v)));
    }
    return !lanes_any(either) && lanes_any(positive);
  }
#endif
  bool above = false, either = false, positive = false;
  for (int m = v0; m <= v1 + 1; ++m) {
    above = above || share[m] >= g.above[m];
    either = either || share[m] >= g.either[m];
    positive = positive || share[m] >= g.positive[m];
  }
  if (above) return mode != Skips::below;
  return mode != Skips::above && !either && positive;
}

inline Skips skips_for(double fupbot) {
  return fupbot < 0.0 ? Skips::below : (fupbot > 0.0 ? Skips::above : Skips::both);
}

// Whether the content table may decide grid steps for this problem.
bool grid_usable(const FupCom& com) {
  const FupCache::PassSizes& sizes = com.cache.pass_sizes;
  return sizes.ready && sizes.usable && com.mub1 == 0.0 && com.test.sign_passes;
}

// The lanes (an even first, pairs of sizes) that hold the pass sizes.
void grid_lanes(std::uint32_t bits, int& v0, int& v1) {
  v0 = std::countr_zero(bits) & ~1;
  v1 = (31 - std::countl_zero(bits)) & ~1;
}

}  // namespace

// The content table's verdict at a memoised mean whose critical value for (cl1, if1) and whose
// table entries for every pass size are kept: what cmax_sign_pass's first stage decides there.
double scan_step(const TableSet& tables, FupCom& com, double x, double fupbot, int step) {
  FupCache::PassSizes& sizes = com.cache.pass_sizes;
  if (step >= 0 && step < 300 && grid_usable(com) && x >= com.test.lowest_x) {
    using Grid = FupCache::PassSizes::Grid;
    // A grid whose first step here has no memo (a limit below 4 starts it at limit - 1.5) is
    // evaluated without one: the memo gives the same values, only its sightings are not
    // counted for the later steps (a grid that recurs is memoised from its first step on).
    if (sizes.grid == Grid::foreign) return scan_value_at(tables, com, x, fupbot, nullptr);
    if (sizes.steps == nullptr) sizes.steps = grid_steps(tables, com);
    FupCache::GridStep& g = sizes.steps[step];
    tables::LookupMemo::Mean* at = g.x == x ? g.at : nullptr;
    if (at != nullptr && sizes.grid == Grid::unknown) sizes.grid = Grid::memo;
    if (at == nullptr) {
      at = x <= com.meanmax ? com.cache.memo.find(tables, x) : nullptr;
      if (sizes.grid == Grid::unknown) sizes.grid = at != nullptr ? Grid::memo : Grid::foreign;
      if (at != nullptr) {  // a mean without a memo leaves the step's entry to its grid
        g.x = x;
        g.at = at;
        g.bits = 0;
        grid_step_changed(com, step);
      }
    }
    if (at != nullptr) {
      const std::uint32_t bits = sizes.bits;
      if ((g.bits & bits) != bits) {
        fill_grid_step(g, *at, com, bits);
        grid_step_changed(com, step);
      }
      int v0 = 0, v1 = 0;
      grid_lanes(bits, v0, v1);
      if ((g.bits & bits) == bits && grid_skips(g, sizes.share, v0, v1, skips_for(fupbot))) {
        com.cache.mmax_pending = true;
        com.cache.mmax_at = x;
        com.cache.mmax_at_memo = true;
        return 0.0;
      }
    }
    return scan_value_at(tables, com, x, fupbot, at);
  }
  return scan_value(tables, com, x, fupbot);
}

int scan_run(const TableSet& tables, FupCom& com, int step, double& x, double fupbot) {
  // A grid that starts elsewhere (a limit below 4) has no entries: nothing more to look at. (An
  // entry that matches x is checked against the grid's keys below.)
  if (step < 0 || step >= 299 || !com.cache.grid.steps || !(com.cache.grid.steps[step].x == x)) return 0;
  if (!grid_usable(com) || !(x >= com.test.lowest_x)) return 0;
  FupCache::PassSizes& sizes = com.cache.pass_sizes;
  if (sizes.steps == nullptr) sizes.steps = grid_steps(tables, com);
  const FupCache::GridStep* steps = sizes.steps;
  FupCache::GridBlock* blocks = com.cache.grid.blocks.get();
  const std::uint32_t bits = sizes.bits;
  const double* share = sizes.share;
  int v0 = 0, v1 = 0;
  grid_lanes(bits, v0, v1);
  const Skips mode = skips_for(fupbot);
  int k = step;
  double last = x;
  // x rises from step to step (x >= lowest_x holds on), as the scan's own accumulation.
  while (k < 299) {
    if ((k & 15) == 0 && k / 16 < FupCache::kGridBlocks) {
      FupCache::GridBlock& blk = blocks[k / 16];
      if (blk.dirty) build_grid_block(blk, steps, k / 16);
      // The block's steps hold the means x, x + 0.01, ... as this loop would form them.
      if (blk.x0 == x && (blk.bits & bits) == bits && grid_skips(blk, share, v0, v1, mode)) {
        last = blk.last;
        x = blk.next;
        k += 16;
        continue;
      }
    }
    const FupCache::GridStep& g = steps[k];
    if (!(g.x == x) || (g.bits & bits) != bits || !grid_skips(g, share, v0, v1, mode)) break;
    last = x;
    ++k;
    x += 0.01;
  }
  if (k > step) {
    com.cache.mmax_pending = true;
    com.cache.mmax_at = last;
    com.cache.mmax_at_memo = true;
  }
  return k - step;
}

// The limit mu solves fup(mu) = 0: below it CMax stays under its critical value, above it the
// trial mean is excluded at confidence level cl. Closed form ln(1/(1 - cl)) for n = 0; the
// large-mean estimate for mub = 0 and n >= 55 when it converges; else a bracketing root search
// on [max(mub, ln(1/(1 - cl))), n + 4 sqrt(n) + 5], followed, for limits in (2.5, max(12,
// 15 cl - 1.5)), by the multiple-root scan. The result excludes the background: mu - mub.
// The optimum interval (the first interval of the maximising size with the largest signal share)
// is left in state.rec.endpoints.
SearchOutcome search_limit(const TableSet& tables, EngineState& state, const SearchProblem& problem) {
  const std::int64_t n = problem.n;
  const double* const fc = problem.fc;
  const double mub = problem.mub, cl = problem.cl;
  const std::int64_t ifmin = problem.ifmin;
  const Settings& settings = problem.settings;
  FupCom& com = state.com;
  UpperLimCom& rec = state.rec;
  SearchOutcome out;
  std::int64_t iflag = 0;

  if (n == 0) {
    rec.endpoints[1] = 0;
    rec.endpoints[2] = 0;
    out.limit = std::log(1.0 / (1.0 - cl));
    out.road = Road::closed_form;
    return out;
  }

  if (mub == 0.0) IntervalTable(n, fc, com.f.data(), settings.threads);

  double mucand[4] = {0.0, -1.0, -1.0, -1.0};  // entries 1 .. 3
  std::int64_t i1 = 1;
  double mu = 0.0;
  std::int64_t iflagopt = 0;
  const bool estimated =
      mub == 0.0 && large_mean_estimate(tables, com, cl, ifmin, n, mub, iflag, mu, iflagopt);
  out.road = estimated ? Road::large_mean_estimate : Road::root_search;

  if (!estimated) {
    iflagopt = 0;
    prepare_problem(state, problem, Preparation::root_search);
    const double dn = static_cast<double>(n);
    const double topmu = dn + 4.0 * std::sqrt(dn) + 5.0;
    const double botmu = std::max(mub, std::log(1.0 / (1.0 - cl)));
    auto f = [&tables, &com](const double& x, const std::int32_t&) {
      return interval_confidence(tables, com, x);
    };
    com.cache.mmax_pending = false;
    com.cache.pass_sizes.ready = false;

    double fbot = 0.0;
    if (mub > 0.0 && (fbot = f(botmu, 1)) > 0.0) {
      add_flag(iflag, Flag::BackgroundExcludesAll);
      out.limit = 0.0;
      out.flags = iflag;
      out.road = Road::lower_bound_excluded;
      return out;
    }

    if (settings.root_choice == RootChoice::LastCrossing) {
      if (!(mub > 0.0)) fbot = f(botmu, 1);
      // Above the top shown for the list's whole-range size every mean is excluded: the scan
      // ends there (the same crossings within the root accuracy, see proven_top.h).
      const double scan_top = last_crossing_top(tables, com, botmu, topmu);
      // Near zero, evaluations from one size where bounds show it the maximum (FupCache::Dominant).
      struct DominantOn {
        FupCache::Dominant& dom;
        DominantOn(FupCache::Dominant& d, bool on) : dom(d) {
          dom.on = on;
          dom.lo = dom.tried_lo = 1.0;
          dom.hi = dom.tried_hi = 0.0;
        }
        ~DominantOn() { dom.on = false; }
      } dominant(com.cache.dominant, mub == 0.0 && n < kPrunedEvents && com.test.dominant_allowed);
      const CrossingScan scan =
          last_crossing(tables, com, botmu, scan_top, fbot, ScanSteps{}, state.excluded);
      if (scan.found) {
        mu = scan.limit;
        if (com.istat > 4) add_flag(iflag, Flag::RootSearchFailed);
        if (!state.excluded.empty()) add_flag(iflag, Flag::LaterCrossing);
        for (ExcludedRange& e : state.excluded) {
          e.low = std::max(0.0, e.low - mub);
          e.high -= mub;
        }
      } else {
        // No crossing into exclusion below the top: the failure of the main root search, with
        // the root finder's message when the ends have the same sign (their values reused).
        mu = 0.0;
        add_flag(iflag, Flag::RootSearchFailed);
        if (fbot * f(topmu, 2) > 0.0) {
          double r = 0.0;
          auto ends = [&](const double& x, const std::int32_t& i) {
            return x == botmu ? fbot : f(x, i);
          };
          RZERO(botmu, topmu, mu, r, kEps, kMaxEvaluations, ends);
        }
      }
      out.ranges = &state.excluded;
    } else {
      // The root searches and the scan of one event list evaluate some means twice (the root's
      // confirmation again at acceptance, the scan's bracket ends again in its root search).
      struct Recent {
        FupCache& cache;
        Recent(FupCache& c, bool on) : cache(c) {
          cache.recent_on = on;
          cache.recent_count = cache.recent_next = 0;
        }
        ~Recent() { cache.recent_on = false; }
      } recent(com.cache, mub == 0.0 && com.test.recent_allowed);
      double r = 0.0;
      RZERO(botmu, topmu, mu, r, kEps, kMaxEvaluations, f);
      if (r < 0.0 || com.istat > 4) add_flag(iflag, Flag::RootSearchFailed);

      auto scan = [&tables, &com](double x, double fupbot, int step) {
        return scan_step(tables, com, x, fupbot, step);
      };
      auto run = [&tables, &com](int step, double& x, double fupbot) {
        // A grid without a memo (FupCache::PassSizes::Grid) has no steps to pass over.
        if (com.cache.pass_sizes.grid == FupCache::PassSizes::Grid::foreign) return 0;
        return scan_run(tables, com, step, x, fupbot);
      };
      i1 = specified_root_scan(mu, cl, mucand, f, scan, run);
    }
  }

  double result = mu - mub;
  // The last crossing never lies below the background; a failed search gives 0, not -mub.
  if (settings.root_choice == RootChoice::LastCrossing) result = std::max(result, 0.0);
  if (i1 > 2) {
    // Three roots: the limit is the top of the second range of excluded means. Two roots: the
    // scan closed the range it opened, so the limit is the main root, unless the second root
    // lies above it.
    result = i1 > 3 ? mucand[3] - mub : std::max(mu, mucand[2]) - mub;
    rec.exclude_low[1] = mucand[1] - mub;
    rec.exclude_low[2] = mucand[2] - mub;
    out.has_excluded = true;
    out.excluded = {rec.exclude_low[1], rec.exclude_low[2]};
    add_flag(iflag, Flag::MultipleRoots);
  }
  if (iflagopt == 1) add_flag(iflag, Flag::ChosenSizeStatus1);
  if (iflagopt == 2) add_flag(iflag, Flag::ChosenSizeStatus2);

  // Optimum interval: the first interval of the maximising size with the largest signal share.
  const std::int64_t mmax = com.mmax;
  if (mmax < 0 || mmax > n) {
    rec.endpoints[1] = 0;  // no size of this event list gave a positive level
    rec.endpoints[2] = 0;
  } else {
    double best = -1.0;
    std::int64_t ibest = 0;
    for (std::int64_t i = 0; i <= n - mmax; ++i) {
      const double d = fc[i + mmax + 1] - fc[i];
      if (d > best) {
        best = d;
        ibest = i;
      }
    }
    rec.endpoints[1] = ibest;
    rec.endpoints[2] = ibest + mmax + 1;
  }
  out.limit = result;
  out.flags = iflag;
  return out;
}

}  // namespace detail

// ---- flags, statuses, roads ----

bool has_flag(std::int64_t word, Flag flag) {
  switch (flag) {
    // 192 holds the bit of 64: the two bits together are BackgroundExcludesAll.
    case Flag::RootSearchFailed:
    case Flag::BackgroundExcludesAll:
      return (word & static_cast<std::int64_t>(Flag::BackgroundExcludesAll)) ==
             static_cast<std::int64_t>(flag);
    default: return (word & static_cast<std::int64_t>(flag)) != 0;
  }
}

std::string_view flag_name(Flag flag) {
  switch (flag) {
    case Flag::LargeMeanNotConverged: return "estimate-not-converged";
    case Flag::LargeMeanStatus1: return "estimate-y-status-1";
    case Flag::LargeMeanStatus2: return "estimate-y-status-2";
    case Flag::ChosenSizeStatus1: return "limit-y-status-1";
    case Flag::ChosenSizeStatus2: return "limit-y-status-2";
    case Flag::RootSearchFailed: return "search-failed";
    case Flag::BackgroundExcludesAll: return "background-excludes-all";
    case Flag::MultipleRoots: return "multiple-roots";
    case Flag::LaterCrossing: return "later-crossing";
  }
  return "unknown";
}

std::string_view flag_description(Flag flag) {
  switch (flag) {
    case Flag::LargeMeanNotConverged:
      return "the large-mean estimate did not converge in five passes; the root search was used";
    case Flag::LargeMeanStatus1:
      return "the large-mean estimate used mapped small-fraction deviations (status 1)";
    case Flag::LargeMeanStatus2:
      return "the large-mean estimate used normal-formula deviations (status 2)";
    case Flag::ChosenSizeStatus1:
      return "the interval that gave the large-mean limit used a mapped small-fraction deviation";
    case Flag::ChosenSizeStatus2:
      return "the interval that gave the large-mean limit used a normal-formula deviation";
    case Flag::RootSearchFailed:
      return "the root search failed or its last table lookup reported a status above 4";
    case Flag::BackgroundExcludesAll:
      return "the background alone is already excluded at the lower bound: the limit is 0";
    case Flag::MultipleRoots: return "the multiple-root scan found at least two roots";
    case Flag::LaterCrossing:
      return "a later crossing moved the limit: lower means are excluded in the ranges listed";
  }
  return "unknown flag";
}

std::vector<FlagEntry> decode_flags(std::int64_t word) {
  std::vector<FlagEntry> found;
  std::int64_t rest = word;
  // The named flags, 192 before 64 so that its bits are taken first.
  auto take = [&](Flag f) {
    const auto value = static_cast<std::int64_t>(f);
    if ((rest & value) == value) {
      rest &= ~value;
      found.push_back({value, std::string(flag_name(f)), std::string(flag_description(f))});
    }
  };
  take(Flag::BackgroundExcludesAll);
  for (const Flag f : kAllFlags)
    if (f != Flag::BackgroundExcludesAll) take(f);
  auto unknown = [&](std::int64_t v) {
    found.push_back({v, "unknown-" + std::to_string(v), "undocumented flag value " + std::to_string(v)});
  };
  for (int bit = 0; bit < 63 && rest != 0; ++bit) {
    const std::int64_t v = std::int64_t{1} << bit;
    if (rest & v) {
      rest &= ~v;
      unknown(v);
    }
  }
  if (rest != 0) unknown(rest);  // the sign bit
  // Increasing value (192 was taken before 64 only to claim its bits). The values are distinct
  // (each claims bits no other holds), so a plain sort gives one order; std::stable_sort's
  // temporary buffer is reported as an alloc-dealloc mismatch by AddressSanitizer with this
  // libstdc++.
  std::sort(found.begin(), found.end(),
            [](const FlagEntry& a, const FlagEntry& b) { return a.value < b.value; });
  return found;
}

std::vector<std::string> flag_words(std::int64_t word) {
  std::vector<std::string> words;
  for (FlagEntry& f : decode_flags(word)) words.push_back(std::move(f.word));
  return words;
}

std::string_view status_name(Status status) {
  switch (status) {
    case Status::ok: return "ok";
    case Status::too_many_events: return "too_many_events";
    case Status::background_fractions_missing: return "background_fractions_missing";
    case Status::cl_out_of_range: return "cl_out_of_range";
    case Status::fmin_index_out_of_range: return "fmin_index_out_of_range";
    case Status::critical_value_out_of_range: return "critical_value_out_of_range";
    case Status::unsupported_setting: return "unsupported_setting";
  }
  return "unknown";
}

std::string_view road_name(Road road) {
  switch (road) {
    case Road::none: return "none";
    case Road::closed_form: return "closed_form";
    case Road::large_mean_estimate: return "large_mean_estimate";
    case Road::root_search: return "root_search";
    case Road::lower_bound_excluded: return "lower_bound_excluded";
  }
  return "unknown";
}

// ---- workspace ----

Workspace::Workspace() : state_(std::make_unique<detail::EngineState>()) {}
Workspace::Workspace(std::int64_t events) : Workspace() { reserve(events); }
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;
void Workspace::reserve(std::int64_t events) { state_->reserve(events); }

// ---- the value interface ----

namespace {

Status fail(Result& r, Status s, std::string message) {
  r.status = s;
  r.message = std::move(message);
  return s;
}

std::string shortest(double v) { return common::shortest_text(v); }

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

}  // namespace

ProblemCheck check_problem(const Problem& p) {
  const auto n = static_cast<std::int64_t>(p.fc.size());
  if (n > kMaxEvents) {
    return ProblemCheck{Status::too_many_events,
                std::to_string(n) + ", the number of events, is above " + std::to_string(kMaxEvents)};
  }
  if (p.mub != 0.0 && p.fb.size() != p.fc.size()) {
    return ProblemCheck{Status::background_fractions_missing,
                "a background needs one background fraction per event (" + std::to_string(p.fb.size()) +
                    " for " + std::to_string(n) + " events)"};
  }
  if (!(p.cl >= kClLow && p.cl <= kClHigh)) {
    return ProblemCheck{Status::cl_out_of_range,
                shortest(p.cl) + " is out of the permissible confidence level range."};
  }
  if (p.fmin_index < kFminIndexLow || p.fmin_index > kFminIndexHigh) {
    return ProblemCheck{Status::fmin_index_out_of_range,
                std::to_string(p.fmin_index) + " is out of the permissible value selecting fmin."};
  }
  return {};
}

Status compute_limit(const TableSet& tables, const Problem& p, Workspace& workspace, Result& r) {
  r.status = Status::ok;
  r.message.clear();
  r.limit = 0.0;
  r.flags = 0;
  r.road = Road::none;
  r.optimum = OptimumInterval{};
  r.excluded.clear();
  r.messages.clear();

  const auto n = static_cast<std::int64_t>(p.fc.size());
  if (ProblemCheck bad = check_problem(p); bad.status != Status::ok)
    return fail(r, bad.status, std::move(bad.message));

  detail::EngineState& st = workspace.state();
  st.reserve(n);
  double* fc = st.fc.data();
  fc[0] = 0.0;
  std::copy(p.fc.begin(), p.fc.end(), fc + 1);
  fc[n + 1] = 1.0;
  st.com.test.lowest_x = std::numeric_limits<double>::infinity();
  double* fb = st.fb.data();
  if (p.mub != 0.0) {
    fb[0] = 0.0;
    std::copy(p.fb.begin(), p.fb.end(), fb + 1);
    fb[n + 1] = 1.0;
  }
  const detail::SearchProblem problem{n, fc, fb, p.mub, p.cl, p.fmin_index, p.settings};
  detail::prepare_problem(st, problem, detail::Preparation::problem);

  records::MessageCapture capture(r.messages);
  detail::SearchOutcome out;
  try {
    out = detail::search_limit(tables, st, problem);
  } catch (const detail::CriticalValueStop& s) {
    const auto e = static_cast<tables::CMaxinfError>(s.error);
    return fail(r, Status::critical_value_out_of_range, trimmed(tables::cmaxinf_message(e, s.cl, s.ifmin)));
  }
  r.limit = out.limit;
  r.flags = out.flags;
  r.road = out.road;
  if (out.has_excluded) r.excluded.push_back(out.excluded);
  if (out.ranges != nullptr) r.excluded.assign(out.ranges->begin(), out.ranges->end());
  if (n == 0) {
    r.optimum = {true, 0, 1, 0.0, 1.0, 0};
  } else if (out.road != Road::lower_bound_excluded) {
    const std::int64_t lo = st.rec.endpoints[1], hi = st.rec.endpoints[2];
    if (lo >= 0 && lo < hi && hi <= n + 1) r.optimum = {true, lo, hi, fc[lo], fc[hi], hi - lo - 1};
  }
  return Status::ok;
}

Result compute_limit(const TableSet& tables, const Problem& problem) {
  Workspace ws;
  Result r;
  compute_limit(tables, problem, ws, r);
  return r;
}

}  // namespace upperlim
