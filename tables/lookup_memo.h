// A memo of the finite-mean lookups at trial means that recur: for each such mean, the critical
// value and, per interval size, the part of the level lookup that depends on the size and the
// mean alone (the bracketing lists interpolated to the mean, and P(m+1, mu)).
//
// The multiple-root scan evaluates the interval confidence function on the same grid of means
// (2.5 + 0.01 k, accumulated) for most event lists, and every root search starts at the same two
// bounds for a given event count, so a memo kept over a run's problems serves most of a batch's
// lookups. Every answer is the direct lookup's value and status, bit for bit: the memo keeps the
// results of the same operations in the same order. Each prepared size also keeps its bound (the
// largest level it can give at that mean), which lets the scan's sign passes skip sizes that
// cannot reach the critical value.
//
// Contract
// - One memo belongs to one thread at a time (a workspace holds one); it reads the table set it
//   is given and nothing else. It allocates once, when the first mean is memoised: room for
//   kMaxMeans means (about 3.7 MB, touched only as it fills).
// - A mean is memoised from its third sighting on (the means inside a root search seldom recur),
//   for 0 < mu <= 54.5, up to kMaxMeans means; sizes m = 0 .. kSizes - 1. A call with another
//   table set, or after the default set dropped a family for a reload, starts the memo afresh.
//   A find tries the successor of the mean found last before the hash table (a scan asks for
//   its grid in order).
// - Table families are read when the direct lookup would read them, so that the default set loads
//   its files at the same moments.
// - GAMDIS writes no message for the arguments the memo keeps (0 < mu <= 54.5, m < 16: its sums
//   converge there), so memoised values lose none.
// - What it pays (callgrind, instructions; memo switched off for every problem against on): the
//   batch program on 10,000 hypotheses of bench/make_ulinput 554,256 against 92,821 per
//   hypothesis; last-crossing limits of bench/limit_cost (n 1 to 10, 300 lists) 2.0 % more.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>

#include "tables/families.h"
#include "tables/grids.h"
#include "tables/level_interp.h"
#include "tables/lookups.h"
#include "tables/table_set.h"

namespace tables {

namespace detail {

using FinePrep = LevelPrep<ConfLevNewFamily::Table::kLevels>;
using CoarsePrep = LevelPrep<ConfLevFamily::Table::kLevels>;
inline constexpr int kFineSizes = ConfLevNewFamily::Table::kSizes;

// The memo of one trial mean, for sizes m = 0 .. K - 1.
template <int K>
struct MeanMemo {
  double mu;
  bool has_cmax;  // the critical value at the last (cl, ifmin) asked for
  double cmax_cl;
  std::int64_t cmax_ifmin;
  double cmax_value;
  MeanMemo* next;  // the memo found right after this one the last time (a guess for the next find)
  // use[m]: size m not prepared yet (0), prepared from the finer table (kFine: fine[m]) or from
  // the coarse one (kCoarse: coarse[m]). Which table serves a size at a mean is fixed for a set.
  static constexpr std::uint8_t kFine = 1, kCoarse = 2;
  std::uint8_t use[K];
  std::uint32_t prepared_bits;  // bit m for each prepared size m < 32
  // live_bits (once live_known): the prepared sizes (of prepared_bits as it was at
  // live_prepared) whose bound is not below the critical value live_cv (its bits): see
  // LevelsAt::live_sizes.
  bool live_known;
  std::uint32_t live_prepared;
  std::uint32_t live_bits;
  std::uint64_t live_cv;
  // bound[m], once size m is prepared: the largest level the lookup of size m at this mean gives
  // for a content 0 < x <= 1.00001 mu (NaN aside), kept beside the flags so that a pass that
  // only compares bounds reads one or two lines per mean.
  double bound[K];
  // The per-run content table of the sign passes: for the critical value th_cv (its bits), the
  // contents below / above which size m's level is below / above it and above 0
  // (level_thresholds), for the sizes of th_bits.
  std::uint64_t th_cv;
  std::uint32_t th_bits;
  double th_below[K];
  double th_above[K];
  double th_positive[K];
  FinePrep fine[kFineSizes];    // sizes the finer table serves (mu <= 12, m <= 5, while it is on)
  CoarsePrep coarse[K];         // the other sizes: the coarse table, or P(m+1, mu) beyond it
  void start(double mean) {
    mu = mean;
    has_cmax = false;
    next = nullptr;
    for (std::uint8_t& u : use) u = 0;
    prepared_bits = 0;
    live_known = false;
    live_prepared = 0;
    live_bits = 0;
    live_cv = 0;
    th_cv = 0;
    th_bits = 0;
  }
};

void prepare_fine(const ConfLevNewFamily& fine, std::int64_t m, double mu, FinePrep& p);
void prepare_coarse(const TableSet& t, std::int64_t m, double mu, CoarsePrep& p);

// conflevnew(t, m, x, mu, icode) at a memoised mean mu, for one pass over the sizes.
// `hints` (optional) start the searches where the latest lookup of the same size ended.
template <int K>
class LevelsAt {
 public:
  LevelsAt(const TableSet& t, MeanMemo<K>& at, LevelHints* hints = nullptr)
      : t_(t), at_(at), hints_(hints) {}
  [[gnu::always_inline]] double conflevnew(std::int64_t m, double x, std::int64_t& icode) {
    const double mu = at_.mu;
    if (m < 0 || m >= K) return tables::conflevnew(t_, m, x, mu, icode);
    std::uint8_t use = at_.use[m];
    if (use == 0) use = prepare_size(m);
    DeficitMemo* const ratios = hints_ != nullptr ? &hints_->ratios : nullptr;
    if (use == MeanMemo<K>::kCoarse) {
      return level_from_prep(at_.coarse[m], x, mu, icode,
                             hints_ != nullptr ? hints_->coarse_at(m) : nullptr, ratios);
    }
    return level_from_prep(at_.fine[m], x, mu, icode,
                           hints_ != nullptr ? hints_->fine_at(m) : nullptr, ratios);
  }

