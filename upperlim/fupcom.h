// The engine's per-call record between the limit search, the large-mean estimate and fup, and the
// rest of a workspace's state.
//
// Internal to the engine (and its tests): callers use engine.h or upperlim.h. Index ranges follow
// the event list: f(0 .. n), fc1 and fb1 (0 .. n+1), fmin1(1 .. 7) (entry 0 unused). The arrays
// grow to the largest event list seen and keep entries beyond it from earlier calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tables/lookup_memo.h"
#include "upperlim/fup_bound.h"
#include "upperlim/interval_table.h"
#include "upperlim/engine.h"
#include "upperlim/upperlim.h"

namespace upperlim::detail {

// Caches of fup's evaluations (and of the sign passes that stand in for some of them): they
// never change a result, only how much is looked up. Each says what invalidates it.
struct FupCache {
  // Lookups at recurring trial means, kept over the workspace's calls. Keyed by table set and
  // mean, so no problem invalidates it; it starts afresh (LookupMemo::epoch) when full or on
  // another table set.
  tables::LookupMemo memo;
  // Where each size's latest level search ended: only starting points of searches, valid for
  // any problem.
  tables::LookupMemo::Hints hints = {};
  // A sign evaluation (scan_value) at mean mmax_at left mmax as it was; the full evaluation at
  // mmax_at would have set it (its CMax is positive). Resolved by the next full evaluation;
  // dropped at the start of each root search.
  bool mmax_pending = false;
  double mmax_at = 0.0;
  bool mmax_at_memo = false;  // mmax_at is memoised
  // The latest full evaluations of one limit search (while recent_on: the specified root rule's
  // searches and scan, without a background, set and cleared by search_limit, which also drops
  // them at its start): at a mean seen again the same value, maximising size and status,
  // without the lookups. Kept only where the evaluation had a positive CMax, so that its size
  // does not depend on the size before it.
  struct Recent {
    std::uint64_t x;  // the mean's bits
    double value;
    std::int64_t mmax, istat;
  };
  bool recent_on = false;
  int recent_count = 0, recent_next = 0;
  Recent recent[4] = {};
  struct GridStep;
  // The sizes a pass over this problem's event list looks up (f(m) > fmin, up to the first share
  // of 1), for the sign passes; worked out at the first one of each root search (its start sets
  // ready to false: a new event list, fmin or interval table).
  struct PassSizes {
    bool ready = false;
    bool usable = false;     // all of them below 16, their shares in [1e-200, 1]
    std::uint32_t bits = 0;  // bit m for each
    // share[m]: f(m) for the sizes of bits, -infinity for the others (below every grid share of
    // GridStep, so that the grid's comparisons may run over all sixteen sizes).
    alignas(32) double share[16] = {};
    // The scan's grid for this problem: not looked at yet (unknown), its first step reached by
    // scan_step memoised (memo: the steps are looked up) or not (foreign: a grid that starts
    // elsewhere, every step evaluated without a memo); and the grid's steps once checked.
    enum class Grid : std::int8_t { unknown, memo, foreign } grid = Grid::unknown;
    GridStep* steps = nullptr;
  } pass_sizes;
  // One step of the multiple-root scan's grid, decided from the content table alone (scan_run):
  // the step's mean x, its memo, and per size m of `bits` the shares at which the content x f(m)
  // crosses the memo's thresholds (grid_share): with f = f(m) in [1e-200, 1],
  //   x f > th_above[m]    <=>  f >= above[m]
  //   x f < th_below[m]    <=>  f <  below[m]
  //   x f > th_positive[m] <=>  f >= positive[m]
  // (2 where no share in [1e-200, 1] satisfies the left side).
  // either[m] = min(above[m], below[m]): f < either[m] says both "not above" and "below".
  struct GridStep {
    alignas(32) double above[16];
    alignas(32) double below[16];
    alignas(32) double positive[16];
    alignas(32) double either[16];
    double x;
    tables::LookupMemo::Mean* at;
    std::uint32_t bits;
  };
  // Sixteen steps 16 b .. 16 b + 15 at once, where their means follow one another as the scan
  // accumulates them (x of each step + 0.01 is the next one's): per size the largest above and
  // positive and the smallest either of the sixteen, so that
  //   f(m) >= above[m] for some m       -> every step of the block is above,
  //   f(m) < either[m] for every m and
  //   f(m) >= positive[m] for some m    -> every step is below.
  // Rebuilt from its steps when one of them changed (dirty).
  struct GridBlock {
    alignas(32) double above[16];
    alignas(32) double positive[16];
    alignas(32) double either[16];
    double x0, last, next;  // the first and last step's means, and the mean after the block
    std::uint32_t bits;     // sizes filled in every step
    bool dirty;
  };
  static constexpr int kGridBlocks = 18;  // steps 0 .. 287; the scan's last 12 steps go one by one
  // The grid's steps (300, allocated at first use), valid for the memo's epoch, one table set and
  // one (cl1, if1); a step's entry also names its mean, so a grid that starts elsewhere misses.
  struct GridMemo {
    std::uint64_t epoch = 0;
    const TableSet* set = nullptr;
    std::uint64_t reloads = 0;
    std::uint64_t cl = 0;
    std::int64_t ifmin = 0;
    std::unique_ptr<GridStep[]> steps;
    std::unique_ptr<GridBlock[]> blocks;
  } grid;
  // The last crossing's tops shown from bounds (proven_top.h): per (cl1, if1) slot, top[w] for
  // the lists whose whole-range size is w, 0 where not worked out yet; for one table set (and
  // its reloads). Slots are taken in turn once all are used.
  struct Tops {
    static constexpr std::int64_t kSizes = 32;
    static constexpr int kSlots = 8;
    const TableSet* set = nullptr;
    std::uint64_t reloads = 0;
    struct Slot {
      std::uint64_t cl = 0;  // its bits
      std::int64_t ifmin = 0;  // 0: slot unused
      double top[kSizes] = {};
    } slots[kSlots];
    int next = 0;
  } tops;
  // The last crossing's evaluations from one size (search_limit switches them on for its scan
  // of a list below kPrunedEvents events without a background): where fup was near zero, bounds
  // over a short stretch after it (dominant_size, fup_bound.h) may show one size's level above
  // every other's; at means of that stretch fup is then that size's level less the critical
  // value, and the pass's status that of its last size, so only those two are looked up.
  struct Dominant {
    bool on = false;
    double lo = 1.0, hi = 0.0;    // stretch shown (none while lo > hi)
    double tried_lo = 1.0, tried_hi = 0.0;  // the latest stretch tried
    std::int64_t size = 0, last = 0;  // the dominant size; the pass's last size
  } dominant;
  // The bounds' cache of the last crossing's problem (problem_bounds, fup_bound.h): its columns
  // prepared for set, reloads, cl and ifmin and kept over problems with the same ones, its
  // per-list bounds cleared for each problem. Allocated at first use.
  struct Bounds {
    std::unique_ptr<BoundCache> cols;
    const TableSet* set = nullptr;
    std::uint64_t reloads = 0, cl = 0;
    std::int64_t ifmin = 0;
  } bounds;
};

// Switches and records for the engine's tests and comparisons; no computation reads them except
// as said.
struct FupTest {
  double lowest_x = 0.0;    // lowest trial mean evaluated since compute_limit began
  bool sign_passes = true;  // false: scan_value always evaluates fully
  bool recent_allowed = true;  // false: no evaluation kept within a search (FupCache::recent)
  bool dominant_allowed = true;  // false: no evaluation from one size (FupCache::Dominant)
  bool lean_tries = true;  // false: the last crossing tries stretches as before (ScanSteps)
  std::int64_t dominant_evaluations = 0;  // evaluations from one size since the workspace began
};

// fupcom: the event list and settings the limit search hands to fup (written by prepare_problem
// only), the interval table, and what the latest evaluation leaves (istat, mmax); then the caches
// and the test switches.
struct FupCom {
  std::vector<double> f;    // interval table f(m): largest expected share with m events
  std::int64_t n1 = 0;      // number of events
  double cl1 = 0.0;         // confidence level
  std::int64_t if1 = 0;     // minimum-fraction index 1 .. 7
  double meanmax = 0.0;     // 54.5: finite-mean lookups up to here, large-mean ones above
  std::int64_t istat = 0;   // status of the latest table lookup (5 set by fup itself)
  std::vector<double> fc1;  // copy of the signal fractions (only with a background)
  std::vector<double> fb1;  // copy of the background fractions (only with a background)
  WeightedScratch table_scratch;  // the weighted table's buffers (kept for their capacity)
  double mub1 = 0.0;        // expected background (0: none)
  int threads = 1;          // thread budget of the interval tables (Settings::threads)
  double fmin1[8] = {};     // copy of the minimum-fraction table, entries 1 .. 7
  std::int64_t mmax = 0;    // size that gave CMax in the latest evaluation or estimate
  FupCache cache;
  FupTest test;
};

struct EngineState {
  FupCom com;
  UpperLimCom rec = {};       // end points and excluded range, kept between calls
  std::vector<double> fc;     // the event list with its ends, 0 .. n+1
  std::vector<double> fb;     // the same for the background fractions
  std::vector<ExcludedRange> excluded;  // ranges below the last crossing (kept for its capacity)
  std::size_t reserved = 0;   // entries every array above holds at least (reserve)
  void reserve(std::int64_t events);
};

// A critical-value lookup out of its table's range inside a computation (where the specified
// CMaxinf stops the run): thrown by fup and the large-mean estimate, caught by the entry points.
struct CriticalValueStop {
  int error;  // tables::CMaxinfError
  double cl;
  std::int64_t ifmin;
};

// cmax_of_events through a memo of the lookups at x, `at` being the memo of x: the same results.
// `hints` (optional) start the level searches where the latest ones of each size ended.
bool cmax_of_events(const TableSet& tables, tables::LookupMemo::Mean& at, double x,
                    std::int64_t n, const double* f, std::span<const double> fmins, double meanmax,
                    std::span<double> cmax, std::span<std::int64_t> mmax, std::int64_t& istat,
                    tables::LookupMemo::Hints* hints = nullptr);
// cmax_of_events at a mean without a memo, with the mean's part of the level lookups worked out
// once for the pass (tables::detail::LevelsOnce): the same results.
bool cmax_of_events(const TableSet& tables, tables::LookupMemo::Hints& hints, double x,
                    std::int64_t n, const double* f, std::span<const double> fmins, double meanmax,
                    std::span<double> cmax, std::span<std::int64_t> mmax, std::int64_t& istat);

// An upper bound of every level of size m = a - 1 at mean x (x >= 0.25, a > x + 0.25, logx =
// ln x): a bound of P(N >= a) with a margin for GAMDIS's rounding (see cmax_pruned.cpp); every
// larger size's levels lie below it too. The engine's CMax passes at a finite mean skip the
// sizes from the first whose bound is at most the pass's maximum.
double poisson_tail_bound(double a, double logx, double x);

// cmax_of_events for one fmin at a finite mean 0.25 <= x <= 54.5 (through the memo of x where
// `at` is not null, with the hints either way), for lists of kPrunedEvents or more: the sizes
// whose poisson_tail_bound is at most the pass's maximum so far are not looked up. The same
// maximum, maximising size, status and verdict (cmax_pruned.cpp). Below kPrunedEvents the bounds
// cost more than they save (none pruned a lookup at 20 to 30 events, callgrind on
// bench/limit_cost).
inline constexpr std::int64_t kPrunedEvents = 40;
bool cmax_pruned(const TableSet& tables, tables::LookupMemo::Mean* at,
                 tables::LookupMemo::Hints& hints, double x, std::int64_t n, const double* f,
                 double fmin, std::span<double> cmax, std::span<std::int64_t> mmax,
                 std::int64_t& istat);

// fup on a state: CMax(x) - CMaxinf(cl1, if1, x) for the event list and settings in `com`.
double interval_confidence(const TableSet& tables, FupCom& com, double x);

// Where the sign of CMax(x) - cv lies, from a pass that looks up only the sizes that can decide
// it (cmax_of_events at a memoised mean, one minimum fraction fmin):
//   above      some level exceeds cv and is positive: CMax(x) > cv, CMax(x) > 0;
//   below      every level is below cv and one is positive: 0 < CMax(x) < cv;
//   undecided  neither shown (the full pass decides).
// A size m is skipped when its bound (LevelsAt::bound) is below cv, x f(m) lies in the bound's
// domain and a positive level has been seen, or once a level above cv is seen. Reads the
// families the full pass reads.
enum class SignPass { above, below, undecided };
// With `sizes` (the problem's FupCache::pass_sizes, usable, all of them prepared at this mean), only
// the first size and the sizes whose bound reaches cv are visited.
SignPass cmax_sign_pass(const TableSet& tables, tables::LookupMemo::Mean& at, double x,
                        std::int64_t n, const double* f, double fmin, double cv,
                        tables::LookupMemo::Hints* hints = nullptr,
                        const FupCache::PassSizes* sizes = nullptr);

// The same at a mean without a memo (tables::detail::LevelsOnce), for event lists whose sizes
// are all below 16 and 0 < x <= 54.5 (where the skipped P(m+1, x) would write no message): a
// size's bound is its head, worked out where its lookup would work it out; a size after a level
// above cv only has its families read.
SignPass cmax_sign_pass(const TableSet& tables, tables::LookupMemo::Hints& hints, double x,
                        std::int64_t n, const double* f, double fmin, double cv);

// fup(x) where only a sign change from fupbot (a full value of fup) matters, as in the
// multiple-root scan: the full value when fupbot * fup(x) < 0 may hold, else 0 (or the full
// value). The state afterwards is the full evaluation's, except that mmax may be left pending
// (FupCache::mmax_pending) for the next full evaluation to set.
double scan_value(const TableSet& tables, FupCom& com, double x, double fupbot);
// The same for step `step` (0 .. 299) of the multiple-root scan's grid: where the step's mean is
// memoised with its critical value and content table ready, the sign is decided from the table
// alone (the same answer as scan_value's sign pass); otherwise scan_value.
double scan_step(const TableSet& tables, FupCom& com, double x, double fupbot, int step);
// The grid steps from `step` on (before the last, 299) that the content table alone shows to give
// 0, x being step's mean: their number, with x advanced by 0.01 per step passed (the scan's own
// accumulation) and mmax left pending at the last of them, as scan_step would leave it.
int scan_run(const TableSet& tables, FupCom& com, int step, double& x, double fupbot);

// One problem as the limit search takes it, after the argument checks: the event list with its
// ends, fc(0 .. n+1) (fc(0) = 0, fc(n+1) = 1), and with a background (mub != 0) the background
// fractions fb(0 .. n+1) with theirs (fb is not read without one). Settings::threads is the
// thread budget of the interval tables (0: every core).
struct SearchProblem {
  std::int64_t n = 0;
  const double* fc = nullptr;
  const double* fb = nullptr;
  double mub = 0.0;
  double cl = 0.9;
  std::int64_t ifmin = 1;
  Settings settings;
};

// What prepare_problem writes.
enum class Preparation {
  // What every call stores before the checks of cl and fmin index (UpperLim's order): meanmax,
  // mub1, fmin1, the thread budget, and with a background the copies fc1 and fb1.
  problem,
  // n1, cl1 and if1, written just before the root search (after a converged large-mean
  // estimate they keep the values of an earlier call).
  root_search,
  // Both, and without a background the interval table f: fup ready at any mean, for studies and
  // tests that evaluate interval_confidence directly.
  fup,
};
// The one writer of the problem's fields of state.com (the fields Preparation names). The state
// must hold room for problem.n events (EngineState::reserve). Inline: every limit calls it twice
// with a constant `what` (out of line it cost about 40 instructions per limit of the batch).
inline void prepare_problem(EngineState& state, const SearchProblem& p, Preparation what) {
  FupCom& com = state.com;
  if (what != Preparation::root_search) {
    com.meanmax = kMeanMax;
    com.mub1 = p.mub;
    com.threads = p.settings.threads;
    for (int k = 1; k <= 7; ++k) com.fmin1[k] = kFmin[k];
    if (p.mub != 0.0) {
      std::copy_n(p.fc, p.n + 2, com.fc1.data());
      std::copy_n(p.fb, p.n + 2, com.fb1.data());
    }
  }
  if (what != Preparation::problem) {
    com.n1 = p.n;
    com.cl1 = p.cl;
    com.if1 = p.ifmin;
  }
  if (what == Preparation::fup && p.mub == 0.0) IntervalTable(p.n, p.fc, com.f.data(), com.threads);
}

// The limit search after the argument checks (steps from the interval table on), on a state that
// prepare_problem has prepared for `problem` (Preparation::problem). Writes
// state.rec and state.com as UpperLim does; the flag word, the road and the excluded ranges come
// back in the outcome.
struct SearchOutcome {
  double limit = 0.0;
  std::int64_t flags = 0;  // the flag word (iflag)
  Road road = Road::none;
  bool has_excluded = false;
  ExcludedRange excluded;
  const std::vector<ExcludedRange>* ranges = nullptr;  // last crossing: every excluded range
};
SearchOutcome search_limit(const TableSet& tables, EngineState& state, const SearchProblem& problem);

}  // namespace upperlim::detail

// The specified interface's record: the default workspace's (tests read and set it).
extern upperlim::detail::FupCom& fupcom;

using upperlim::kFmin;
using upperlim::kMeanMax;
static_assert(kMaxEvents == upperlim::kMaxEvents);

// Relative accuracy of the root searches and convergence test of the large-mean estimate:
// 1e-4 as a single-precision value widened to double.
inline constexpr double kEps = static_cast<double>(1e-4F);

// Limit on counted evaluations of each root search.
inline constexpr std::int32_t kMaxEvaluations = 500;

