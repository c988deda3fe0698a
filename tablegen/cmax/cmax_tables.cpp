#include "tablegen/cmax/cmax_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tablegen/cmax/cmax_sim.h"
#include "tablegen/common/work.h"
#include "records/records.h"
#include "tables/grids.h"
#include "tables/lookups.h"

namespace tablegen::cmax {

std::vector<double> main_means(int n, double lo, double hi) {
  std::vector<double> m(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double x = lo * std::pow(hi / lo, static_cast<double>(k) / (n - 1));
    m[static_cast<std::size_t>(k)] = std::strtod(records::format_F(x, 9, 3).c_str(), nullptr);
  }
  return m;
}

std::int64_t column_trials(Family family, double mu, std::int64_t base) {
  if (family != Family::Main || mu <= 1000.0) return base;
  const std::int64_t t = mu <= kMainMiddle ? base / 5 : base / 5 * 4;
  return std::max<std::int64_t>(1, t);
}

Grid grid_for(Family family) {
  Grid g;
  g.family = family;
  switch (family) {
    case Family::Low:
      g.file = "CMaxflowNew.txt";
      g.id = FileId::CMaxflowNew;
      g.nrows = tables::grids::kLowRows;
      g.level_num0 = 320;  // 0.8 + 0.0025 i
      g.level_den = 400;
      g.nplanes = 1;
      for (int k = 1; k <= tables::grids::kLowColumns; ++k) g.means.push_back(tables::grids::low_mean(k));
      break;
    case Family::Medium:
      g.file = "CMaxfLow.txt";
      g.id = FileId::CMaxfLow;
      g.nrows = tables::grids::kCMaxRows;
      g.level_num0 = 160;  // 0.8 + 0.005 i
      g.level_den = 200;
      g.nplanes = kMaxPlanes;
      for (int k = 1; k <= tables::grids::kMediumColumns; ++k) g.means.push_back(tables::grids::medium_mean(k));
      break;
    case Family::Main:
      g.file = "CMaxf.txt";
      g.id = FileId::CMaxf;
      g.nrows = tables::grids::kCMaxRows;
      g.level_num0 = 160;
      g.level_den = 200;
      g.nplanes = kMaxPlanes;
      g.means = main_means(kMainLowerColumns, kMainLow, kMainMiddle);
      for (double m : main_means(kMainColumns - kMainLowerColumns + 1, kMainMiddle, kMainHigh))
        if (m > kMainMiddle) g.means.push_back(m);
      break;
  }
  return g;
}

std::string pack_column(const ColumnResult& c) {
  Packer p;
  p.put(c.mu);
  p.put(c.trials);
  p.put(static_cast<std::int32_t>(c.nplanes));
  p.put(static_cast<std::int32_t>(c.nrows));
  for (const Quantile& q : c.q) {
    p.put(q.q);
    p.put(q.atom);
    p.put(q.le);
    p.put(q.lt);
  }
  p.put_array(c.se90, kMaxPlanes);
  p.put(c.failed);
  p.put(c.seconds);
  return p.bytes();
}

bool unpack_column(const std::string& bytes, ColumnResult& c) {
  Unpacker u(bytes);
  std::int32_t np = 0, nr = 0;
  if (!u.get(c.mu) || !u.get(c.trials) || !u.get(np) || !u.get(nr)) return false;
  if (np < 1 || np > kMaxPlanes || nr < 1 || nr > 80) return false;
  c.nplanes = np;
  c.nrows = nr;
  c.q.assign(static_cast<std::size_t>(np * nr), Quantile{});
  for (Quantile& q : c.q)
    if (!u.get(q.q) || !u.get(q.atom) || !u.get(q.le) || !u.get(q.lt)) return false;
  return u.get_array(c.se90, kMaxPlanes) && u.get(c.failed) && u.get(c.seconds) && u.at_end();
}

bool column_fits(const Grid& g, int col, std::int64_t trials, const ColumnResult& c) {
  if (col < 0 || static_cast<std::size_t>(col) >= g.means.size()) return false;
  const std::int64_t expect = column_trials(g.family, g.means[static_cast<std::size_t>(col)], trials);
  if (c.mu != g.means[static_cast<std::size_t>(col)] || c.trials != expect ||
      c.nplanes != g.nplanes || c.nrows != g.nrows ||
      c.q.size() != static_cast<std::size_t>(g.nplanes * g.nrows))
    return false;
  // No trial has more events than the Poisson table's end, mu + 15 sqrt(mu) + 30 (rounded up).
  const double nmax = std::ceil(c.mu + 15.0 * std::sqrt(c.mu) + 30.0);
  for (const Quantile& q : c.q)
    if (!(q.q >= 0.0 && q.q <= 1.0) || q.atom < -1 || static_cast<double>(q.atom) > nmax ||
        q.lt < 0 || q.lt > q.le || q.le > expect)
      return false;
  return c.failed >= 0;
}

// Rounding up to 5 decimals.
//   Result: the least integer k such that the double nearest to k / 1e5 (what a reader of the
//   written digits gets) is >= x. Start from ceil(x * 1e5), whose product may be off by an ulp,
//   and step. Within |x| <= 1e10, k stays below 2^53, where consecutive k are distinct doubles and
//   each step moves; outside, and for non-finite x, the result is clamped.
std::int64_t round_up_5(double x) {
  if (std::isnan(x)) return kRoundUp5Limit;
  if (x > 1e10) return kRoundUp5Limit;
  if (x < -1e10) return -kRoundUp5Limit;
  auto k = static_cast<std::int64_t>(std::ceil(x * 1e5));
  while (static_cast<double>(k) / 1e5 < x) ++k;
  while (static_cast<double>(k - 1) / 1e5 >= x) --k;
  return k;
}

double atom_value(std::int64_t a, double mu) {
  std::int64_t istat = 0;
  if (mu <= kMeanMax) return tables::conflevnew(interval_tables(), a, mu, mu, istat);
  const double xm = mu * 1.0;
  const double y = (static_cast<double>(a) - xm) / std::sqrt(xm);
  const double one = 1.0;
  return tables::cinf(interval_tables(), y, one, istat);
}

// Asymptotic fit CMaxbar(mu) ~ a + b / sqrt(mu), joined to the last column.
//   The lookup switches from the last column (mean mu_L, x_L = 1 / sqrt(mu_L)) to the form, so
//   the form is made to meet it: least squares in x = 1 / sqrt(mu) over the columns with
//   mu >= from (at least two), under the constraint a + b x_L = v_L, each column weighted by its
//   trials (its variance goes as 1 / T):
//     b = sum w (x - x_L)(v - v_L) / sum w (x - x_L)^2,   a = v_L - b x_L.
//   b is rounded up to 5 decimals, then a is the least 5-decimal value with a + b x_L >= v_L, so
//   that the lookup's step at the join lies in [0, 1e-5): the rounding of a, far below the
//   columns' Monte Carlo error. Residuals are taken against the rounded coefficients, as the
//   lookup uses them.
Fit fit_asymptotic(const Grid& g, const Assembled& v, double from) {
  Fit fit;
  const auto cells = static_cast<std::size_t>(g.nplanes * g.nrows);
  fit.a.assign(cells, 0);
  fit.b.assign(cells, 0);
  fit.max_abs_residual.assign(static_cast<std::size_t>(g.nrows), 0.0);
  fit.rms_residual.assign(static_cast<std::size_t>(g.nrows), 0.0);
  std::vector<int> cols;
  for (int c = 0; c < v.ncols; ++c)
    if (g.means[static_cast<std::size_t>(c)] >= from) cols.push_back(c);
  fit.fitted_columns = static_cast<int>(cols.size());
  if (cols.size() < 2) return fit;
  const int last = cols.back();
  const auto xof = [&](int c) { return 1.0 / std::sqrt(g.means[static_cast<std::size_t>(c)]); };
  // Relative weights: the trial ratios of the columns (independent of the base count).
  const auto wof = [&](int c) {
    return static_cast<double>(column_trials(g.family, g.means[static_cast<std::size_t>(c)], 1 << 20));
  };
  const double xl = xof(last);
  for (int r = 0; r < g.nrows; ++r) {
    double ss = 0.0;
    for (int p = 0; p < g.nplanes; ++p) {
      const double vl = v.value(last, p, r);
      double sxy = 0, sxx = 0;
      for (int c : cols) {
        const double dx = xof(c) - xl;
        sxy += wof(c) * dx * (v.value(c, p, r) - vl);
        sxx += wof(c) * dx * dx;
      }
      const double b = sxy / sxx;
      const auto idx = static_cast<std::size_t>(p * g.nrows + r);
      fit.b[idx] = round_up_5(b);
      const double br = static_cast<double>(fit.b[idx]) / 1e5;
      std::int64_t a = round_up_5(vl - br * xl);
      // The sum as the lookup forms it, in doubles: at least the last value.
      while (static_cast<double>(a) / 1e5 + br / std::sqrt(g.means[static_cast<std::size_t>(last)]) < vl) ++a;
      fit.a[idx] = a;
      const double ar = static_cast<double>(fit.a[idx]) / 1e5;
      for (int c : cols) {
        const double res =
            v.value(c, p, r) - (ar + br / std::sqrt(g.means[static_cast<std::size_t>(c)]));
        ss += res * res;
        fit.max_abs_residual[static_cast<std::size_t>(r)] =
            std::max(fit.max_abs_residual[static_cast<std::size_t>(r)], std::fabs(res));
      }
    }
    fit.rms_residual[static_cast<std::size_t>(r)] =
        std::sqrt(ss / static_cast<double>(cols.size() * static_cast<std::size_t>(g.nplanes)));
  }
  return fit;
}

namespace {

// Appends values as records of `per` fields of format_F(w, d), as a Fortran edit list with
// reversion writes them: a new record after every `per` values and at the end.
void put_values(std::string& text, const std::vector<double>& xs, int per, int w, int d) {
  std::string rec;
  int k = 0;
  for (double x : xs) {
    rec += records::format_F(x, w, d);
    if (++k == per) {
      text += rec;
      text += '\n';
      rec.clear();
      k = 0;
    }
  }
  if (k > 0) {
    text += rec;
    text += '\n';
  }
}

std::vector<double> plane_values(const Grid& g, const Assembled& v, int c, int p) {
  std::vector<double> xs(static_cast<std::size_t>(g.nrows));
  for (int r = 0; r < g.nrows; ++r) xs[static_cast<std::size_t>(r)] = v.value(c, p, r);
  return xs;
}

}  // namespace

std::string file_text(const Grid& g, const Assembled& v, const Fit* fit) {
  std::string text;
  std::vector<double> levels(static_cast<std::size_t>(g.nrows));
  for (int r = 0; r < g.nrows; ++r) levels[static_cast<std::size_t>(r)] = g.level(r);
  if (g.family == Family::Low) {
    put_values(text, levels, 10, 9, 5);
    for (int c = 0; c < v.ncols; ++c) {
      std::vector<double> xs{g.means[static_cast<std::size_t>(c)]};
      for (int r = 0; r < g.nrows; ++r) xs.push_back(v.value(c, 0, r));
      put_values(text, xs, 10, 9, 5);
    }
    return text;
  }
  if (g.family == Family::Main) {
    text += records::format_I(g.nrows, 4) + records::format_I(g.nplanes, 4) + "\n";
    std::vector<double> head = levels;
    for (int p = 0; p < g.nplanes; ++p) head.push_back(kFmins[p]);
    put_values(text, head, 47, 6, 3);
  }
  for (int c = 0; c < v.ncols; ++c) {
    text += records::format_F(g.means[static_cast<std::size_t>(c)], 9, 3) + "\n";
    for (int p = 0; p < g.nplanes; ++p) put_values(text, plane_values(g, v, c, p), 10, 9, 5);
  }
  if (g.family == Family::Main && fit != nullptr) {
    text += records::format_F(0.0, 9, 3) + "\n";
    std::vector<double> ab;
    for (int p = 0; p < g.nplanes; ++p)
      for (int r = 0; r < g.nrows; ++r) {
        const auto idx = static_cast<std::size_t>(p * g.nrows + r);
        ab.push_back(static_cast<double>(fit->a[idx]) / 1e5);
        ab.push_back(static_cast<double>(fit->b[idx]) / 1e5);
      }
    put_values(text, ab, 10, 9, 5);
  }
  return text;
}

ReadBack read_back(Family family, const std::string& text) {
  ReadBack rb;
  auto in = records::InputFile::from_text(grid_for(family).file, text);
  const records::Format f10("(10F9.5)");
  const records::Format fmean("(F9.3)");
  if (family == Family::Low) {
    rb.nrows = 80;
    rb.nplanes = 1;
    rb.levels.assign(80, 0.0);
    in->read(f10, {std::span<double>(rb.levels)});
    for (;;) {
      double block[81];
      if (in->read(f10, {std::span<double>(block, 81)}, true) == records::ReadStatus::end_of_file)
        break;
      rb.means.push_back(block[0]);
      rb.values.insert(rb.values.end(), block + 1, block + 81);
    }
    rb.ncols = static_cast<int>(rb.means.size());
    rb.ok = rb.ncols > 0;
    return rb;
  }
  if (family == Family::Main) {
    std::int64_t ncls = 0, nfmin = 0;
    in->read(records::Format("(2I4)"), {ncls, nfmin});
    if (ncls < 2 || ncls > 40 || nfmin < 1 || nfmin > 7) return rb;
    std::vector<double> head(static_cast<std::size_t>(ncls + nfmin));
    in->read(records::Format("(47F6.3)"), {std::span<double>(head)});
    rb.nrows = static_cast<int>(ncls);
    rb.nplanes = static_cast<int>(nfmin);
    rb.levels.assign(head.begin(), head.begin() + ncls);
  } else {
    rb.nrows = 40;
    rb.nplanes = 7;
    rb.levels.resize(40);
    for (int r = 0; r < 40; ++r) rb.levels[static_cast<std::size_t>(r)] = 0.8 + 0.005 * r;
  }
  for (;;) {
    double mean = 0;
    if (in->read(fmean, {mean}, true) == records::ReadStatus::end_of_file) break;
    if (family == Family::Main && mean == 0.0) {
      std::vector<double> ab(static_cast<std::size_t>(2 * rb.nrows * rb.nplanes), 0.0);
      in->read(f10, {std::span<double>(ab)}, true);
      rb.a.resize(ab.size() / 2);
      rb.b.resize(ab.size() / 2);
      for (std::size_t k = 0; k < rb.a.size(); ++k) {
        rb.a[k] = ab[2 * k];
        rb.b[k] = ab[2 * k + 1];
      }
      break;
    }
    rb.means.push_back(mean);
    for (int p = 0; p < rb.nplanes; ++p) {
      std::vector<double> xs(static_cast<std::size_t>(rb.nrows));
      in->read(f10, {std::span<double>(xs)});
      rb.values.insert(rb.values.end(), xs.begin(), xs.end());
    }
  }
  rb.ncols = static_cast<int>(rb.means.size());
  rb.ok = rb.ncols > 0;
  return rb;
}

}  // namespace tablegen::cmax