  // For 0 <= m < K: prepares size m where conflevnew(m, ., .) would prepare it (reading the same
  // families) and gives the largest level conflevnew(m, x, .) returns for 0 < x <= 1.00001 mu, a
  // NaN level aside: the level list's end value, to which every interpolated level is clamped,
  // or the one value of a size without a list. +infinity for a size with invalid arguments.
  [[gnu::always_inline]] double bound(std::int64_t m) {
    if (at_.use[m] == 0) prepare_size(m);
    return at_.bound[m];
  }

  // The prepared sizes m < 32 (bit m) whose bound is not below cv, NaN bounds included: every
  // other prepared size gives a level below cv for 0 < x <= 1.00001 mu.
  std::uint32_t live_sizes(double cv) {
    const auto key = std::bit_cast<std::uint64_t>(cv);
    if (!at_.live_known || at_.live_prepared != at_.prepared_bits || at_.live_cv != key) {
      std::uint32_t live = 0;
      for (int m = 0; m < K && m < 32; ++m) {
        if ((at_.prepared_bits >> m & 1u) != 0 && !(at_.bound[m] < cv)) live |= 1u << m;
      }
      at_.live_bits = live;
      at_.live_known = true;
      at_.live_prepared = at_.prepared_bits;
      at_.live_cv = key;
    }
    return at_.live_bits;
  }

  // The content table's entries for cv and the prepared sizes of `bits` (m < 32), worked out on
  // first use and kept while the mean's critical value stays cv.
  const MeanMemo<K>& thresholds(double cv, std::uint32_t bits) {
    const auto key = std::bit_cast<std::uint64_t>(cv);
    if (at_.th_cv != key) {
      at_.th_cv = key;
      at_.th_bits = 0;
    }
    std::uint32_t todo = bits & at_.prepared_bits & ~at_.th_bits;
    while (todo != 0) {
      const int m = std::countr_zero(todo);
      todo &= todo - 1;
      const LevelThresholds th =
          at_.use[m] == MeanMemo<K>::kCoarse ? level_thresholds(at_.coarse[m], at_.mu, cv)
                                              : level_thresholds(at_.fine[m], at_.mu, cv);
      at_.th_below[m] = th.below;
      at_.th_above[m] = th.above;
      at_.th_positive[m] = th.positive;
      at_.th_bits |= 1u << m;
    }
    return at_;
  }

 private:
  template <class Prep>
  static double bound_of(const Prep& p) {
    return p.kind == Prep::invalid ? std::numeric_limits<double>::infinity() : p.value;
  }
  // Size m at its first use at this mean: the table that serves it is chosen as the direct
  // lookup chooses it, reading the finer table's family where that lookup reads it (a prepared
  // size needs no read: its family was there when it was prepared, and the memo starts afresh
  // when the set drops a family).
  [[gnu::noinline]] std::uint8_t prepare_size(std::int64_t m) {
    const double mu = at_.mu;
    if (fine_ == nullptr) fine_ = &t_.conflevnew();
    if (mu > 12.0 || m > 5 || !fine_->usenew) {  // the hand-over to the coarse table
      prepare_coarse(t_, m, mu, at_.coarse[m]);
      at_.bound[m] = bound_of(at_.coarse[m]);
      at_.use[m] = MeanMemo<K>::kCoarse;
    } else {
      prepare_fine(*fine_, m, mu, at_.fine[m]);
      at_.bound[m] = bound_of(at_.fine[m]);
      at_.use[m] = MeanMemo<K>::kFine;
    }
    if (m < 32) at_.prepared_bits |= 1u << m;
    return at_.use[m];
  }

