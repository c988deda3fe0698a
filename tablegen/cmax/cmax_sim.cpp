#include "tablegen/cmax/cmax_sim.h"

#include <algorithm>
#include <cmath>

#include "tables/lookup_memo.h"
#include "upperlim/engine.h"
#include "upperlim/interval_table.h"
#include "upperlim/upperlim.h"

namespace tablegen::cmax {

void Workspace::reserve(std::int64_t nmax) {
  const auto need = static_cast<std::size_t>(nmax + 2);
  if (fc.size() < need) fc.resize(need);
  if (f.size() < need) f.resize(need);
}

void sort_unit_values(double* x, std::int64_t n) {
  if (n < 32) {
    std::sort(x, x + n);
    return;
  }
  thread_local std::vector<double> out;
  thread_local std::vector<std::uint32_t> start;
  out.resize(static_cast<std::size_t>(n));
  start.assign(static_cast<std::size_t>(n) + 1, 0);
  const double scale = static_cast<double>(n);
  // A non-decreasing bucket of the value, so that values of different buckets are in order.
  const auto bucket = [&](double v) {
    const double b = v * scale;
    if (!(b >= 0.0)) return std::int64_t{0};
    return b < scale ? std::min(static_cast<std::int64_t>(b), n - 1) : n - 1;
  };
  for (std::int64_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>(bucket(x[i]) + 1)];
  for (std::int64_t b = 0; b < n; ++b) start[static_cast<std::size_t>(b + 1)] += start[static_cast<std::size_t>(b)];
  for (std::int64_t i = 0; i < n; ++i) out[start[static_cast<std::size_t>(bucket(x[i]))]++] = x[i];
  double* o = out.data();
  for (std::int64_t i = 1; i < n; ++i) {
    const double v = o[i];
    std::int64_t j = i;
    for (; j > 0 && o[j - 1] > v; --j) o[j] = o[j - 1];
    o[j] = v;
  }
  std::copy(o, o + n, x);
}

std::int64_t draw_trial(std::uint64_t seed, FileId file, std::int64_t trials, std::int64_t t,
                        const common::PoissonInverse& pinv, double* fc) {
  Stream s(seed, file, static_cast<std::uint64_t>(t));
  const double u = (static_cast<double>(t) + s.uniform()) / static_cast<double>(trials);
  const std::int64_t n = pinv(u);
  fc[0] = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) fc[i] = s.uniform();
  sort_unit_values(fc + 1, n);
  fc[n + 1] = 1.0;
  return n;
}

void simulate_trials(std::uint64_t seed, FileId file, std::int64_t trials, std::int64_t t0,
                     std::int64_t t1, const common::PoissonInverse& pinv, std::span<const double> fmins,
                     Entry* out, std::int64_t stride, Workspace& ws, TrialCounts& counts) {
  ws.reserve(pinv.nmax());
  const double mu = pinv.mean();
  const auto nplanes = fmins.size();
  double cmax[kMaxPlanes];
  std::int64_t mmax[kMaxPlanes];
  // The level lookups at this mean, prepared once for all the trials (the same values).
  const tables::TableSet& set = interval_tables();
  tables::MeanLevels levels(set, mu);
  const bool large = mu > kMeanMax && !ws.plain;
  if (large && ws.bound_of != &set) {
    ws.bound = std::make_unique<CinfBound>(set.cinf());
    ws.bound_of = &set;
  }
  for (std::int64_t t = t0; t < t1; ++t) {
    double* fc = ws.fc.data();
    const std::int64_t n = draw_trial(seed, file, trials, t, pinv, fc);
    double* f = ws.f.data();
    for (std::size_t j = 0; j < nplanes; ++j) {
      cmax[j] = 0.0;
      mmax[j] = -1;
    }
    std::int64_t whole = n;  // first size whose largest interval is the whole range
    if (large && n >= ws.prune_from) {
      whole = large_mean_cmax(set, *ws.bound, mu, n, fc, f, fmins, cmax, mmax, ws.prune, &ws.stats);
    } else {
      // One thread per trial: the callers already run one trial per thread, and the table is the
      // same bit for bit for any thread count.
      upperlim::detail::IntervalTable(n, fc, f, 1);
      for (std::int64_t m = 0; m <= n; ++m)
        if (f[m] >= 1.0) {
          whole = m;
          break;
        }
      std::int64_t istat = 0;
      if (!upperlim::cmax_of_events(levels, n, f, fmins, kMeanMax, std::span<double>(cmax, nplanes),
                        std::span<std::int64_t>(mmax, nplanes), istat))
        ++counts.failed;
    }
    const std::int64_t k = t - t0;
    for (std::size_t j = 0; j < nplanes; ++j) {
      Entry& e = out[static_cast<std::int64_t>(j) * stride + k];
      e.cmax = cmax[j];
      e.atom = mmax[j] == whole ? static_cast<std::int32_t>(whole) : -1;
    }
  }
}

