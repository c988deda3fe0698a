// CMax of one event list at one trial mean: the one place where the engine (fup) and the table
// generator combine the interval table with the interval confidence levels.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tables/lookup_memo.h"
#include "tables/lookups.h"
#include "upperlim/fupcom.h"
#include "upperlim/engine.h"
#include "upperlim/upperlim.h"

// Largest interval confidence level of an event list, for several minimum fractions at once.
//
//   CMax_j(x) = max { C_m : m = 0 .. M, f(m) > fmins[j] },  with
//   C_m = ConfLevNew(m, x f(m), x)                         for x <= meanmax,
//   C_m = Cinf((m - x f(m)) / sqrt(x f(m)), f(m))          for x >  meanmax,
//
// where M is the first size with f(M) >= 1 (that interval is the whole range), or n. CMax_j
// starts at 0 and a size replaces the maximum only if its level is strictly greater, so mmax[j]
// is the smallest maximising size and keeps its value when no level is positive.
//
// Domain: f holds entries 0 .. n; cmax and mmax hold at least fmins.size() entries. Method: one
// pass over the sizes; each level is looked up once, for the smallest fraction, and offered to
// every fmin it takes part for. Errors: a ConfLevNew status of 2 (invalid arguments) stops the
// pass at once with istat = 5 and the result false. Otherwise istat holds the status of the last
// lookup. Reads only its arguments and the table set.
namespace {

// The pass of cmax_of_events, with the finite-mean level lookup `level(m, xm, istat)`.
template <class Level>
bool cmax_pass(const upperlim::TableSet& tables, double x, std::int64_t n, const double* f,
               std::span<const double> fmins, double meanmax, std::span<double> cmax,
               std::span<std::int64_t> mmax, std::int64_t& istat, Level level) {
  const std::size_t nfmin = fmins.size();
  if (nfmin == 0) return true;
  double lowest = fmins[0];
  for (std::size_t j = 0; j < nfmin; ++j) {
    cmax[j] = 0.0;
    if (fmins[j] < lowest) lowest = fmins[j];
  }
  const bool finite_mean = x <= meanmax;
  for (std::int64_t m = 0; m <= n; ++m) {
    const double fm = f[m];
    if (!(fm > lowest)) continue;  // takes part for no fmin
    const double xm = x * fm;
    double c;
    if (finite_mean) {
      c = level(m, xm, istat);
      if (istat == 2) {
        istat = 5;
        return false;
      }
    } else {
      const double y = (static_cast<double>(m) - xm) / std::sqrt(xm);
      c = tables::cinf(tables, y, fm, istat);
    }
    if (nfmin == 1) {  // fup's case
      if (fm > fmins[0] && c > cmax[0]) {
        cmax[0] = c;
        mmax[0] = m;
      }
    } else {
      for (std::size_t j = 0; j < nfmin; ++j) {
        if (fm > fmins[j] && c > cmax[j]) {
          cmax[j] = c;
          mmax[j] = m;
        }
      }
    }
    if (fm >= 1.0) break;  // every larger size is the whole range as well
  }
  return true;
}

// One size of a sign pass: the level at content xm looked up and offered to the pass's largest
// level `best` and to `above` (a positive level over cv). False when the lookup's arguments were
// invalid (status 2); the pass is then undecided.
template <class Levels>
[[gnu::always_inline]] inline bool sign_look(Levels& levels, std::int64_t m, double xm, double cv,
                                             double& best, bool& above) {
  std::int64_t code = 0;
  const double c = levels.conflevnew(m, xm, code);
  if (c > best) best = c;
  if (c > cv && c > 0.0) above = true;
  return code != 2;
}

// What a sign pass found: above cv, below it (a positive largest level under cv), or neither.
inline upperlim::detail::SignPass sign_of(bool above, double best, double cv) {
  using upperlim::detail::SignPass;
  if (above) return SignPass::above;
  return best > 0.0 && best < cv ? SignPass::below : SignPass::undecided;
}

}  // namespace

// The same through a memo of the lookups at x (see tables/lookup_memo.h): the same results.
bool upperlim::detail::cmax_of_events(const TableSet& tables, tables::LookupMemo::Mean& at,
                                      double x, std::int64_t n, const double* f,
                                      std::span<const double> fmins, double meanmax,
                                      std::span<double> cmax, std::span<std::int64_t> mmax,
                                      std::int64_t& istat, tables::LookupMemo::Hints* hints) {
  tables::LookupMemo::Levels levels(tables, at, hints);
  return cmax_pass(tables, x, n, f, fmins, meanmax, cmax, mmax, istat,
                   [&](std::int64_t m, double xm, std::int64_t& code) {
                     return levels.conflevnew(m, xm, code);
                   });
}

// The same at a mean without a memo, the mean's part of the lookups worked out once.
bool upperlim::detail::cmax_of_events(const TableSet& tables, tables::LookupMemo::Hints& hints,
                                      double x, std::int64_t n, const double* f,
                                      std::span<const double> fmins, double meanmax,
                                      std::span<double> cmax, std::span<std::int64_t> mmax,
                                      std::int64_t& istat) {
  tables::detail::LevelsOnce levels(tables, x, hints);
  // Inlined by force, as the level lookup's own pieces (level_tail): left to the compiler they
  // became calls (at commit 91a90bf), 37 % more instructions per
  // last-crossing limit at 20 to 30 events (callgrind, bench/limit_cost).
  return cmax_pass(tables, x, n, f, fmins, meanmax, cmax, mmax, istat,
                   [&](std::int64_t m, double xm, std::int64_t& code)
                       __attribute__((always_inline)) { return levels.conflevnew(m, xm, code); });
}

