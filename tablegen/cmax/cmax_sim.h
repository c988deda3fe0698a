// Critical values of CMax by simulation: signal-only experiments at one mean, their CMax for every
// minimum-fraction plane through the engine's own code, and the empirical quantiles.
//
// Contract
// - Trial t of a column with T trials draws everything from Stream(seed, file, t): its first
//   uniform U gives the stratified uniform u = (t + U) / T, the event count N is the Poisson
//   quantile at u, and the next N uniforms, sorted, are the event positions. The same trial thus
//   uses the same numbers at every mean (common random numbers), and each count's share of the
//   trials matches the Poisson law to 1/T.
// - CMax is computed by the engine's interval table (one thread per trial) and cmax_of_events,
//   that is through the lookups ConfLevNew / Cinf on the table set of load_interval_lookups.
// - An experiment's CMax is an atom when the maximising interval is the whole range (size k = the
//   first m with f(m) >= 1): its value is then the end-point level of k events at this mean,
//   shared by every experiment with that k.
// - Nothing here allocates per trial; work arrays live in a caller-owned Workspace.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tablegen/cmax/cmax_prune.h"
#include "common/poisson.h"
#include "tablegen/common/rng.h"
#include "tables/table_set.h"

namespace tablegen::cmax {

inline constexpr int kMaxPlanes = 7;
inline constexpr double kMeanMax = 54.5;  // boundary of the engine's finite-mean lookups
// The engine's minimum fractions: single-precision values widened to double.
inline constexpr double kFmins[kMaxPlanes] = {0.0,
                                              0.009999999776482582,
                                              0.019999999552965164,
                                              0.05000000074505806,
                                              0.10000000149011612,
                                              0.20000000298023224,
                                              0.5};

// Event counts are drawn by inverting the Poisson distribution function.
using common::PoissonInverse;

// Work arrays of one thread: event positions, the interval table, the pruned pass's arrays and
// its bound of the large-mean lookup (made from the table set on first use).
struct Workspace {
  std::vector<double> fc;  // 0 .. n + 1
  std::vector<double> f;   // 0 .. n
  PruneScratch prune;
  std::unique_ptr<CinfBound> bound;
  const tables::TableSet* bound_of = nullptr;
  // Above the finite-mean range, CMax comes from the pruned pass (large_mean_cmax) for lists of
  // at least prune_from events; plain = true computes the whole interval table and passes over
  // every size for every list (the same results; for comparisons).
  bool plain = false;
  std::int64_t prune_from = 768;  // below, the whole table is as cheap
  PruneStats stats;
  void reserve(std::int64_t nmax);
};

// One experiment's result in one plane.
struct Entry {
  double cmax;
  std::int32_t atom;  // whole-range size k when the value is that atom, else -1
};

// Sorts x[0 .. n-1] into increasing order; made for values in [0, 1) (any others are sorted too,
// only more slowly): counted into n buckets by floor(n x), then one insertion pass, which moves
// values only within their bucket. The same array as std::sort (no NaN).
void sort_unit_values(double* x, std::int64_t n);

// Draws trial t's event list: fc[0] = 0, fc[1..n] the sorted positions, fc[n+1] = 1; returns n.
// fc must hold pinv.nmax() + 2 entries.
std::int64_t draw_trial(std::uint64_t seed, FileId file, std::int64_t trials, std::int64_t t,
                        const common::PoissonInverse& pinv, double* fc);

struct TrialCounts {
  std::int64_t failed = 0;  // trials whose lookups reported status 2 (CMax as reached so far)
};

// Simulates trials t = t0 .. t1 - 1 of a column with `trials` trials at mean pinv.mean(), for the
// planes fmins (1 to 7 of kFmins). Entry of trial t, plane j: out[j * stride + (t - t0)].
void simulate_trials(std::uint64_t seed, FileId file, std::int64_t trials, std::int64_t t0,
                     std::int64_t t1, const common::PoissonInverse& pinv, std::span<const double> fmins,
                     Entry* out, std::int64_t stride, Workspace& ws, TrialCounts& counts);

// The same for several columns of one file with the same trial count at once (means
// pinvs[k]->mean(), entries of column k to outs[k] as simulate_trials puts them, failures to
// counts[k]). Trial t draws its uniforms once; its sorted positions and interval table are made
// once for each event count and shared by the columns that draw that count (with common random
// numbers neighbouring means mostly do). The entries are those of simulate_trials, bit for bit
// (CMax through the pass over every size, which the pruned pass equals).
void simulate_trials_shared(std::uint64_t seed, FileId file, std::int64_t trials, std::int64_t t0,
                            std::int64_t t1, std::span<const common::PoissonInverse* const> pinvs,
                            std::span<const double> fmins, std::span<Entry* const> outs,
                            std::int64_t stride, Workspace& ws, std::span<TrialCounts> counts);

// Quantile of one level cl = num / den among `trials` sorted entries.
struct Quantile {
  double q = 0;            // the smallest value c with #(CMax <= c) >= cl * trials
  std::int32_t atom = -1;  // whole-range size k when q is that atom's value, else -1
  std::int64_t le = 0;     // #(CMax <= q)
  std::int64_t lt = 0;     // #(CMax < q)
};
// Rank (1-based) of the level num / den among n values: ceil(num * n / den), exactly.
std::int64_t quantile_rank(std::int64_t num, std::int64_t den, std::int64_t n);
// Quantile of a sorted (by cmax) span for the level num / den.
Quantile quantile_of_sorted(std::span<const Entry> sorted, std::int64_t num, std::int64_t den);
// Sorts entries by value (atoms after equal non-atom values, a total order).
void sort_entries(std::span<Entry> entries);
// The quantiles of the levels (num0 + i) / den, i = 0 .. rows - 1 (num0 >= 0, increasing levels),
// of entries in any order: out[i] = quantile_of_sorted(sorted entries, num0 + i, den), exactly.
// Only the entries at and above the lowest level's rank are sorted (the others are just moved
// below them), so the entries are left reordered.
void quantiles_of(std::span<Entry> entries, std::int64_t num0, int rows, std::int64_t den,
                  Quantile* out);

// Collapsed-strata estimate of the standard error of the level #(CMax <= c) / T, from the entries
// in trial order: sqrt(sum over pairs (2i, 2i+1) of (y_2i - y_2i+1)^2) / T, y = 1{CMax <= c}.
// It is never below the true stratified error on average, and below the binomial bound
// sqrt(cl (1 - cl) / T) when stratification helps.
double stratified_level_se(std::span<const Entry> in_trial_order, double c);

// Loads the interval-level tables (ConfLevNew, ConfLev, Cinf) from dir as a table set, once per
// process, with the levels near the whole range from their deficit when `deficit_levels`
// (tables::TableOptions::deficit_levels: the lookups of the general interface) or by the rule of
// the specified interface. False, with a message, when a file is missing or does not load. Later
// calls only report a different dir or rule.
bool load_interval_lookups(const std::string& dir, bool deficit_levels = false);
// That table set, shared read-only by the threads; before load_interval_lookups, the lookups'
// default set (the working directory).
const tables::TableSet& interval_tables();

// Absolute form of a path (relative to the current directory).
std::string absolute_path(const std::string& path);

}  // namespace tablegen::cmax
