// One upper limit from several data sets: the concatenation into one event list, and the
// minimum over the data sets' CMax with its critical value simulated (see combine.h).

#include "upperlim/combine.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/random.h"
#include "common/work.h"
#include "tables/lookup_memo.h"
#include "upperlim/fupcom.h"
#include "upperlim/interval_table.h"
#include "upperlim/upperlim.h"
#include "common/text.h"

namespace upperlim {

// ---- names ----

std::string_view method_name(CombineMethod method) {
  switch (method) {
    case CombineMethod::concatenate: return "concatenate";
    case CombineMethod::minimum: return "minimum";
  }
  return "unknown";
}

bool parse_method(std::string_view text, CombineMethod& method) {
  if (text == "concatenate") {
    method = CombineMethod::concatenate;
    return true;
  }
  if (text == "minimum") {
    method = CombineMethod::minimum;
    return true;
  }
  return false;
}

std::string_view status_name(CombineStatus status) {
  switch (status) {
    case CombineStatus::ok: return "ok";
    case CombineStatus::no_datasets: return "no_datasets";
    case CombineStatus::too_many_datasets: return "too_many_datasets";
    case CombineStatus::bad_mu0: return "bad_mu0";
    case CombineStatus::bad_background: return "bad_background";
    case CombineStatus::duplicate_name: return "duplicate_name";
    case CombineStatus::unknown_method: return "unknown_method";
    case CombineStatus::too_few_trials: return "too_few_trials";
    case CombineStatus::bad_fractions: return "bad_fractions";
    case CombineStatus::too_many_events: return "too_many_events";
    case CombineStatus::cl_out_of_range: return "cl_out_of_range";
    case CombineStatus::fmin_index_out_of_range: return "fmin_index_out_of_range";
    case CombineStatus::critical_value_out_of_range: return "critical_value_out_of_range";
    case CombineStatus::search_failed: return "search_failed";
  }
  return "unknown";
}

namespace {

std::string shortest(double v) { return common::shortest_text(v); }

// The name a data set goes by: its own, or "d<k>" (k from 1) when it has none.
std::string name_of(const DataSet& d, std::size_t k) {
  return d.name.empty() ? "d" + std::to_string(k + 1) : d.name;
}

// Fractions of one list: finite, in [0, 1], non-decreasing. Empty message when good.
std::string check_fractions(std::span<const double> v, const char* what) {
  double last = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double x = v[i];
    if (!(x >= 0.0 && x <= 1.0))
      return std::string(what) + " fraction " + std::to_string(i + 1) + " (" + shortest(x) +
             ") is not in [0, 1]";
    if (x < last)
      return std::string(what) + " fraction " + std::to_string(i + 1) + " (" + shortest(x) +
             ") is below the one before (" + shortest(last) + ")";
    last = x;
  }
  return {};
}

CombineStatus fail(CombineResult& r, CombineStatus s, std::string message) {
  r.status = s;
  r.message = std::move(message);
  return s;
}

}  // namespace

CombineStatus check_combine_problem(const CombineProblem& p, std::string& message) {
  message.clear();
  const std::size_t nd = p.datasets.size();
  if (nd == 0) {
    message = "no data set given";
    return CombineStatus::no_datasets;
  }
  if (nd > kMaxDataSets) {
    message = std::to_string(nd) + " data sets given; at most " + std::to_string(kMaxDataSets) +
              " can be combined";
    return CombineStatus::too_many_datasets;
  }
  if (p.method != CombineMethod::concatenate && p.method != CombineMethod::minimum) {
    message = "unknown combination method (concatenate or minimum)";
    return CombineStatus::unknown_method;
  }
  {
    // The engine's cl and fmin-index checks and messages (the events are counted below, over all
    // data sets).
    Problem settings;
    settings.cl = p.cl;
    settings.fmin_index = p.fmin_index;
    ProblemCheck bad = check_problem(settings);
    if (bad.status == Status::cl_out_of_range || bad.status == Status::fmin_index_out_of_range) {
      message = std::move(bad.message);
      return bad.status == Status::cl_out_of_range ? CombineStatus::cl_out_of_range
                                                   : CombineStatus::fmin_index_out_of_range;
    }
  }
  if (p.trials < kMinTrials) {
    message = "trials " + std::to_string(p.trials) + " is below " + std::to_string(kMinTrials);
    return CombineStatus::too_few_trials;
  }
  std::set<std::string> names;
  std::int64_t events = 0;
  for (std::size_t k = 0; k < nd; ++k) {
    const DataSet& d = p.datasets[k];
    const std::string name = name_of(d, k);
    if (!names.insert(name).second) {
      message = "data set name \"" + name + "\" is given twice";
      return CombineStatus::duplicate_name;
    }
    if (!(d.mu0 > 0.0 && std::isfinite(d.mu0))) {
      message = "data set \"" + name + "\": mu0 " + shortest(d.mu0) + " is not a positive finite number";
      return CombineStatus::bad_mu0;
    }
    if (!(d.background >= 0.0 && std::isfinite(d.background))) {
      message = "data set \"" + name + "\": background " + shortest(d.background) +
                " is not a finite number >= 0";
      return CombineStatus::bad_background;
    }
    std::string bad = check_fractions(d.fc, "signal");
    if (bad.empty() && d.background != 0.0) {
      if (d.fb.size() != d.fc.size())
        bad = "a background needs one background fraction per event (" +
              std::to_string(d.fb.size()) + " for " + std::to_string(d.fc.size()) + " events)";
      else
        bad = check_fractions(d.fb, "background");
    }
    if (!bad.empty()) {
      message = "data set \"" + name + "\": " + bad;
      return CombineStatus::bad_fractions;
    }
    events += static_cast<std::int64_t>(d.fc.size());
  }
  if (events > kMaxEvents) {
    message = std::to_string(events) + ", the number of events of all data sets, is above " +
              std::to_string(kMaxEvents);
    return CombineStatus::too_many_events;
  }
  return CombineStatus::ok;
}