  const TableSet& t_;
  MeanMemo<K>& at_;
  LevelHints* hints_;
  const ConfLevNewFamily* fine_ = nullptr;
};

// conflevnew(t, m, x, mu, icode) for one pass over the sizes at a mean that is not memoised: the
// logarithm of mu and its bin in each table are worked out once for the pass (MeanBin), and the
// searches start from `hints`. The same values and statuses; the families are read at every
// lookup, as the direct lookup reads them.
// What it pays (callgrind, instructions per limit, direct lookups in fup's pass in its place):
// last-crossing limits of bench/limit_cost (cl 0.9) 3.7 % more with direct lookups at n 1 to 10,
// 8.8 % at 20 to 30, 7.3 % at 40 to 50; on the batch program's road (the specified root choice,
// small lists) direct lookups would be 1.1 % cheaper (91,783 against 92,821 per hypothesis). Kept
// for the default road of the scan, Python and the tool.
class LevelsOnce {
 public:
  static constexpr int kHeads = 16;  // sizes whose head (rules 4 to 7) bound() keeps for the pass

  LevelsOnce(const TableSet& t, double mu, LevelHints& hints) : t_(t), mu_(mu), hints_(hints) {}
  [[gnu::always_inline]] double conflevnew(std::int64_t m, double x, std::int64_t& icode) {
    const ConfLevNewFamily& fam = t_.conflevnew();
    const bool kept = m >= 0 && m < kHeads && (kept_ >> m & 1u) != 0;
    if (mu_ > grids::kFineMeanTop || m > grids::kFineSizeTop || !fam.usenew) {
      const auto& table = t_.conflev().cltab;
      if (kept && in_domain(x)) {
        return level_tail(table, heads_[m], coarse_, m, x, mu_, icode, hints_.coarse_at(m),
                          &hints_.ratios);
      }
      return level_lookup_at(table, grids::kCoarseBinsPerLog, coarse_, m, x, mu_, icode,
                             hints_.coarse_at(m), &hints_.ratios);
    }
    if (kept && in_domain(x)) {
      return level_tail(fam.cltabnew, heads_[m], fine_, m, x, mu_, icode, hints_.fine_at(m),
                        &hints_.ratios);
    }
    return level_lookup_at(fam.cltabnew, grids::kFineBinsPerLog, fine_, m, x, mu_, icode,
                           hints_.fine_at(m), &hints_.ratios);
  }

  // For a content x where the lookup of size m reaches its rule 4 (mu >= 0, 0 <= m < kHeads,
  // 0 < x <= 1.00001 mu): the largest level conflevnew(m, x', .) gives for any such x', its
  // head worked out (and kept for the pass) as that lookup works it out, reading the same
  // families. NaN where x is outside that range (no bound).
  double bound(std::int64_t m, double x) {
    if (m < 0 || m >= kHeads || !in_domain(x)) return std::numeric_limits<double>::quiet_NaN();
    if ((kept_ >> m & 1u) == 0) {
      const ConfLevNewFamily& fam = t_.conflevnew();
      if (mu_ > grids::kFineMeanTop || m > grids::kFineSizeTop || !fam.usenew) {
        heads_[m] = level_head(t_.conflev().cltab, grids::kCoarseBinsPerLog, coarse_, m, mu_);
      } else {
        heads_[m] = level_head(fam.cltabnew, grids::kFineBinsPerLog, fine_, m, mu_);
      }
      kept_ |= 1u << m;
    }
    return heads_[m].value;
  }

  // An upper bound of bound(m, x) that needs no GAMDIS where the table allows (NaN where bound
  // gives NaN): a head known without GAMDIS's end point (rules 4 and 6, or a list whose end point
  // is worked out anyway) is kept for the pass, as bound keeps it, and is its own bound; for a
  // list whose end point the lookup leaves lazy, the end point's bound at the bin's upper mean
  // mean(i + 1): P(m + 1, mu) rises with mu and GAMDIS errs against it by less than kEndMargin
  // in all over the bin (see kEndMargin), so for mu <= mean(i + 1) in the bin
  //   GAMDIS(mu, m + 1) <= GAMDIS(mean(i + 1), m + 1) + kEndMargin = top_low[i + 1][m] + 2 kEndMargin,
  // top_low being GAMDIS there less kEndMargin; +infinity where that bound is missing.
  double bound_above(std::int64_t m, double x) {
    if (m < 0 || m >= kHeads || !in_domain(x)) return std::numeric_limits<double>::quiet_NaN();
    if ((kept_ >> m & 1u) != 0) return heads_[m].value;
    const ConfLevNewFamily& fam = t_.conflevnew();
    if (mu_ > grids::kFineMeanTop || m > grids::kFineSizeTop || !fam.usenew) {
      return head_above(t_.conflev().cltab, grids::kCoarseBinsPerLog, coarse_, m);
    }
    return head_above(fam.cltabnew, grids::kFineBinsPerLog, fine_, m);
  }