void simulate_trials_shared(std::uint64_t seed, FileId file, std::int64_t trials, std::int64_t t0,
                            std::int64_t t1, std::span<const common::PoissonInverse* const> pinvs,
                            std::span<const double> fmins, std::span<Entry* const> outs,
                            std::int64_t stride, Workspace& ws, std::span<TrialCounts> counts) {
  const std::size_t ncols = pinvs.size();
  if (ncols == 0) return;
  std::int64_t nmax = 0;
  for (const common::PoissonInverse* p : pinvs) nmax = std::max(nmax, p->nmax());
  ws.reserve(nmax);
  const auto nplanes = fmins.size();
  double cmax[kMaxPlanes];
  std::int64_t mmax[kMaxPlanes];
  const tables::TableSet& set = interval_tables();
  std::vector<std::unique_ptr<tables::MeanLevels>> levels;
  for (const common::PoissonInverse* p : pinvs) levels.push_back(std::make_unique<tables::MeanLevels>(set, p->mean()));
  for (std::int64_t t = t0; t < t1; ++t) {
    // The count of each column comes from the trial's first uniform alone.
    Stream s(seed, file, static_cast<std::uint64_t>(t));
    const double u = (static_cast<double>(t) + s.uniform()) / static_cast<double>(trials);
    std::int64_t have = -1;  // the count whose list and table the workspace holds
    std::int64_t whole = 0;
    double* fc = ws.fc.data();
    double* f = ws.f.data();
    for (std::size_t c = 0; c < ncols; ++c) {
      const std::int64_t n = (*pinvs[c])(u);
      if (n != have) {
        draw_trial(seed, file, trials, t, *pinvs[c], fc);
        upperlim::detail::IntervalTable(n, fc, f, 1);
        whole = n;
        for (std::int64_t m = 0; m <= n; ++m)
          if (f[m] >= 1.0) {
            whole = m;
            break;
          }
        have = n;
      }
      for (std::size_t j = 0; j < nplanes; ++j) {
        cmax[j] = 0.0;
        mmax[j] = -1;
      }
      std::int64_t istat = 0;
      if (!upperlim::cmax_of_events(*levels[c], n, f, fmins, kMeanMax, std::span<double>(cmax, nplanes),
                        std::span<std::int64_t>(mmax, nplanes), istat))
        ++counts[c].failed;
      const std::int64_t k = t - t0;
      for (std::size_t j = 0; j < nplanes; ++j) {
        Entry& e = outs[c][static_cast<std::int64_t>(j) * stride + k];
        e.cmax = cmax[j];
        e.atom = mmax[j] == whole ? static_cast<std::int32_t>(whole) : -1;
      }
    }
  }
}

std::int64_t quantile_rank(std::int64_t num, std::int64_t den, std::int64_t n) {
  return (num * n + den - 1) / den;
}

