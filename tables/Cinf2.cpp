// Cinf: large-mean confidence level of an interval from the table "ymintable.txt".
#include <cmath>
#include <span>

#include "records/records.h"
#include "tables/families.h"
#include "tables/lookups.h"
#include "tables/table_util.h"
#include "tables/tables.h"

namespace {

constexpr int kMaxRows = tables::CinfFamily::kMaxRows;
constexpr double f0 = 0.01;  // smallest fraction answered directly

constexpr const char* kFile = "ymintable.txt";

}  // namespace

// Reads "ymintable.txt": the header (2F9.5,3I5,I9) into 32-bit staging values, then nf columns of
// ntable values each (10F9.6), every column starting on a new record; reals are parsed as 32-bit
// floats and widened. nf outside 2 .. 100 or ntable outside 3 .. 2000 ends the run (fatal stop)
// before any column is read.
void tables::detail::load_cinf(const LoadContext& ctx, CinfFamily& g_cinf) {
  auto in = ctx.open_input(kFile);
  const records::Format fcol("(10F9.6)");
  const auto h = tables::detail::read_large_mean_header(*in, kFile, CinfFamily::kMaxCols);
  if (h.ntable < 3 || h.ntable > kMaxRows) {
    tables::detail::reject_count(kFile, "ntable", h.ntable, 3, kMaxRows);
  }
  g_cinf.ylow = h.ylow;
  g_cinf.yhigh = h.yhigh;
  g_cinf.nmin = h.nmin;
  g_cinf.nf = h.nf;
  g_cinf.ntable = h.ntable;
  g_cinf.ntrials = h.ntrials;
  static_assert(sizeof(float) * kMaxRows <= 8192, "column staging stays small");
  float col4[kMaxRows];
  for (std::int64_t c = 0; c < g_cinf.nf; ++c) {
    in->read(fcol, {std::span<float>(col4, static_cast<std::size_t>(g_cinf.ntable))});
    for (std::int64_t k = 0; k < g_cinf.ntable; ++k) g_cinf.table[c][k] = static_cast<double>(col4[k]);
  }
  g_cinf.dy = (g_cinf.yhigh - g_cinf.ylow) / static_cast<double>(g_cinf.ntable);
  g_cinf.fnf = static_cast<double>(g_cinf.nf);
  ctx.finish(*in);
}

// Cinf(y, fin, istat): confidence level, in the large-mean limit, of an interval holding the
// fraction fin of the total with standardised excess y of its count.
//
//   ytemp = y (1 - 0.3 ln f) - 1.7 ln f with f = max(fin, 0.01); bilinear interpolation of
//   table(k, c) over f = c/nf and ytemp = ylow + k dy (row 1 never used: the row bin is at least
//   2, so ytemp below ylow + 2 dy extrapolates from rows 2 and 3). Fractions 1e-10 <= fin < 0.01
//   are answered at f = 0.01 and raised to the power (1/fin - 0.94) / (1/0.01 - 0.94).
//   istat: 0 in the table; 1 small fraction; 2 ytemp < ylow (result 1); 3 ytemp > yhigh
//   (result 0); 4 fin > 1 (result 1); 5 fin < 1e-10 (result 1). The result is not clamped.
// Cost: one log, at most one pow, four table reads. Reads only the loaded table.
double tables::cinf(const TableSet& set, double y, double fin, std::int64_t& istat) {
  const CinfFamily& t = set.cinf();
  istat = 0;
  double f = fin;
  if (f > 1.0) {
    istat = 4;
    return 1.0;
  }
  if (f < 1e-10) {
    istat = 5;
    return 1.0;
  }
  if (f < 0.01) {
    istat = 1;
    f = f0;
  }
  const double flog = std::log(f);
  const double ytemp = y * (1.0 - 0.3 * flog) - 1.7 * flog;
  if (ytemp < t.ylow) {
    istat = 2;
    return 1.0;
  }
  if (ytemp > t.yhigh) {
    istat = 3;
    return 0.0;
  }
  const double fbin = t.fnf * f;
  const std::int64_t ifr = tables::detail::trunc_clamp(fbin, 1, t.nf - 1);
  const double dfbin = fbin - static_cast<double>(ifr);
  const double ybin = (ytemp - t.ylow) / t.dy;
  const std::int64_t ibin = tables::detail::trunc_clamp(ybin, 2, t.ntable - 1);
  const double dibin = ybin - static_cast<double>(ibin);
  const double* c1 = t.table[ifr - 1];
  const double* c2 = t.table[ifr];
  double c = (1.0 - dfbin) * ((1.0 - dibin) * c1[ibin - 1] + dibin * c1[ibin]) +
             dfbin * ((1.0 - dibin) * c2[ibin - 1] + dibin * c2[ibin]);
  if (istat == 1) c = std::pow(c, (1.0 / fin - 0.94) / (1.0 / f0 - 0.94));
  return c;
}

double Cinf(const double& y, const double& fin, std::int64_t& istat) {
  return tables::cinf(tables::default_tables(), y, fin, istat);
}

