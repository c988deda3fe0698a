// The engine's CMax pass for long lists at a finite mean, pruned: sizes whose levels are
// bounded by the pass's largest level so far are not looked up (see pruned_loop).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "tables/families.h"
#include "tables/grids.h"
#include "tables/lookup_memo.h"
#include "upperlim/engine.h"
#include "upperlim/fupcom.h"

namespace {

// Where the pruned pass below may stop looking up at size m (its maximum cmax > 0 and the tail
// bound of m at most cmax): the last size the full pass would look up (the first from m with
// f >= 1, or n), or -1 when the maximum is below cl(2) of a table serving the sizes from m, or
// when that size's f is not in (fmin, 1.000001] (rule 2 could give 1). Reads the families those
// lookups read (TableSet's default set loads a family on its first read).
std::int64_t prune_end(const upperlim::TableSet& tables, double x, std::int64_t n,
                                         const double* f, double fmin, std::int64_t m, double cmax) {
  std::int64_t last = m;
  while (last < n && f[last] < 1.0) ++last;
  const auto& fine = tables.conflevnew();
  const bool fine_part =
      fine.usenew && x <= tables::grids::kFineMeanTop && m <= tables::grids::kFineSizeTop;
  const bool coarse_part =
      !fine.usenew || x > tables::grids::kFineMeanTop || last > tables::grids::kFineSizeTop;
  double floor = 0.0;
  if (fine_part) floor = fine.cltabnew.cl[1];
  if (coarse_part) floor = std::max(floor, tables.conflev().cltab.cl[1]);
  if (!(f[last] > fmin && f[last] <= 1.000001 && cmax >= floor)) return -1;
  return last;
}

// The pass for the engine's fup (one fmin) at a finite mean x >= 0.25 (the caller takes it for
// kPrunedEvents or more): once the pass's maximum is positive, the sizes from the first m with a
// = m + 1 > x + 0.25 and poisson_tail_bound(a, x) at most the maximum (prune_end's conditions
// holding) are not looked up. Their levels cannot exceed the maximum (the bound of m bounds every
// larger size's levels, and the maximum only rises), so the maximum and its size are those of
// the full pass. istat, the status of the full pass's last lookup, is that of prune_end's last
// size: 1 (rule 4) above the coarse table's sizes, else that size is looked up (its level,
// within the bound, is offered as the full pass offers it). The same results as the plain pass,
// bit for bit (tested on random lists).
template <class Levels>
bool pruned_loop(const upperlim::TableSet& tables, double x, std::int64_t n, const double* f,
                 double fmin, std::span<double> cmax, std::span<std::int64_t> mmax,
                 std::int64_t& istat, Levels& levels) {
  const auto level = [&](std::int64_t m, double xm, std::int64_t& code) {
    return levels.conflevnew(m, xm, code);
  };
  const double logx = std::log(x);
  cmax[0] = 0.0;
  bool prune = true;
  for (std::int64_t m = 0; m <= n; ++m) {
    const double fm = f[m];
    if (!(fm > fmin)) continue;
    // Tried only where it may save many lookups (a bound costs a logarithm and an exp).
    if (prune && n - m >= 16 && cmax[0] > 0.0 && static_cast<double>(m + 1) > x + 0.25 &&
        fm <= 1.0 &&
        upperlim::detail::poisson_tail_bound(static_cast<double>(m + 1), logx, x) <= cmax[0]) {
      const std::int64_t last = prune_end(tables, x, n, f, fmin, m, cmax[0]);
      if (last >= 0) {
        if (last > tables::ConfLevFamily::Table::kSizes - 1) {
          istat = 1;  // rule 4: 0 < x f(last) <= 1.00001 x
          return true;
        }
        const double c = level(last, x * f[last], istat);
        if (istat == 2) {
          istat = 5;
          return false;
        }
        if (c > cmax[0]) {  // not reached: c is within the bound
          cmax[0] = c;
          mmax[0] = last;
        }
        return true;
      }
      prune = false;  // not for this list at this mean
    }
    const double c = level(m, x * fm, istat);
    if (istat == 2) {
      istat = 5;
      return false;
    }
    if (c > cmax[0]) {
      cmax[0] = c;
      mmax[0] = m;
    }
    if (fm >= 1.0) break;
  }
  return true;
}

}  // namespace

bool upperlim::detail::cmax_pruned(const TableSet& tables, tables::LookupMemo::Mean* at,
                                   tables::LookupMemo::Hints& hints, double x, std::int64_t n,
                                   const double* f, double fmin, std::span<double> cmax,
                                   std::span<std::int64_t> mmax, std::int64_t& istat) {
  if (at != nullptr) {
    tables::LookupMemo::Levels levels(tables, *at, &hints);
    return pruned_loop(tables, x, n, f, fmin, cmax, mmax, istat, levels);
  }
  tables::detail::LevelsOnce levels(tables, x, hints);
  return pruned_loop(tables, x, n, f, fmin, cmax, mmax, istat, levels);
}

// Bound of the levels of size m = a - 1 that the pruned pass (pruned_loop) skips, at a
// finite mean x >= 0.25 with a > x + 0.25. Every level conflevnew(m, x', x), 0 <= x' <= 1.00001 x,
// is 0, cl(2) of the table serving (m, x) (rule 6), GAMDIS(x, a) (rules 4 and 8), at most it
// (rule 11's clamp), or at most the head's lower bound GAMDIS(mean(i), a) - kEndMargin with mean(i) <= x
// (a level the lazy end point leaves unclamped). For a > mu + 0.25, GAMDIS(mu, a) sums the power
// series of P(a, mu), whose terms are all positive, and stops early: its sum lies below the true
// one (up to 1e-13 relative of rounding), and its factor exp(a ln mu - mu - ln Gamma(a + 1))
// within 1e-7 relative of the true one (ALOGAM within 2e-14 relative; ln Gamma(a + 1) below 2e6
// up to 150,000 events). So each such level is at most P(a, x) (1 + 1e-7), P(a, mu) rising with
// mu. Chernoff's bound P(a, x) <= exp(a (1 + ln x - ln a) - x) holds for a > x; the factor
// e^(1e-6) covers the 1e-7 and the bound's own rounding (below 1e-9 relative), the 1e-300 the
// rounding of results below the normal range. Since P(a, x) falls as a rises, a size whose bound
// is at most the maximum bounds every larger size's levels too. (The tighter p_a (a + 1) / (a + 1
// - x) with Stirling's bound of ln Gamma(a + 1) pruned no more at 150 events.)
double upperlim::detail::poisson_tail_bound(double a, double logx, double x) {
  return std::exp(a * (1.0 + logx - std::log(a)) - x + 1e-6) + 1e-300;
}