namespace {
// The total order of entries, as a type so that the sorts inline it.
struct EntryBefore {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.cmax < b.cmax || (a.cmax == b.cmax && a.atom < b.atom);
  }
};
constexpr EntryBefore entry_before{};
}  // namespace

void sort_entries(std::span<Entry> entries) {
  std::sort(entries.begin(), entries.end(), entry_before);
}

// With p the lowest rank less one, the entries are split at p in the total order (those below
// are the p smallest, in some order) and the rest sorted: positions p .. n - 1 then hold what a
// full sort puts there. A quantile of rank r > p is read there; #(CMax <= q) counts the p lower
// entries as well (none exceeds q); #(CMax < q) counts them unless q is the value at p, in which
// case those equal to it are left out; the last entry equal to q sits at #(CMax <= q) - 1 >= p.
void quantiles_of(std::span<Entry> entries, std::int64_t num0, int rows, std::int64_t den,
                  Quantile* out) {
  const auto n = static_cast<std::int64_t>(entries.size());
  if (rows <= 0) return;
  if (n == 0) {
    for (int i = 0; i < rows; ++i) out[i] = Quantile{};
    return;
  }
  const auto rank_of = [&](std::int64_t num) {
    return std::clamp<std::int64_t>(quantile_rank(num, den, n), 1, n);
  };
  std::int64_t p = n;
  for (int i = 0; i < rows; ++i) p = std::min(p, rank_of(num0 + i) - 1);
  const auto first = entries.begin() + p;
  std::nth_element(entries.begin(), first, entries.end(), entry_before);
  std::sort(first, entries.end(), entry_before);
  const double at_p = first->cmax;
  std::int64_t below_equal = -1;  // entries below p whose value is at_p, counted when needed
  for (int i = 0; i < rows; ++i) {
    Quantile& r = out[i];
    r = Quantile{};
    r.q = entries[static_cast<std::size_t>(rank_of(num0 + i) - 1)].cmax;
    const auto lo = std::lower_bound(first, entries.end(), r.q,
                                     [](const Entry& e, double v) { return e.cmax < v; });
    const auto hi = std::upper_bound(first, entries.end(), r.q,
                                     [](double v, const Entry& e) { return v < e.cmax; });
    r.le = hi - entries.begin();
    r.lt = lo - entries.begin();
    if (r.q == at_p) {
      if (below_equal < 0)
        below_equal = std::count_if(entries.begin(), first,
                                    [&](const Entry& e) { return e.cmax == at_p; });
      r.lt -= below_equal;
    }
    r.atom = (hi - 1)->atom;
  }
}

Quantile quantile_of_sorted(std::span<const Entry> sorted, std::int64_t num, std::int64_t den) {
  Quantile r;
  const auto n = static_cast<std::int64_t>(sorted.size());
  if (n == 0) return r;
  const std::int64_t rank = std::clamp<std::int64_t>(quantile_rank(num, den, n), 1, n);
  r.q = sorted[static_cast<std::size_t>(rank - 1)].cmax;
  const auto by_value = [](const Entry& e, double v) { return e.cmax < v; };
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), r.q, by_value);
  const auto hi = std::upper_bound(sorted.begin(), sorted.end(), r.q,
                                   [](double v, const Entry& e) { return v < e.cmax; });
  r.lt = lo - sorted.begin();
  r.le = hi - sorted.begin();
  // Equal values sort atoms last, so the last one of the run tells whether q is an atom.
  r.atom = (hi - 1)->atom;
  return r;
}

double stratified_level_se(std::span<const Entry> in_trial_order, double c) {
  const std::size_t n = in_trial_order.size();
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const int a = in_trial_order[i].cmax <= c ? 1 : 0;
    const int b = in_trial_order[i + 1].cmax <= c ? 1 : 0;
    sum += (a - b) * (a - b);
  }
  if (n % 2 == 1) sum += 0.25;  // the unpaired last stratum: at most a variance of 1/4
  return std::sqrt(sum) / static_cast<double>(n);
}

}  // namespace tablegen::cmax