// ---- the minimum method's calibration ----

namespace {

// Grid of total signal means mu(j), j >= 1: steps of 0.01 up to 5, 0.025 up to 12 and 0.05 up
// to 25 (where the quantile can sit on an atom of T, following P(N_d > k) along stretches of
// means a tenth or so long, which interpolation over wider steps would cut), then steps of 1 %
// up to about 50 and 2 % above.
struct GridSegment {
  std::int64_t first;  // its first node
  double mu;           // that node's mean
  double step;         // absolute step, or the ratio of one node's mean to the one before
  bool relative;
};
constexpr GridSegment kGrid[] = {
    {0, 0.0, 0.01, false},  {500, 5.0, 0.025, false}, {780, 12.0, 0.05, false},
    {1040, 25.0, 1.01, true}, {1110, 0.0, 1.02, true},  // mu(1110) = 25 * 1.01^70
};
constexpr std::int64_t kFineNodes = 780;  // below: the walk's stride starts at several nodes
constexpr std::int64_t kMaxNode = 1800;   // mu(1800) is above 1e7

double segment_mean(const GridSegment& g, std::int64_t j) {
  const double mu0 = g.relative && g.mu == 0.0 ? 25.0 * std::pow(1.01, 70.0) : g.mu;
  return g.relative ? mu0 * std::pow(g.step, static_cast<double>(j - g.first))
                    : mu0 + g.step * static_cast<double>(j - g.first);
}

const GridSegment& segment_of(std::int64_t j) {
  std::size_t s = 0;
  while (s + 1 < std::size(kGrid) && kGrid[s + 1].first <= j) ++s;
  return kGrid[s];
}

double grid_mean(std::int64_t j) { return segment_mean(segment_of(j), j); }

// The node j with mu(j) <= mu < mu(j + 1) (at least 1, at most kMaxNode - 1).
std::int64_t node_below(double mu) {
  std::size_t s = 0;
  while (s + 1 < std::size(kGrid) && segment_mean(kGrid[s + 1], kGrid[s + 1].first) <= mu) ++s;
  const GridSegment& g = kGrid[s];
  const double mu0 = segment_mean(g, g.first);
  const double steps = g.relative ? std::log(mu / mu0) / std::log(g.step) : (mu - mu0) / g.step;
  std::int64_t j = g.first + static_cast<std::int64_t>(std::floor(std::max(0.0, steps)));
  j = std::clamp<std::int64_t>(j, 1, kMaxNode - 1);
  // The rounding may be one off at a node.
  while (j > 1 && grid_mean(j) > mu) --j;
  while (j < kMaxNode - 1 && grid_mean(j + 1) <= mu) ++j;
  return j;
}

// Coarse nodes, from mean 6 on: every whole mean up to 25, every fifth node above. Between them
// the simulated quantile stays within 0.01 of the straight line (measured; below 6 the curves of
// the atoms bend more), which lets the walk pass over means far above the limit without the
// nodes between.
constexpr double kCoarseFrom = 6.0;
constexpr double kCoarseSlack = 0.01;
bool is_coarse(std::int64_t j) {
  if (j < 540) return false;  // mu(540) = 6
  if (j < 780) return (j - 500) % 40 == 0;
  if (j < 1040) return (j - 780) % 20 == 0;
  if (j < 1110) return (j - 1040) % 5 == 0;
  return (j - 1110) % 5 == 0;
}
std::int64_t coarse_at_or_below(std::int64_t j) {
  while (j > 540 && !is_coarse(j)) --j;
  return j;
}
std::int64_t coarse_above(std::int64_t j) {
  do ++j;
  while (j < kMaxNode && !is_coarse(j));
  return j;
}

// Nodes the walk steps over at once where T lies close to its quantile: about 0.05 in mean
// over the absolute steps.
std::int64_t base_stride(std::int64_t j) {
  const GridSegment& g = segment_of(j);
  return g.relative ? 1 : std::max<std::int64_t>(1, static_cast<std::int64_t>(0.05 / g.step + 0.5));
}

// The atom a quantile sits on: data set d's whole range holding its k events (T is then exactly
// that data set's level C_k(x_d, x_d), P(N_d > k)), or none (-1).
struct NodeQuantiles {
  double q[3];
  std::int64_t atom[3];
};

constexpr std::int64_t atom_id(std::size_t d, std::int64_t k) {
  return static_cast<std::int64_t>(d) + static_cast<std::int64_t>(kMaxDataSets) * k;
}

// One trial's statistic and its atom, ordered by value and then by atom (a total order, so the
// sorted list does not depend on the order the threads filled it).
struct TrialValue {
  double t;
  std::int64_t atom;
  bool operator<(const TrialValue& o) const { return t < o.t || (t == o.t && atom < o.atom); }
};

// Seed of the stream of trial t of data set d: the project's SplitMix64 derivation, with a
// constant of its own so that no other simulation shares these numbers.
std::uint64_t trial_seed(std::uint64_t seed, std::uint64_t t, std::uint64_t d) {
  constexpr std::uint64_t kCombine = 0x636f6d62696e6531ULL;  // "combine1"
  return common::mix64(seed ^ common::mix64(kCombine ^ common::mix64(t * kMaxDataSets + d)));
}

// The Poisson distribution function at mean x, P(N <= n) for n = 0 .. x + 15 sqrt(x) + 30 (the
// tail beyond holds less than 1e-40), for drawing counts by inversion.
class PoissonCdf {
 public:
  explicit PoissonCdf(double x) {
    const auto nmax = static_cast<std::int64_t>(std::ceil(x + 15.0 * std::sqrt(x) + 30.0));
    double sum = 0.0;
    for (std::int64_t n = 0; n <= nmax; ++n) {
      const double dn = static_cast<double>(n);
      sum += x > 0.0 ? std::exp(dn * std::log(x) - x - std::lgamma(dn + 1.0)) : (n == 0 ? 1.0 : 0.0);
      cdf_.push_back(sum);
    }
  }
  // The smallest n with u < P(N <= n); the largest n of the table beyond it.
  std::int64_t operator()(double u) const {
    const auto it = std::upper_bound(cdf_.begin(), cdf_.end(), u);
    return it == cdf_.end() ? static_cast<std::int64_t>(cdf_.size()) - 1 : it - cdf_.begin();
  }

