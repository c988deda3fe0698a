// Assembly of the critical values (template part of cmax_tables.h).
#pragma once

#include <algorithm>
#include <cmath>

namespace tablegen::cmax {

namespace detail {
// Check points per column pair (spacing delta = h / kPairPoints), plus both ends. The atom levels
// are Poisson tail probabilities P(N > a), whose second derivative in mu, pmf(a-1) - pmf(a), is at
// most 1 in size, so between two check points where the chord clears the level it can dip below
// it by at most delta^2 / 8: that, plus 1e-12 for differences in the interpolation arithmetic,
// is the margin required at the check points.
inline constexpr int kPairPoints = 256;
inline double margin(double h) {
  const double delta = h / kPairPoints;
  return delta * delta / 8.0 + 1e-12;
}
}  // namespace detail

template <class AtomLevel>
Assembled assemble(const Grid& g, const std::vector<ColumnResult>& cols, AtomLevel&& atom_level) {
  using namespace detail;
  Assembled out;
  out.ncols = static_cast<int>(cols.size());
  out.nplanes = g.nplanes;
  out.nrows = g.nrows;
  out.v.assign(static_cast<std::size_t>(out.ncols * out.nplanes * out.nrows), 0);

  // 1. Quantiles rounded up. A quantile below its row's level is kept as it is: the lookup
  //    returns at least the level anyway, and the true value keeps the interpolation between a
  //    column where CMax cannot reach the level and the next one close to the truth (this is what
  //    gives a list without events its limit ln(1 / (1 - cl)) exactly).
  for (int c = 0; c < out.ncols; ++c)
    for (int p = 0; p < g.nplanes; ++p)
      for (int r = 0; r < g.nrows; ++r) {
        const Quantile& q = cols[static_cast<std::size_t>(c)].at(p, r);
        out.at(c, p, r) = round_up_5(q.q);
        if (q.atom >= 0) ++out.atom_cells;
      }

  // 2. Atoms stay covered between columns (linear interpolation in mu).
  if (g.family != Family::Main) {
    for (int p = 0; p < g.nplanes; ++p)
      for (int r = 0; r < g.nrows; ++r)
        for (int c = 0; c + 1 < out.ncols; ++c) {
          const std::int32_t ends[2] = {cols[static_cast<std::size_t>(c)].at(p, r).atom,
                                        cols[static_cast<std::size_t>(c + 1)].at(p, r).atom};
          const double mu0 = g.means[static_cast<std::size_t>(c)];
          const double mu1 = g.means[static_cast<std::size_t>(c + 1)];
          // The lookup serves means up to 54.5 from these tables (beyond, the engine switches to
          // the large-mean levels and the main table): a pair reaching past it carries no weight
          // there.
          if (mu1 > kMeanMax) continue;
          for (int e = 0; e < 2; ++e) {
            const std::int32_t a = ends[e];
            // The atom of no events needs no check: every other experiment has CMax below its
            // level P(N > 0) (each C_m is below P(N > m)), so the quantile sits on it exactly
            // while P(N > 0) <= cl, where the lookup's own floor cl already covers it.
            if (a <= 0 || (e == 1 && a == ends[0])) continue;
            const bool both = ends[0] == a && ends[1] == a;
            // Where the atom's level is at most cl the lookup's floor covers it.
            double need[kPairPoints + 1];
            const double pad = margin(mu1 - mu0);
            const double cl = g.level(r);
            for (int j = 0; j <= kPairPoints; ++j) {
              const double x = static_cast<double>(j) / kPairPoints;
              const double A = atom_level(static_cast<std::int64_t>(a), mu0 + x * (mu1 - mu0));
              need[j] = A > cl ? A + pad : -1.0;
            }
            // Raise in steps of 1e-5 until the line clears every check point.
            for (;;) {
              const double v0 = static_cast<double>(out.at(c, p, r)) / 1e5;
              const double v1 = static_cast<double>(out.at(c + 1, p, r)) / 1e5;
              double worst = 0.0;  // largest raise of the moving end(s) that a point asks for
              for (int j = 0; j <= kPairPoints; ++j) {
                const double x = static_cast<double>(j) / kPairPoints;
                const double d = need[j] - ((1.0 - x) * v0 + x * v1);
                if (d <= 0) continue;
                const double w = both ? 1.0 : (ends[0] == a ? x : 1.0 - x);
                if (w <= 0) continue;  // the fixed end itself: already at the atom or above
                worst = std::max(worst, d / w);
              }
              if (worst <= 0) break;
              const std::int64_t units = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(worst * 1e5)));
              if (both || ends[1] == a) {
                out.at(c, p, r) += units;
              }
              if (both || ends[0] == a) {
                out.at(c + 1, p, r) += units;
              }
              if (units > out.max_raise) {
                out.max_raise = units;
                out.max_raise_at[0] = c;
                out.max_raise_at[1] = p;
                out.max_raise_at[2] = r;
              }
              out.raised_cells += both ? 2 : 1;
            }
          }
        }
  }

  // 3. Non-decreasing in the level.
  for (int c = 0; c < out.ncols; ++c)
    for (int p = 0; p < g.nplanes; ++p)
      for (int r = 1; r < g.nrows; ++r)
        if (out.at(c, p, r) < out.at(c, p, r - 1)) {
          out.at(c, p, r) = out.at(c, p, r - 1);
          ++out.monotone_fixes;
        }
  return out;
}

}  // namespace tablegen::cmax
