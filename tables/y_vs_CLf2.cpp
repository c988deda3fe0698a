// y_vs_CLf: deviation y, in the large-mean limit, at which an interval holding the fraction fin
// of the total reaches the confidence level clin; table "y_vs_CLf.txt".
#include <cmath>
#include <span>

#include "records/records.h"
#include "special/special.h"
#include "tables/families.h"
#include "tables/lookups.h"
#include "tables/table_util.h"
#include "tables/tables.h"

namespace {

constexpr int kRows = tables::YvsClfFamily::kRows;
constexpr int kMaxCols = tables::YvsClfFamily::kMaxCols;
constexpr double cbot = 0.8;
constexpr double ctop = 0.9999;
constexpr double f0 = 0.01;
constexpr double f0a = 0.1;

constexpr const char* kFile = "y_vs_CLf.txt";

// Reads "y_vs_CLf.txt": the header (2F9.5,3I5,I9) into 32-bit values, then nf blocks of 425
// values (10F9.5) into the 32-bit staging table, widened to double. nf outside 2 .. 100 ends the
// run (fatal stop) before any block is read. Fills the level grid cls.
}  // namespace

void tables::detail::load_y_vs_clf(const LoadContext& ctx, YvsClfFamily& g_yclf) {
  auto& c = g_yclf;
  auto in = ctx.open_input(kFile);
  const records::Format fblock("(10F9.5)");
  const auto h = tables::detail::read_large_mean_header(*in, kFile, kMaxCols);
  c.ylow = h.ylow;
  c.yhigh = h.yhigh;
  c.nmin = h.nmin;
  c.nf = h.nf;
  c.ntable = h.ntable;
  c.ntrials = h.ntrials;
  for (std::int64_t k = 0; k < c.nf; ++k) {
    in->read(fblock, {std::span<float>(g_yclf.table4[k])});
    for (int j = 0; j < kRows; ++j) c.table[k][j] = static_cast<double>(g_yclf.table4[k][j]);
  }
  c.fnf = static_cast<double>(c.nf);
  for (int j = 1; j <= kRows; ++j) {
    c.cls[j - 1] = tables::grids::y_level(j);
  }
  ctx.finish(*in);
}

// y_vs_CLf(clin, fin, istat): y with Cinf(y, fin) = clin.
//
//   Main region 0.01 <= fin <= 1, 0.8 <= clin <= 0.9999: bilinear interpolation of the stored
//   t = y (1 - 0.3 ln f) - 1.7 ln f over f = k/nf and the level grid (step 0.001 below 0.975,
//   0.0001 from 0.975), then y = (t + 1.7 ln f) / (1 - 0.3 ln f).
//   fin < 0.01: clin is mapped to the level clin^((1/f0 - 0.94)/(1/fin - 0.94)) at f0 = 0.01, or,
//   when that falls below 0.8, at f0a = 0.1 (istat 1); when neither mapped level lies in
//   [0.8, 0.9999], y = -DGAUSN(clin^(0.051/(1/fin - 0.946))) (istat 2), or -10 with istat 6 when
//   that argument is not strictly between 0 and 1 (DGAUSN prints its diagnostic).
//   No value (-10): istat 3 clin > 0.9999; 4 fin > 1; 5 fin >= 0.01 and clin < 0.8.
//   At cl = 0.975 exactly (where the upper-range bin would fall one row short and extrapolate ten
//   steps) the row of 0.975 itself is used.
// Cost: constant; bins found by arithmetic. Reads only the loaded table.
double tables::y_vs_clf(const TableSet& set, double clin, double fin, std::int64_t& istat) {
  const YvsClfFamily& t = set.y_vs_clf();
  istat = 0;
  if (clin > ctop) {
    istat = 3;
    return -10.0;
  }
  if (fin > 1.0) {
    istat = 4;
    return -10.0;
  }
  if (fin >= 0.01 && clin < cbot) {
    istat = 5;
    return -10.0;
  }
  double cl = clin;
  double f = fin;
  if (fin < 0.01) {
    istat = 1;
    cl = std::pow(clin, (1.0 / f0 - 0.94) / (1.0 / fin - 0.94));
    f = f0;
    if (cl < cbot) {
      cl = std::pow(clin, (1.0 / f0a - 0.94) / (1.0 / fin - 0.94));
      f = f0a;
    }
    if (cl > ctop || cl < cbot) {
      istat = 2;
      const double c = std::pow(clin, 0.051 / (1.0 / fin - 0.946));
      const double q = DGAUSN(c);
      if (!(c > 0.0 && c < 1.0)) {
        istat = 6;
        return -10.0;
      }
      return -q;
    }
  }

  const double fbin = f * t.fnf;
  const std::int64_t ifr = tables::detail::trunc_clamp(fbin, 1, t.nf - 1);
  const double xf = fbin - static_cast<double>(ifr);
  std::int64_t icl;
  double xcl;
  if (cl < 0.975) {
    icl = tables::detail::trunc_clamp(tables::grids::y_level_bin_coarse(cl), 1, 175);
    xcl = (cl - t.cls[icl - 1]) / 0.001;
  } else {
    const double v = tables::grids::y_level_bin_fine(cl);
    if (v < 176.0) {
      icl = 176;
      xcl = 0.0;
    } else {
      icl = tables::detail::trunc_clamp(v, 176, 424);
      xcl = (cl - t.cls[icl - 1]) / 0.0001;
    }
  }
  const double* c1 = t.table[ifr - 1];
  const double* c2 = t.table[ifr];
  const double ytemp = (1.0 - xcl) * ((1.0 - xf) * c1[icl - 1] + xf * c2[icl - 1]) +
                       xcl * ((1.0 - xf) * c1[icl] + xf * c2[icl]);
  const double flog = std::log(f);
  return (ytemp + 1.7 * flog) / (1.0 - 0.3 * flog);
}

double y_vs_CLf(const double& clin, const double& fin, std::int64_t& istat) {
  return tables::y_vs_clf(tables::default_tables(), clin, fin, istat);
}