 private:
  std::vector<double> cdf_;
};

// One pseudo-experiment of one data set: the count from the stream's first uniform by inversion,
// the positions its next uniforms, so that at a larger mean the same trial holds the same events
// and more (common random numbers across the grid). Writes the sorted positions to fc[1 .. n]
// with fc[0] = 0, fc[n+1] = 1; returns n.
std::int64_t draw_events(std::uint64_t seed, std::uint64_t t, std::uint64_t d,
                         const PoissonCdf& count, std::vector<double>& fc) {
  common::Xoshiro256 s(trial_seed(seed, t, d));
  const std::int64_t n = count(s.uniform());
  const auto un = static_cast<std::size_t>(n);
  if (fc.size() < un + 2) fc.resize(un + 2);
  fc[0] = 0.0;
  for (std::size_t i = 1; i <= un; ++i) fc[i] = s.uniform();
  std::sort(fc.begin() + 1, fc.begin() + 1 + static_cast<std::ptrdiff_t>(un));
  fc[un + 1] = 1.0;
  return n;
}

}  // namespace

struct Calibration::State {
  // The key: everything the quantiles depend on (the shares and backgrounds bit for bit).
  std::vector<std::uint64_t> key;
  std::vector<double> shares;
  std::vector<double> backgrounds;
  double cl = 0.0;
  std::int64_t fmin_index = 0;
  std::int64_t trials = 0;
  std::uint64_t seed = 0;
  // This calibration's trials are offset, offset + stride, ... (a group of the full calibration's
  // trials; the full one has offset 0, stride 1).
  std::int64_t offset = 0;
  std::int64_t stride = 1;
  // The kCalibrationGroups groups of the full calibration, for the Monte Carlo uncertainty.
  std::vector<std::unique_ptr<State>> groups;
  std::map<std::int64_t, NodeQuantiles> nodes;  // grid node -> its quantiles
  std::map<double, NodeQuantiles> between;      // means between nodes simulated for a bisection
  std::int64_t simulated = 0;                   // nodes and means simulated since made