// The sign pass (see fupcom.h). A size is looked up unless its bound shows that its level stays
// below cv (bound < cv, content inside the bound's domain) and a positive level has been seen, or
// a level above cv has been seen; every size the full pass looks at is still prepared, so that
// the families are read at the same moments. Sizes the memo does not hold are always looked up.
upperlim::detail::SignPass upperlim::detail::cmax_sign_pass(const TableSet& tables,
                                                            tables::LookupMemo::Mean& at, double x,
                                                            std::int64_t n, const double* f,
                                                            double fmin, double cv,
                                                            tables::LookupMemo::Hints* hints,
                                                            const FupCache::PassSizes* sizes) {
  constexpr std::int64_t kSizes = tables::LookupMemo::kSizes;
  tables::LookupMemo::Levels levels(tables, at, hints);
  bool above = false;
  double best = 0.0;
  if (sizes != nullptr && sizes->usable && x >= 1e-100 &&
      (at.prepared_bits & sizes->bits) == sizes->bits) {
    // Every size of the pass is prepared here (the full pass would read no family), and each
    // content x f(m) lies in 0 < x f(m) <= x < 1.00001 x, the bounds' domain: the sizes whose
    // bound is below cv give levels below cv. The first size is looked up for a positive level,
    // then the others in turn until one exceeds cv.
    // First the content table (tables::detail::level_thresholds): each size's content against
    // the contents where its level is known to lie below or above cv; the lookups only where a
    // content falls between them.
    if (cv > 0.0 && cv < 1.0) {
      const auto& th = levels.thresholds(cv, sizes->bits);
      bool open = false, positive = false;
      for (std::uint32_t rest = sizes->bits; rest != 0; rest &= rest - 1) {
        const int m = std::countr_zero(rest);
        const double xm = x * f[m];
        if (xm > th.th_above[m]) return SignPass::above;
        if (!(xm < th.th_below[m])) {
          open = true;
        } else if (xm > th.th_positive[m]) {
          positive = true;
        }
      }
      if (!open && positive) return SignPass::below;
    }
    auto look = [&](int m) { return sign_look(levels, m, x * f[m], cv, best, above); };
    const int first = std::countr_zero(sizes->bits);
    if (!look(first)) return SignPass::undecided;
    std::uint32_t rest = levels.live_sizes(cv) & sizes->bits & ~(1u << first);
    while (rest != 0 && !above) {
      if (!look(std::countr_zero(rest))) return SignPass::undecided;
      rest &= rest - 1;
    }
    return sign_of(above, best, cv);
  }
  const double top = 1.00001 * at.mu;  // the lookup's own bound on a content (its rule 2)
  for (std::int64_t m = 0; m <= n; ++m) {
    const double fm = f[m];
    if (!(fm > fmin)) continue;
    const double xm = x * fm;
    bool look = true;
    if (m < kSizes) {
      const double b = levels.bound(m);
      // Until a positive level is seen, every size is looked up: "below" needs one.
      look = !above && (!(b < cv) || !(xm > 0.0 && xm <= top) || !(best > 0.0));
    }
    if (look && !sign_look(levels, m, xm, cv, best, above)) return SignPass::undecided;
    if (fm >= 1.0) break;
  }
  return sign_of(above, best, cv);
}

// The sign pass at a mean without a memo: as the one above, the bound of a size being its head
// (rules 4 to 7, kept for the pass's lookup of that size); a size after a level above cv only
// has its families read.
upperlim::detail::SignPass upperlim::detail::cmax_sign_pass(const TableSet& tables,
                                                            tables::LookupMemo::Hints& hints,
                                                            double x, std::int64_t n,
                                                            const double* f, double fmin,
                                                            double cv) {
  tables::detail::LevelsOnce levels(tables, x, hints);
  bool above = false;
  double best = 0.0;
  for (std::int64_t m = 0; m <= n; ++m) {
    const double fm = f[m];
    if (!(fm > fmin)) continue;
    const double xm = x * fm;
    if (above) {
      levels.touch(m);
    } else {
      // Until a positive level is seen, every size is looked up: "below" needs one. A NaN bound
      // (no bound) never skips. The bound without GAMDIS first: below cv, the head is too.
      const bool look = !(best > 0.0) ||
                        (!(levels.bound_above(m, xm) < cv) && !(levels.bound(m, xm) < cv));
      if (look && !sign_look(levels, m, xm, cv, best, above)) return SignPass::undecided;
    }
    if (fm >= 1.0) break;
  }
  return sign_of(above, best, cv);
}

bool upperlim::cmax_of_events(tables::MeanLevels& levels, std::int64_t n, const double* f,
                              std::span<const double> fmins, double meanmax, std::span<double> cmax,
                              std::span<std::int64_t> mmax, std::int64_t& istat) {
  return cmax_pass(levels.tables(), levels.mean(), n, f, fmins, meanmax, cmax, mmax, istat,
                   [&](std::int64_t m, double xm, std::int64_t& code) {
                     return levels.conflevnew(m, xm, code);
                   });
}

// Direct lookups: nothing kept between sizes but the table set.
bool upperlim::cmax_of_events(const TableSet& tables, double x, std::int64_t n, const double* f,
                              std::span<const double> fmins, double meanmax, std::span<double> cmax,
                              std::span<std::int64_t> mmax, std::int64_t& istat) {
  return cmax_pass(tables, x, n, f, fmins, meanmax, cmax, mmax, istat,
                   [&](std::int64_t m, double xm, std::int64_t& code) {
                     return tables::conflevnew(tables, m, xm, x, code);
                   });
}