  // The family reads of conflevnew(m, ., .), without the lookup.
  void touch(std::int64_t m) {
    const ConfLevNewFamily& fam = t_.conflevnew();
    if (mu_ > grids::kFineMeanTop || m > grids::kFineSizeTop || !fam.usenew) t_.conflev();
  }

 private:
  bool in_domain(double x) const { return mu_ >= 0.0 && x > 0.0 && x <= 1.00001 * mu_; }
  template <class Table>
  double head_above(const Table& t, double bins_per_log, MeanBin& bin, std::int64_t m) {
    const LevelHead h = level_head(t, bins_per_log, bin, m, mu_, true);
    if (h.known) {  // the head bound() would keep (its lazy and eager forms agree here)
      heads_[m] = h;
      kept_ |= 1u << m;
      return h.value;
    }
    const double low = t.top_low[bin.i][m];  // bin.i <= kMeans - 1: mean(i + 1) is listed
    return mu_ <= t.mean[bin.i] && low > -0.5 ? low + 2.0 * detail::kEndMargin : std::numeric_limits<double>::infinity();
  }

  const TableSet& t_;
  double mu_;
  LevelHints& hints_;
  MeanBin fine_, coarse_;
  std::uint32_t kept_ = 0;
  LevelHead heads_[kHeads];
};

}  // namespace detail

class LookupMemo {
 public:
  static constexpr int kSizes = 16;
  static constexpr int kMaxMeans = 512;
  static constexpr double kHighestMean = 54.5;

  using Mean = detail::MeanMemo<kSizes>;
  using Levels = detail::LevelsAt<kSizes>;
  using Hints = detail::LevelHints;

  LookupMemo();
  ~LookupMemo();
  LookupMemo(LookupMemo&&) noexcept;
  LookupMemo& operator=(LookupMemo&&) noexcept;
  LookupMemo(const LookupMemo&) = delete;
  LookupMemo& operator=(const LookupMemo&) = delete;

  // The memo of trial mean mu on table set t, or nullptr while mu is not memoised.
  Mean* find(const TableSet& t, double mu);

  // cmaxinf(t, cl, ifmin, mu, error) at the memo's mean mu: the same value and error.
  static double cmaxinf(const TableSet& t, Mean& at, double cl, std::int64_t ifmin,
                        CMaxinfError& error) {
    if (at.has_cmax && std::bit_cast<std::uint64_t>(at.cmax_cl) == std::bit_cast<std::uint64_t>(cl) &&
        at.cmax_ifmin == ifmin) {
      error = CMaxinfError::none;
      return at.cmax_value;
    }
    return cmaxinf_kept(t, at, cl, ifmin, error);
  }

  void clear();
  std::int64_t means() const;  // means memoised
  // Changes whenever the memo starts afresh (its means' addresses then no longer hold).
  std::uint64_t epoch() const;
  // Switched off, find gives nullptr (every lookup goes direct); for comparisons.
  void set_enabled(bool on);

 private:
  static double cmaxinf_kept(const TableSet& t, Mean& at, double cl, std::int64_t ifmin,
                             CMaxinfError& error);
  struct Store;
  std::unique_ptr<Store> store_;
};

// The level lookups at one fixed mean for many event lists (the table generator's columns):
// conflevnew(t, m, x, mu, icode) for m = 0 .. kSizes - 1 prepared on first use, larger sizes
// and means outside 0 < mu <= 54.5 direct; the same values and statuses. For one thread; about
// 30 kB.
class MeanLevels {
 public:
  static constexpr int kSizes = 128;
  MeanLevels(const TableSet& t, double mu);
  const TableSet& tables() const { return t_; }
  double mean() const { return memo_->mu; }
  double conflevnew(std::int64_t m, double x, std::int64_t& icode) {
    if (!in_range_) return tables::conflevnew(t_, m, x, memo_->mu, icode);
    return levels_.conflevnew(m, x, icode);
  }

 private:
  const TableSet& t_;
  bool in_range_;
  std::unique_ptr<detail::MeanMemo<kSizes>> memo_;
  detail::LevelsAt<kSizes> levels_;
};

}  // namespace tables