  // The quantiles at grid node j, simulated on first use.
  const NodeQuantiles& node(const TableSet& tables, std::int64_t j, int threads) {
    if (auto it = nodes.find(j); it != nodes.end()) return it->second;
    return nodes.emplace(j, simulate(tables, grid_mean(j), threads)).first->second;
  }
  // The quantiles at a mean between nodes, simulated on first use.
  const NodeQuantiles& at(const TableSet& tables, double mu, int threads) {
    if (auto it = between.find(mu); it != between.end()) return it->second;
    return between.emplace(mu, simulate(tables, mu, threads)).first->second;
  }
  NodeQuantiles simulate(const TableSet& tables, double mu, int threads);
};

// The quantiles of T at total signal mean mu over `trials` pseudo-experiments: trial t draws
// every data set d from its own stream (seed, t, d) at x_d = mu w_d + B_d, so the same trial
// meets the same numbers at every mean. The trials are shared out in chunks over the threads and
// each written to its own entry, so the sorted list is the same for any thread count.
NodeQuantiles Calibration::State::simulate(const TableSet& tables, double mu, int threads) {
  const std::size_t nd = shares.size();
  std::vector<double> x(nd);
  for (std::size_t d = 0; d < nd; ++d) x[d] = mu * shares[d] + backgrounds[d];
  const double fmins[1] = {kFmin[fmin_index]};
  std::vector<TrialValue> t_of(static_cast<std::size_t>(trials));
  constexpr std::int64_t kChunk = 128;
  const std::int64_t chunks = (trials + kChunk - 1) / kChunk;
  const int nthreads = static_cast<int>(std::clamp<std::int64_t>(threads, 1, chunks));
  std::vector<PoissonCdf> counts;
  for (std::size_t d = 0; d < nd; ++d) counts.emplace_back(x[d]);
  common::WorkCounter next(chunks);
  common::run_workers(nthreads, [&](int) {
    std::vector<std::unique_ptr<tables::MeanLevels>> levels;
    for (std::size_t d = 0; d < nd; ++d)
      levels.push_back(std::make_unique<tables::MeanLevels>(tables, x[d]));
    std::vector<double> fc(64), f;
    for (std::int64_t c; next.next(c);) {
      const std::int64_t t1 = std::min(trials, (c + 1) * kChunk);
      for (std::int64_t t = c * kChunk; t < t1; ++t) {
        TrialValue v{0.0, -1};
        const auto trial = static_cast<std::uint64_t>(offset + stride * t);
        for (std::size_t d = 0; d < nd; ++d) {
          const std::int64_t n = draw_events(seed, trial, d, counts[d], fc);
          if (f.size() < fc.size()) f.resize(fc.size());
          upperlim::detail::IntervalTable(n, fc.data(), f.data(), 1);
          double cmax[1] = {0.0};
          std::int64_t mmax[1] = {-1};
          std::int64_t istat = 0;
          cmax_of_events(*levels[d], n, f.data(), fmins, kMeanMax, cmax, mmax, istat);
          // The whole range is the first interval of size n (positions strictly inside (0, 1)).
          if (cmax[0] > v.t) v = {cmax[0], mmax[0] == n ? atom_id(d, n) : -1};
        }
        t_of[static_cast<std::size_t>(t)] = v;
      }
    }
  });
  const double n = static_cast<double>(trials);
  const double spread = std::sqrt(n * cl * (1.0 - cl));
  NodeQuantiles out;
  const double ranks[3] = {cl * n, cl * n - spread, cl * n + spread};
  for (int k = 0; k < 3; ++k) {
    const auto r = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(ranks[k] - 1e-9)), 1, trials);
    // The entry a full sort would put at rank r (the order is total, so it is one value).
    const auto at = t_of.begin() + (r - 1);
    std::nth_element(t_of.begin(), at, t_of.end());
    out.q[k] = at->t;
    out.atom[k] = at->atom;
  }
  ++simulated;
  return out;
}

Calibration::Calibration() : state_(std::make_unique<State>()) {}
Calibration::~Calibration() = default;
Calibration::Calibration(Calibration&&) noexcept = default;
Calibration& Calibration::operator=(Calibration&&) noexcept = default;
std::int64_t Calibration::grid_points() const {
  return static_cast<std::int64_t>(state_->nodes.size() + state_->between.size());
}

