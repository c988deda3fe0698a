// Generator of "CLtableNew.txt" and "CLtable.txt" (see cltables.h for the method).
#include "tablegen/cltables/cltables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"
#include "records/records.h"
#include "upperlim/interval_table.h"

namespace tablegen::cltables {
namespace {

// Levels of CLtableNew.txt. Dense from 0.05 to 0.3: for means below about 3 the level C_0 has a
// kink at x = mu/2 (where a second event first fits beside the largest gap), and the lookup's
// parabola through levels 0.05 apart misses it by up to 6.4e-3 in C (measured with exact m = 0
// tables); with these levels the interpolation error stays below 1.9e-3 over 1 <= mu <= 12 and
// 0.05 <= C <= 0.995. Still 0.01 to 0.02 apart from 0.8 up, denser again towards 1.
constexpr double kLevelsNew[44] = {
    0.01, 0.03, 0.05, 0.065, 0.08, 0.095, 0.11, 0.125, 0.14, 0.16,  0.18,
    0.2,  0.225, 0.25, 0.275, 0.3, 0.35,  0.4,  0.45,  0.5,  0.55,  0.6,
    0.65, 0.7,  0.75, 0.8,  0.84, 0.88,  0.9,  0.92,  0.94, 0.95,  0.96,
    0.97, 0.98, 0.985, 0.99, 0.992, 0.994, 0.996, 0.997, 0.998, 0.999, 0.9995};
// Levels of CLtable.txt (used for mu > 12 and for m > 5). Above its last level the lookup runs a
// parabola through the last two levels and the end point (mu, P(N > m)); at means above about 15
// the end point lies far to the right for small m, the parabola overshoots and the clamp at
// P(N > m) ~ 1 gives C = 1 where C is only 0.999. Critical values at cl 0.995 then sit on 1 (the
// CMax quantile falls among those clamped values). So the list reaches 0.9999, where the share of
// experiments with some C above the last level stays well below 1 - 0.995; 0.88, 0.95 and 0.97
// make room. Measured with exact m = 0 tables over 12 <= mu <= 54.5: interpolation error below
// 9.3e-4 where 0.05 <= C <= 0.995 (the same as with the suggested list) and below 1.8e-4 where
// 0.995 < C <= 0.9999 (1.06e-3 with a last level of 0.998).
constexpr double kLevelsOld[22] = {0.01, 0.05, 0.1,   0.2,   0.3,   0.4,    0.5,   0.6,
                                   0.7,  0.8,  0.85,  0.9,   0.92,  0.94,   0.96,  0.98,
                                   0.99, 0.995, 0.998, 0.999, 0.9995, 0.9999};

const Layout kNew{"CLtableNew.txt", FileId::CLtableNew, 5,  51, 0.05, kLevelsNew, true,
                  10000000,         20000};
const Layout kOld{"CLtable.txt", FileId::CLtable, 50, 41, 0.1, kLevelsOld, false,
                  4000000,       10000};

constexpr int kXWidth = 9, kXDecimals = 5;  // F9.5 for means and x values
constexpr double kUnit = 1e-5;               // one unit of the last written decimal

// Integer count of 1e-5 units of a positive value as written with F9.5.
std::int64_t written_units(double v) {
  const std::string s = records::format_F(v, kXWidth, kXDecimals);
  std::int64_t u = 0;
  for (char c : s)
    if (c >= '0' && c <= '9') u = 10 * u + (c - '0');
  return u;
}

// The record layer's formatting of one double followed by `count` integers, for the per-mean
// header records ("(F9.5,6I4)", "(F9.5,51I3)").
template <std::size_t... I>
std::vector<std::string> header_record(const records::Format& f, double mean,
                                       const std::int64_t* n, std::index_sequence<I...>) {
  return records::format_records(f, {records::OutItem(mean), records::OutItem(n[I])...});
}

}  // namespace

const Layout& cltablenew_layout() { return kNew; }
const Layout& cltable_layout() { return kOld; }

double as_loaded(const Layout& lay, double v, int w, int d) {
  const std::string s = records::format_F(v, w, d);
  return lay.single_precision ? static_cast<double>(std::strtof(s.c_str(), nullptr))
                              : std::strtod(s.c_str(), nullptr);
}

int nmax_for(const Layout& lay) {
  const double mu = as_loaded(lay, std::exp((lay.nmean - 1) * lay.dlog), kXWidth, kXDecimals);
  // Poisson pmf by recurrence; stop once the tail above n is below 1e-12 (the tail is bounded by
  // the pmf times a geometric factor once n > mu).
  double p = std::exp(-mu);
  for (int n = 1;; ++n) {
    p *= mu / n;
    if (n > mu && p * (n + 1) / (n + 1 - mu) < 1e-12) return n;
  }
}

// Simulation of F_m given n. Sorted uniform positions come from n + 1 exponential spacings:
// with P_k = E_1 + ... + E_k, x_k = P_k / P_{n+1} (x_0 = 0, x_{n+1} = 1), so
// F_m = max over i of (P_{i+m+1} - P_i) / P_{n+1}: no sort, one logarithm per spacing.
void simulate_block(const Layout& lay, std::uint64_t seed, std::int64_t t0, std::int64_t t1,
                    Histograms& h) {
  const int n = h.n;
  std::vector<double> p(static_cast<std::size_t>(n) + 2);
  std::vector<double> f(static_cast<std::size_t>(n) + 1);
  for (std::int64_t t = t0; t < t1; ++t) {
    Stream s(seed, lay.id, (static_cast<std::uint64_t>(n) << 40) | static_cast<std::uint64_t>(t));
    double acc = 0.0;
    p[0] = 0.0;
    for (int k = 1; k <= n + 1; ++k) {
      acc -= std::log(s.uniform_open());
      p[k] = acc;
    }
    const double scale = kBins / acc;
    // F_m of every size at once: max(0, max over i of p[i + m + 1] - p[i]), by the engine's
    // interval kernel (a maximum, so the same value whatever the order it is taken in).
    upperlim::detail::IntervalTableSizes(n, p.data(), 0, h.mcount, f.data());
    for (int m = 0; m < h.mcount; ++m) {
      int b = static_cast<int>(f[static_cast<std::size_t>(m)] * scale);
      if (b >= kBins) b = kBins - 1;
      ++h.counts[static_cast<std::size_t>(m) * kBins + b];
    }
  }
  h.trials += t1 - t0;
}

double Cdf::operator()(double g) const {
  const double u = g * kBins;
  if (u <= lo) return 0.0;
  if (u >= hi) return 1.0;
  const int b = static_cast<int>(u);
  return before[b - lo] + (u - b) * share[b - lo];
}

Cdf make_cdf(const Histograms& h, int m) {
  Cdf c;
  const std::uint32_t* cnt = h.counts.data() + static_cast<std::size_t>(m) * kBins;
  int lo = 0, hi = kBins;
  while (lo < kBins && cnt[lo] == 0) ++lo;
  while (hi > lo && cnt[hi - 1] == 0) --hi;
  c.lo = lo;
  c.hi = hi;
  const double total = static_cast<double>(h.trials);
  std::uint64_t below = 0;
  for (int b = lo; b < hi; ++b) {
    c.before.push_back(static_cast<double>(below) / total);
    c.share.push_back(cnt[b] / total);
    below += cnt[b];
  }
  return c;
}

Table assemble(const Layout& lay, const std::vector<std::vector<Cdf>>& cdfs, int* nudges) {
  const int nmax = static_cast<int>(cdfs.size()) - 1;
  const int nlevel = static_cast<int>(lay.levels.size());
  Table t;
  t.mmax = lay.mmax;
  t.nlevel = nlevel;
  t.nmean = lay.nmean;
  for (double c : lay.levels) t.levels.push_back(as_loaded(lay, c, kXWidth, kXDecimals));
  t.nxcl.assign(static_cast<std::size_t>(lay.mmax + 1) * lay.nmean, 0);
  t.xcl.assign(static_cast<std::size_t>(lay.mmax + 1) * nlevel * lay.nmean, 0.0);
  int moved = 0;

  std::vector<double> pmf, tail;
  std::vector<std::int64_t> units(nlevel);
  for (int i = 1; i <= lay.nmean; ++i) {
    const double mu = as_loaded(lay, std::exp((i - 1) * lay.dlog), kXWidth, kXDecimals);
    t.means.push_back(mu);
    const std::int64_t mean_units = written_units(mu);
    // Poisson pmf far beyond nmax for the exact P(N > m); tail[k] = P(N >= k), summed from the
    // top so that small tails keep their relative accuracy.
    const int kbig = std::max(nmax, static_cast<int>(mu + 40.0 * std::sqrt(mu) + 60.0));
    pmf.assign(kbig + 1, 0.0);
    pmf[0] = std::exp(-mu);
    for (int k = 1; k <= kbig; ++k) pmf[k] = pmf[k - 1] * mu / k;
    tail.assign(kbig + 2, 0.0);
    for (int k = kbig; k >= 0; --k) tail[k] = tail[k + 1] + pmf[k];

    for (int m = 0; m <= lay.mmax; ++m) {
      const double p_above = tail[m + 1];  // P(N > m)
      int count = 0;
      while (count < nlevel && t.levels[count] < p_above) ++count;
      t.nxcl[m + (lay.mmax + 1) * (i - 1)] = count;
      // C_m(x, mu) as the Poisson mixture of the conditional distributions, in fixed order,
      // over the counts whose weight is at least 1e-20 (the rest adds less than 1e-18).
      int nlo = m + 1, nhi = nmax;
      while (nlo < nhi && pmf[nlo] < 1e-20) ++nlo;
      while (nhi > nlo && pmf[nhi] < 1e-20) --nhi;
      auto level_at = [&](double x) {
        const double g = x / mu;
        double c = 0.0;
        for (int n = nlo; n <= nhi; ++n) c += pmf[n] * cdfs[n][m](g);
        return c;
      };
      // Bisection to 2^-52 of mu; C rises with x, so each level starts above the previous one.
      double floor_x = 0.0;
      for (int j = 1; j <= count; ++j) {
        double lo = floor_x, hi = mu;
        for (int it = 0; it < 52; ++it) {
          const double mid = 0.5 * (lo + hi);
          (level_at(mid) < t.levels[j - 1] ? lo : hi) = mid;
        }
        floor_x = lo;
        units[j - 1] = written_units(0.5 * (lo + hi));
      }
      // Strictly increasing after rounding, and below the mean as written: move a value down by
      // one unit of the last decimal where rounding made it meet its upper neighbour.
      for (int j = count; j >= 1; --j) {
        const std::int64_t cap = j == count ? mean_units - 1 : units[j] - 1;
        if (units[j - 1] > cap) {
          units[j - 1] = cap;
          ++moved;
        }
      }
      for (int j = 1; j <= count; ++j)
        t.xcl[m + (lay.mmax + 1) * ((j - 1) + static_cast<std::size_t>(nlevel) * (i - 1))] =
            as_loaded(lay, static_cast<double>(units[j - 1]) * kUnit, kXWidth, kXDecimals);
    }
  }
  if (nudges != nullptr) *nudges = moved;
  return t;
}

std::string format_table(const Layout& lay, const Table& t) {
  std::string text;
  const bool is_new = lay.single_precision;
  const records::Format xfmt(is_new ? "(10F9.5)" : "(22F9.5)");
  if (is_new) {
    append_records(text, records::format_records(xfmt, {std::span<const double>(t.levels)}));
  } else {
    const records::Format sfmt("(70F8.4)");
    append_records(text, records::format_records(sfmt, {std::span<const double>(t.muval)}));
    append_records(text, records::format_records(sfmt, {std::span<const double>(t.cmaxval)}));
    append_records(text, records::format_records(records::Format("(22F8.5)"),
                                                 {std::span<const double>(t.levels)}));
  }
  const records::Format hfmt(is_new ? "(F9.5,6I4)" : "(F9.5,51I3)");
  std::vector<double> xs;
  for (int i = 1; i <= t.nmean; ++i) {
    const std::int64_t* n = &t.nxcl[static_cast<std::size_t>(t.mmax + 1) * (i - 1)];
    append_records(text, is_new ? header_record(hfmt, t.means[i - 1], n, std::make_index_sequence<6>())
                                : header_record(hfmt, t.means[i - 1], n, std::make_index_sequence<51>()));
    for (int m = 0; m <= t.mmax; ++m) {
      const std::int64_t c = t.count(m, i);
      if (c <= 0) continue;
      xs.clear();
      for (int j = 1; j <= c; ++j) xs.push_back(t.x(m, j, i));
      append_records(text, records::format_records(xfmt, {std::span<const double>(xs)}));
    }
  }
  return text;
}

bool parse_table(const Layout& lay, const std::string& text, Table& t, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  const bool is_new = lay.single_precision;
  const int nlevel = static_cast<int>(lay.levels.size());
  t = Table{};
  t.mmax = lay.mmax;
  t.nlevel = nlevel;
  t.nmean = lay.nmean;
  t.levels.assign(nlevel, 0.0);
  t.means.assign(lay.nmean, 0.0);
  t.nxcl.assign(static_cast<std::size_t>(lay.mmax + 1) * lay.nmean, 0);
  t.xcl.assign(static_cast<std::size_t>(lay.mmax + 1) * nlevel * lay.nmean, 0.0);
  auto in = records::InputFile::from_text(lay.file, text);
  using records::ReadStatus;
  const records::Format xfmt(is_new ? "(10F9.5)" : "(22F9.5)");
  std::vector<float> f32(nlevel);
  std::vector<double> f64(nlevel);
  auto read_reals = [&](const records::Format& f, int count, double* out) {
    if (is_new) {
      if (in->read(f, {std::span<float>(f32.data(), count)}, true) != ReadStatus::done) return false;
      for (int k = 0; k < count; ++k) out[k] = f32[k];
    } else {
      if (in->read(f, {std::span<double>(f64.data(), count)}, true) != ReadStatus::done) return false;
      for (int k = 0; k < count; ++k) out[k] = f64[k];
    }
    return true;
  };
  if (!is_new) {
    const records::Format sfmt("(70F8.4)");
    if (in->read(sfmt, {std::span<double>(t.muval)}, true) != ReadStatus::done ||
        in->read(sfmt, {std::span<double>(t.cmaxval)}, true) != ReadStatus::done)
      return fail("summary records missing");
    if (in->read(records::Format("(22F8.5)"), {std::span<double>(t.levels)}, true) !=
        ReadStatus::done)
      return fail("level record missing");
  } else if (!read_reals(xfmt, nlevel, t.levels.data())) {
    return fail("level records missing");
  }
  const records::Format hfmt(is_new ? "(F9.5,6I4)" : "(F9.5,51I3)");
  std::vector<std::int32_t> n32(lay.mmax + 1);
  std::vector<double> xs(nlevel);
  for (int i = 1; i <= lay.nmean; ++i) {
    std::int64_t* n = &t.nxcl[static_cast<std::size_t>(lay.mmax + 1) * (i - 1)];
    if (is_new) {
      float mean = 0;
      if (in->read(hfmt, {mean, std::span<std::int32_t>(n32)}, true) != ReadStatus::done)
        return fail("header of mean " + std::to_string(i) + " missing");
      t.means[i - 1] = mean;
      for (int m = 0; m <= lay.mmax; ++m) n[m] = n32[m];
    } else {
      if (in->read(hfmt, {t.means[i - 1], std::span<std::int64_t>(n, lay.mmax + 1)}, true) !=
          ReadStatus::done)
        return fail("header of mean " + std::to_string(i) + " missing");
    }
    for (int m = 0; m <= lay.mmax; ++m) {
      const std::int64_t c = n[m];
      if (c < 0 || c > nlevel)
        return fail("count " + std::to_string(c) + " at m " + std::to_string(m) + ", mean " +
                    std::to_string(i) + " outside 0.." + std::to_string(nlevel));
      if (c == 0) continue;
      if (!read_reals(xfmt, static_cast<int>(c), xs.data()))
        return fail("values of m " + std::to_string(m) + ", mean " + std::to_string(i) + " missing");
      for (int j = 1; j <= c; ++j)
        t.xcl[m + (lay.mmax + 1) * ((j - 1) + static_cast<std::size_t>(nlevel) * (i - 1))] =
            xs[j - 1];
    }
  }
  return true;
}

bool rewrite_cltable_summary(const std::string& path, std::span<const double, kSummary> muval,
                             std::span<const double, kSummary> cmaxval) {
  std::string old;
  if (!read_file(path, old)) return false;
  const std::size_t e1 = old.find('\n');
  const std::size_t e2 = e1 == std::string::npos ? e1 : old.find('\n', e1 + 1);
  if (e2 == std::string::npos || e2 + 1 >= old.size()) return false;
  const records::Format sfmt("(70F8.4)");
  const auto r1 = records::format_records(sfmt, {std::span<const double>(muval)});
  const auto r2 = records::format_records(sfmt, {std::span<const double>(cmaxval)});
  if (r1.size() != 1 || r2.size() != 1) return false;
  for (const auto* r : {&r1[0], &r2[0]})
    if (r->find('*') != std::string::npos || r->find('N') != std::string::npos) return false;
  if (!write_file_atomic(path, r1[0] + "\n" + r2[0] + "\n" + old.substr(e2 + 1))) return false;
  // Keep a MANIFEST beside the file true: new digest, every other entry of its line kept.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (file_exists(dir + "/MANIFEST")) refresh_manifest_digest(dir, name, {{"summary", "filled"}});
  return true;
}

// The sum alternates in sign; terms are tracked so that a call whose cancellation would eat
// the long double's 64-bit mantissa beyond 1e-12 returns NaN instead of a wrong value.
double c0_closed_form(double x, double mu) {
  if (!(x > 0.0) || x > mu) return std::nan("");
  const long double lx = x, lmu = mu;
  const long K = static_cast<long>(std::floor(mu / x));
  long double sum = 1.0L, biggest = 1.0L, logfact = 0.0L;
  for (long k = 1; k <= K; ++k) {
    logfact += std::log(static_cast<long double>(k));
    const long double a = k * lx - lmu;  // <= 0
    // e^(-k x) (a^k - k a^(k-1)) / k! = e^(-k x) a^(k-1) (a - k) / k!
    long double term;
    if (a == 0.0L) {
      term = k == 1 ? -std::exp(-lx) : 0.0L;  // only a^(k-1) with k = 1 survives (0^0 = 1)
    } else {
      const long double mag = std::exp(-k * lx + (k - 1) * std::log(-a) - logfact) * (k - a);
      term = ((k - 1) % 2 == 0 ? 1.0L : -1.0L) * -mag;  // a^(k-1) (a - k): (a - k) < 0
    }
    biggest = std::max(biggest, std::fabs(term));
    sum += term;
  }
  if (biggest > 1e7L) return std::nan("");
  return static_cast<double>(sum);
}

}  // namespace tablegen::cltables