namespace {

// The observed statistic T(mu) = max over d of CMax_d at x_d = mu w_d + B_d.
class Observed {
 public:
  // Its interval tables run on `threads` threads (the combination's own budget).
  Observed(const TableSet& tables, const CombineProblem& p, std::span<const double> shares,
           int threads)
      : tables_(tables), fmin_(kFmin[p.fmin_index]), threads_(threads) {
    for (std::size_t d = 0; d < p.datasets.size(); ++d) {
      const DataSet& ds = p.datasets[d];
      Set s;
      s.n = static_cast<std::int64_t>(ds.fc.size());
      s.w = shares[d];
      s.b = ds.background;
      s.fc.assign(ds.fc.size() + 2, 0.0);
      std::copy(ds.fc.begin(), ds.fc.end(), s.fc.begin() + 1);
      s.fc.back() = 1.0;
      s.f.assign(ds.fc.size() + 2, 0.0);
      if (s.b != 0.0) {
        s.fb.assign(ds.fb.size() + 2, 0.0);
        std::copy(ds.fb.begin(), ds.fb.end(), s.fb.begin() + 1);
        s.fb.back() = 1.0;
      } else {
        upperlim::detail::IntervalTable(s.n, s.fc.data(), s.f.data(), threads_);
      }
      sets_.push_back(std::move(s));
    }
  }
  std::int64_t events() const {
    std::int64_t n = 0;
    for (const Set& s : sets_) n += s.n;
    return n;
  }
  // The value of atom `id` at total signal mean mu: data set d's level of its whole range holding
  // k events, C_k(x_d, x_d), computed as the observed CMax computes it.
  double atom_value(std::int64_t id, double mu) {
    const auto d = static_cast<std::size_t>(id % static_cast<std::int64_t>(kMaxDataSets));
    const std::int64_t k = id / static_cast<std::int64_t>(kMaxDataSets);
    const double x = mu * sets_[d].w + sets_[d].b;
    whole_.assign(static_cast<std::size_t>(k) + 1, 0.0);
    whole_.back() = 1.0;
    const double fmins[1] = {fmin_};
    double cmax[1] = {0.0};
    std::int64_t mmax[1] = {-1};
    std::int64_t istat = 0;
    cmax_of_events(tables_, x, k, whole_.data(), fmins, kMeanMax, cmax, mmax, istat);
    return cmax[0];
  }
  double operator()(double mu) {
    double tmax = 0.0;
    const double fmins[1] = {fmin_};
    for (Set& s : sets_) {
      const double x = mu * s.w + s.b;
      if (s.b != 0.0) {
        const double wb = s.b / x;
        upperlim::detail::WeightedIntervalTable(
            s.n, s.fc.data(), s.fb.data(), 1.0 - wb, wb, s.f.data(), threads_,
            upperlim::detail::IntervalKernel::best, upperlim::detail::WeightedSearch::automatic,
            &s.scratch);
      }
      double cmax[1] = {0.0};
      std::int64_t mmax[1] = {-1};
      std::int64_t istat = 0;
      cmax_of_events(tables_, x, s.n, s.f.data(), fmins, kMeanMax, cmax, mmax, istat);
      tmax = std::max(tmax, cmax[0]);
    }
    return tmax;
  }

 private:
  struct Set {
    std::int64_t n = 0;
    double w = 0.0, b = 0.0;
    std::vector<double> fc, fb, f;
    upperlim::detail::WeightedScratch scratch;  // the weighted table's (kept for its capacity)
  };
  const TableSet& tables_;
  double fmin_;
  int threads_;
  std::vector<Set> sets_;
  std::vector<double> whole_;
};

struct MinimumSearch {
  const TableSet& tables;
  Calibration::State& cal;
  Observed& obs;
  int threads;

  // The quantile of kind k at mu between two simulated means a < b: on the curve of their atom
  // where both sit on the same one (the quantile then follows P(N_d > k) exactly, and a list on
  // that atom is not excluded anywhere between), else the straight line between their values.
  double between(double mu, int k, double a, const NodeQuantiles& qa, double b,
                 const NodeQuantiles& qb) {
    if (mu == a) return qa.q[k];
    if (qa.atom[k] >= 0 && qa.atom[k] == qb.atom[k]) return obs.atom_value(qa.atom[k], mu);
    return qa.q[k] + (qb.q[k] - qa.q[k]) * ((mu - a) / (b - a));
  }
  // The first, coarse part of the walk: from the node `top` down, T at any mean against the
  // highest kind of quantile interpolated between coarse nodes, while T exceeds it by more than
  // kCoarseSlack (and so the quantile itself). A margin m allows a step of (m - slack) sqrt(mu)
  // as in the walk over nodes. Returns the lowest mean so found excluded (the top's when none).
  double coarse_walk(std::int64_t top) {
    double sure = grid_mean(top);
    double mu = sure;
    while (mu >= kCoarseFrom) {
      const std::int64_t a = coarse_at_or_below(node_below(mu));
      const std::int64_t b = coarse_above(a);
      if (b >= kMaxNode) break;
      const double q = between(mu, 2, grid_mean(a), cal.node(tables, a, threads), grid_mean(b),
                               cal.node(tables, b, threads));
      const double m = obs(mu) - q - kCoarseSlack;
      if (!(m > 0.0)) break;
      sure = mu;
      mu -= std::clamp(m * std::sqrt(mu), 1e-3 * mu, 0.1 * mu);
    }
    return sure;
  }

  // Whether grid node j is excluded with the quantile of kind k (0 at the rank, 1 below, 2
  // above); `margin` receives T less the quantile.
  bool node_excluded(std::int64_t j, int k, double* margin = nullptr) {
    const double d = obs(grid_mean(j)) - cal.node(tables, j, threads).q[k];
    if (margin != nullptr) *margin = d;
    return d > 0.0;
  }

  // The last crossing into exclusion below the grid node `top` (excluded for every kind of
  // quantile), for the three kinds at once: the nodes are walked down (a margin m of T over the
  // quantiles allows a step of m sqrt(mu), at most a tenth of mu, since T - q changes by at most
  // about 1 / sqrt(mu) per unit of mean, the engine's scan bound for fup; never less than about
  // 0.05 in mean where the steps are absolute) until each kind meets a node outside exclusion;
  // the nodes it stepped over are then visited for it, down to the highest node not excluded,
  // and the step above that is bisected to a relative 1e-6. Within the step the quantile is
  // interpolated (between() above) while both ends sit on the same atom or on none; where they
  // differ (an atom's stretch of means ends inside the step), the quantile at the rank (k = 0) is
  // simulated at the midpoint itself, down to a relative 1e-4. limits[k] receives the largest
  // mean found not excluded (0, with all_excluded[k], when the lowest node is excluded too).
  void limits(std::int64_t top, double out[3], bool all_excluded[3]) {
    std::int64_t above[3] = {top, top, top};  // the lowest node known excluded for each kind
    std::int64_t found[3] = {-1, -1, -1};     // the first node met outside exclusion
    double margins[3];
    for (int k = 0; k < 3; ++k) {
      node_excluded(top, k, &margins[k]);
      all_excluded[k] = false;
      out[k] = 0.0;
    }
    std::int64_t at = top;
    double margin = std::min({margins[0], margins[1], margins[2]});
    while (found[0] < 0 || found[1] < 0 || found[2] < 0) {
      if (at <= 1) {
        for (int k = 0; k < 3; ++k)
          if (found[k] < 0) all_excluded[k] = true;
        break;
      }
      const double mu = grid_mean(at);
      const double reach = std::min(std::max(margin, 0.0) * std::sqrt(mu), 0.1 * mu);
      const std::int64_t j =
          std::max<std::int64_t>(1, std::min(at - base_stride(at), node_below(mu - reach)));
      margin = std::numeric_limits<double>::infinity();
      for (int k = 0; k < 3; ++k) {
        if (found[k] >= 0) continue;
        double m = 0.0;
        if (node_excluded(j, k, &m)) {
          above[k] = j;
          margin = std::min(margin, m);
        } else {
          found[k] = j;
        }
      }
      at = j;
    }
    for (int k = 0; k < 3; ++k) {
      if (all_excluded[k]) continue;
      std::int64_t j = found[k];
      for (std::int64_t i = above[k] - 1; i > j; --i) {
        if (!node_excluded(i, k)) {
          j = i;
          break;
        }
        above[k] = i;
      }
      out[k] = bisect(j, above[k], k);
    }
  }

  // The bisection of the step from node j (not excluded) to node `above` (excluded), kind k.
  double bisect(std::int64_t j, std::int64_t above, int k) {
    double lo = grid_mean(j), hi = grid_mean(above);
    NodeQuantiles qlo = cal.node(tables, j, threads), qhi = cal.node(tables, above, threads);
    while (hi - lo > 1e-6 * hi) {
      const double mid = 0.5 * (lo + hi);
      NodeQuantiles qmid;
      if (k == 0 && qlo.atom[k] != qhi.atom[k] && hi - lo > 1e-4 * hi) {
        qmid = cal.at(tables, mid, threads);
      } else {
        qmid = qlo;
        qmid.q[k] = between(mid, k, lo, qlo, hi, qhi);
        if (qlo.atom[k] != qhi.atom[k]) qmid.atom[k] = -1;
      }
      if (obs(mid) > qmid.q[k]) {
        hi = mid;
        qhi = qmid;
      } else {
        lo = mid;
        qlo = qmid;
      }
    }
    return lo;
  }
};

}  // namespace

// ---- the combined limit ----

CombineStatus combine_limit(const TableSet& tables, const CombineProblem& p, CombineResult& r,
                            Calibration* calibration) {
  r = CombineResult{};
  r.method = p.method;
  std::string message;
  if (const CombineStatus s = check_combine_problem(p, message); s != CombineStatus::ok)
    return fail(r, s, message);

  const std::size_t nd = p.datasets.size();
  double k_total = 0.0, b_total = 0.0;
  std::int64_t events = 0;
  for (const DataSet& d : p.datasets) {
    k_total += d.mu0;
    b_total += d.background;
    events += static_cast<std::int64_t>(d.fc.size());
  }

  // Each data set's own limit.
  Workspace ws;
  Result one;
  for (std::size_t k = 0; k < nd; ++k) {
    const DataSet& d = p.datasets[k];
    Problem q;
    q.fc = d.fc;
    if (d.background != 0.0) q.fb = d.fb;
    q.cl = p.cl;
    q.fmin_index = p.fmin_index;
    q.mub = d.background;
    q.settings = p.settings;
    if (compute_limit(tables, q, ws, one) != Status::ok)
      return fail(r, one.status == Status::critical_value_out_of_range
                         ? CombineStatus::critical_value_out_of_range
                         : CombineStatus::bad_fractions,
                  "data set \"" + name_of(d, k) + "\": " + one.message);
    for (std::string& m : one.messages) r.messages.push_back(std::move(m));
    r.datasets.push_back({name_of(d, k), static_cast<std::int64_t>(d.fc.size()),
                          one.limit / d.mu0, one.limit, one.flags});
  }

  // The count-only methods: every event of every data set, the total background; on s.
  auto on_strength = [k_total](ComparisonLimit c) {
    if (c.status == ComparisonStatus::ok) c.limit /= k_total;
    return c;
  };
  if (p.compare.poisson) r.comparison.poisson = on_strength(poisson_limit(events, b_total, p.cl));
  if (p.compare.feldman_cousins)
    r.comparison.feldman_cousins = on_strength(feldman_cousins_limit(events, b_total, p.cl));
  r.comparison.maximum_gap.message = "the minimum method has no single list of events";

  if (p.method == CombineMethod::concatenate) {
    // The merged list: data set d's events in its share of [0, 1], in the given order.
    std::vector<double> fc, fb;
    fc.reserve(static_cast<std::size_t>(events));
    if (b_total != 0.0) fb.reserve(static_cast<std::size_t>(events));
    double k_before = 0.0, b_before = 0.0;
    for (const DataSet& d : p.datasets) {
      for (std::size_t i = 0; i < d.fc.size(); ++i) {
        fc.push_back(std::min(1.0, (k_before + d.mu0 * d.fc[i]) / k_total));
        if (b_total != 0.0) {
          const double y = d.background != 0.0 ? d.fb[i] : 0.0;
          fb.push_back(std::min(1.0, (b_before + d.background * y) / b_total));
        }
      }
      k_before += d.mu0;
      b_before += d.background;
    }
    Problem q;
    q.fc = fc;
    q.fb = fb;
    q.cl = p.cl;
    q.fmin_index = p.fmin_index;
    q.mub = b_total;
    q.settings = p.settings;
    if (compute_limit(tables, q, ws, one) != Status::ok)
      return fail(r, CombineStatus::critical_value_out_of_range, one.message);
    for (std::string& m : one.messages) r.messages.push_back(std::move(m));
    r.total_limit = one.limit;
    r.limit = one.limit / k_total;
    r.flags = one.flags;
    if (p.compare.maximum_gap)
      r.comparison.maximum_gap = on_strength(maximum_gap_limit(fc, fb, b_total, p.cl));
    return CombineStatus::ok;
  }

  // minimum
  Calibration own;
  Calibration::State& cal = (calibration != nullptr ? *calibration : own).state();
  std::vector<double> shares(nd), backgrounds(nd);
  std::vector<std::uint64_t> key;
  for (std::size_t d = 0; d < nd; ++d) {
    shares[d] = p.datasets[d].mu0 / k_total;
    backgrounds[d] = p.datasets[d].background;
    key.push_back(std::bit_cast<std::uint64_t>(shares[d]));
    key.push_back(std::bit_cast<std::uint64_t>(backgrounds[d]));
  }
  key.push_back(std::bit_cast<std::uint64_t>(p.cl));
  key.push_back(static_cast<std::uint64_t>(p.fmin_index));
  key.push_back(static_cast<std::uint64_t>(p.trials));
  key.push_back(p.seed);
  if (cal.key != key) {
    cal.key = key;
    cal.shares = shares;
    cal.backgrounds = backgrounds;
    cal.cl = p.cl;
    cal.fmin_index = p.fmin_index;
    cal.trials = p.trials;
    cal.seed = p.seed;
    cal.nodes.clear();
    cal.between.clear();
    cal.groups.clear();
  }
  const std::int64_t simulated_before = cal.simulated;
  const int threads = p.threads > 0 ? p.threads : upperlim::detail::AvailableCores();
  Observed obs(tables, p, shares, threads);
  r.trials = p.trials;
  r.seed = p.seed;

  // The search on one calibration: false when no mean up to the grid's end is excluded.
  const double n = static_cast<double>(events);
  auto search_limits = [&](Calibration::State& c, double limits[3], bool lowest[3]) {
    MinimumSearch search{tables, c, obs, threads};
    // The top of the search: the grid node above the engine's bracket top for all the events
    // together, raised by half until it is excluded.
    std::int64_t top = node_below(std::max(n + 4.0 * std::sqrt(n) + 5.0 - b_total, 5.0)) + 1;
    while (!search.node_excluded(top, 0)) {
      top = node_below(1.5 * grid_mean(top)) + 1;
      if (top >= kMaxNode) return false;
    }
    // Every kind of quantile excluded at the top (the one above the rank may need it higher).
    while (top + 1 < kMaxNode && (!search.node_excluded(top, 1) || !search.node_excluded(top, 2)))
      top = node_below(1.5 * grid_mean(top)) + 1;
    // The walk over nodes starts at the node below the lowest mean the coarse walk found
    // excluded, when that node is excluded for every kind (else at the top).
    const std::int64_t start = node_below(search.coarse_walk(top));
    if (start < top && search.node_excluded(start, 0) && search.node_excluded(start, 1) &&
        search.node_excluded(start, 2))
      top = start;
    search.limits(top, limits, lowest);
    return true;
  };
  double limits[3];
  bool lowest[3];
  if (!search_limits(cal, limits, lowest))
    return fail(r, CombineStatus::search_failed,
                "no strength up to a total signal mean of " + shortest(grid_mean(kMaxNode)) +
                    " is excluded");
  if (lowest[0]) add_flag(r.flags, Flag::BackgroundExcludesAll);
  r.total_limit = limits[0];
  r.limit = limits[0] / k_total;
  // The three limits need not be in the order of their ranks (an atom's stretch can hold one
  // rank's quantile and not another's), so the spread is taken over all three.
  r.limit_low = std::min({limits[0], limits[1], limits[2]}) / k_total;
  r.limit_high = std::max({limits[0], limits[1], limits[2]}) / k_total;

  // The Monte Carlo uncertainty by batches: the trials dealt into kCalibrationGroups groups
  // (trial t to group t mod G), the limit found again with each group's quantiles alone, and the
  // standard deviation of those G limits divided by sqrt(G). The limit's error is that of where
  // the observed curve crosses a simulated quantile curve whose errors are correlated along the
  // grid (common random numbers), interpolated and stepped at atoms; the order statistics at one
  // mean see none of that, the groups see all of it, and their spread needs no model of it.
  // A group whose search fails is left out; with fewer than two the order statistics' half
  // spread stands in.
  if (cal.groups.size() != static_cast<std::size_t>(kCalibrationGroups)) {
    cal.groups.clear();
    for (std::int64_t g = 0; g < kCalibrationGroups; ++g) {
      auto s = std::make_unique<Calibration::State>();
      s->shares = cal.shares;
      s->backgrounds = cal.backgrounds;
      s->cl = cal.cl;
      s->fmin_index = cal.fmin_index;
      s->seed = cal.seed;
      s->offset = g;
      s->stride = kCalibrationGroups;
      s->trials = (cal.trials - g + kCalibrationGroups - 1) / kCalibrationGroups;
      cal.groups.push_back(std::move(s));
    }
  }
  std::vector<double> group_limits;
  for (auto& g : cal.groups) {
    double gl[3];
    bool glow[3];
    if (search_limits(*g, gl, glow)) group_limits.push_back(gl[0]);
  }
  if (group_limits.size() >= 2) {
    const double gn = static_cast<double>(group_limits.size());
    double mean = 0.0;
    for (double x : group_limits) mean += x;
    mean /= gn;
    double ss = 0.0;
    for (double x : group_limits) ss += (x - mean) * (x - mean);
    r.uncertainty = std::sqrt(ss / (gn - 1.0) / gn) / k_total;
  } else {
    r.uncertainty = 0.5 * (r.limit_high - r.limit_low);
  }
  r.grid_points = cal.simulated - simulated_before;
  return CombineStatus::ok;
}

namespace {
std::vector<double> shares_of(const CombineProblem& p) {
  double k_total = 0.0;
  for (const DataSet& d : p.datasets) k_total += d.mu0;
  std::vector<double> w;
  for (const DataSet& d : p.datasets) w.push_back(d.mu0 / k_total);
  return w;
}
}  // namespace

detail::SimulatedQuantile detail::simulated_quantile(const TableSet& tables,
                                                     const CombineProblem& p, double mu) {
  Calibration cal;
  Calibration::State& st = cal.state();
  st.shares = shares_of(p);
  for (const DataSet& d : p.datasets) st.backgrounds.push_back(d.background);
  st.cl = p.cl;
  st.fmin_index = p.fmin_index;
  st.trials = p.trials;
  st.seed = p.seed;
  const NodeQuantiles q = st.simulate(tables, mu, p.threads > 0 ? p.threads : 1);
  return {q.q[0], q.q[1], q.q[2], q.atom[0]};
}

double detail::observed_statistic(const TableSet& tables, const CombineProblem& p, double mu) {
  Observed obs(tables, p, shares_of(p),
                p.threads > 0 ? p.threads : upperlim::detail::AvailableCores());
  return obs(mu);
}

CombineResult combine_limit(const TableSet& tables, const CombineProblem& problem) {
  CombineResult r;
  combine_limit(tables, problem, r);
  return r;
}

}  // namespace upperlim
