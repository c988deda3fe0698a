// One upper limit from several data sets: the concatenation into one event list, and the
// minimum over the data sets' CMax with its critical value simulated (see combine.h).

#include "upperlim/combine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/rng.h"
#include "tables/lookup_memo.h"
#include "upperlim/fupcom.h"
#include "upperlim/interval_table.h"
#include "upperlim/upperlim.h"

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

std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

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
  if (!(p.cl >= 0.8 && p.cl <= 0.995)) {
    message = shortest(p.cl) + " is out of the permissible confidence level range.";
    return CombineStatus::cl_out_of_range;
  }
  if (p.fmin_index < 1 || p.fmin_index > 7) {
    message = std::to_string(p.fmin_index) + " is out of the permissible value selecting fmin.";
    return CombineStatus::fmin_index_out_of_range;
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

// Grid of total signal means mu(j), j >= 1: steps of 0.05 up to 5 (where the critical values
// still move in steps between event counts), then steps of 1 % up to about 10 and 2 % above.
constexpr std::int64_t kFineNodes = 100;    // mu(100) = 5
constexpr std::int64_t kMiddleNodes = 170;  // mu(170) = 5 * 1.01^70
constexpr std::int64_t kMaxNode = 800;      // mu(800) is above 1e7

double grid_mean(std::int64_t j) {
  if (j <= kFineNodes) return 0.05 * static_cast<double>(j);
  if (j <= kMiddleNodes) return 5.0 * std::pow(1.01, static_cast<double>(j - kFineNodes));
  return 5.0 * std::pow(1.01, static_cast<double>(kMiddleNodes - kFineNodes)) *
         std::pow(1.02, static_cast<double>(j - kMiddleNodes));
}

// The node j with mu(j) <= mu < mu(j + 1) (at least 1, at most kMaxNode - 1).
std::int64_t node_below(double mu) {
  std::int64_t j;
  if (mu < 5.0) {
    j = static_cast<std::int64_t>(std::floor(mu / 0.05));
  } else if (mu < grid_mean(kMiddleNodes)) {
    j = kFineNodes + static_cast<std::int64_t>(std::floor(std::log(mu / 5.0) / std::log(1.01)));
  } else {
    j = kMiddleNodes + static_cast<std::int64_t>(std::floor(std::log(mu / grid_mean(kMiddleNodes)) /
                                                            std::log(1.02)));
  }
  j = std::clamp<std::int64_t>(j, 1, kMaxNode - 1);
  // The logarithms may be one off at a node.
  while (j > 1 && grid_mean(j) > mu) --j;
  while (j < kMaxNode - 1 && grid_mean(j + 1) <= mu) ++j;
  return j;
}

// The three quantiles of one node: at the rank ceil(cl N) and one standard deviation of the
// rank below and above it.
struct NodeQuantiles {
  double q[3];
};

// Seed of the stream of trial t of data set d: the project's SplitMix64 derivation, with a
// constant of its own so that no other simulation shares these numbers.
std::uint64_t trial_seed(std::uint64_t seed, std::uint64_t t, std::uint64_t d) {
  constexpr std::uint64_t kCombine = 0x636f6d62696e6531ULL;  // "combine1"
  return common::mix64(seed ^ common::mix64(kCombine ^ common::mix64(t * kMaxDataSets + d)));
}

// One pseudo-experiment of one data set at total mean x: arrival times of a unit-rate Poisson
// process below x, each with a uniform position, so that the events at a larger mean contain
// those at a smaller one (common random numbers across the grid). Writes the sorted positions to
// fc[1 .. n] with fc[0] = 0, fc[n+1] = 1; returns n.
std::int64_t draw_events(std::uint64_t seed, std::uint64_t t, std::uint64_t d, double x,
                         std::vector<double>& fc) {
  common::Xoshiro256 s(trial_seed(seed, t, d));
  std::size_t n = 0;
  double time = 0.0;
  if (fc.empty()) fc.resize(64);
  for (;;) {
    time -= std::log(s.uniform_open());
    if (time >= x) break;
    const double z = s.uniform();
    if (n + 2 >= fc.size()) fc.resize(2 * fc.size() + 2);
    fc[++n] = z;
  }
  fc[0] = 0.0;
  std::sort(fc.begin() + 1, fc.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  fc[n + 1] = 1.0;
  return static_cast<std::int64_t>(n);
}

// Runs body(thread index, next) on `threads` threads sharing one work counter.
template <class Body>
void run_threads(int threads, Body body) {
  std::atomic<std::int64_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back([&, t] { body(t, next); });
    } catch (const std::system_error&) {
      break;
    }
  }
  body(0, next);
  for (auto& th : pool) th.join();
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
  std::map<double, NodeQuantiles> points;  // total signal mean -> its quantiles
  std::int64_t simulated = 0;              // points simulated since the object was made

  // The quantiles at total signal mean mu, simulated on first use.
  const NodeQuantiles& at(const TableSet& tables, double mu, int threads);
};

const NodeQuantiles& Calibration::State::at(const TableSet& tables, double mu, int threads) {
  if (auto it = points.find(mu); it != points.end()) return it->second;
  const std::size_t nd = shares.size();
  std::vector<double> x(nd);
  for (std::size_t d = 0; d < nd; ++d) x[d] = mu * shares[d] + backgrounds[d];
  const double fmins[1] = {kFmin[fmin_index]};
  std::vector<double> t_of(static_cast<std::size_t>(trials));
  constexpr std::int64_t kChunk = 128;
  const std::int64_t chunks = (trials + kChunk - 1) / kChunk;
  const int nthreads = static_cast<int>(std::clamp<std::int64_t>(threads, 1, chunks));
  run_threads(nthreads, [&](int, std::atomic<std::int64_t>& next) {
    std::vector<std::unique_ptr<tables::MeanLevels>> levels;
    for (std::size_t d = 0; d < nd; ++d)
      levels.push_back(std::make_unique<tables::MeanLevels>(tables, x[d]));
    std::vector<double> fc(64), f;
    for (;;) {
      const std::int64_t c = next.fetch_add(1);
      if (c >= chunks) break;
      const std::int64_t t1 = std::min(trials, (c + 1) * kChunk);
      for (std::int64_t t = c * kChunk; t < t1; ++t) {
        double tmax = 0.0;
        for (std::size_t d = 0; d < nd; ++d) {
          const std::int64_t n =
              draw_events(seed, static_cast<std::uint64_t>(t), d, x[d], fc);
          if (f.size() < fc.size()) f.resize(fc.size());
          upperlim_detail::IntervalTable(n, fc.data(), f.data(), 1);
          double cmax[1] = {0.0};
          std::int64_t mmax[1] = {-1};
          std::int64_t istat = 0;
          CMaxOfEvents(*levels[d], n, f.data(), fmins, kMeanMax, cmax, mmax, istat);
          tmax = std::max(tmax, cmax[0]);
        }
        t_of[static_cast<std::size_t>(t)] = tmax;
      }
    }
  });
  std::sort(t_of.begin(), t_of.end());
  const double n = static_cast<double>(trials);
  const double spread = std::sqrt(n * cl * (1.0 - cl));
  NodeQuantiles out;
  const double ranks[3] = {cl * n, cl * n - spread, cl * n + spread};
  for (int k = 0; k < 3; ++k) {
    const auto r = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(ranks[k] - 1e-9)), 1, trials);
    out.q[k] = t_of[static_cast<std::size_t>(r - 1)];
  }
  ++simulated;
  return points.emplace(mu, out).first->second;
}

Calibration::Calibration() : state_(std::make_unique<State>()) {}
Calibration::~Calibration() = default;
Calibration::Calibration(Calibration&&) noexcept = default;
Calibration& Calibration::operator=(Calibration&&) noexcept = default;
std::int64_t Calibration::grid_points() const { return static_cast<std::int64_t>(state_->points.size()); }

namespace {

// The observed statistic T(mu) = max over d of CMax_d at x_d = mu w_d + B_d.
class Observed {
 public:
  Observed(const TableSet& tables, const CombineProblem& p, std::span<const double> shares)
      : tables_(tables), fmin_(kFmin[p.fmin_index]) {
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
        BuildIntervalTable(s.n, s.fc.data(), s.f.data());
      }
      sets_.push_back(std::move(s));
    }
  }
  std::int64_t events() const {
    std::int64_t n = 0;
    for (const Set& s : sets_) n += s.n;
    return n;
  }
  double operator()(double mu) {
    double tmax = 0.0;
    const double fmins[1] = {fmin_};
    for (Set& s : sets_) {
      const double x = mu * s.w + s.b;
      if (s.b != 0.0) {
        const double wb = s.b / x;
        BuildWeightedIntervalTable(s.n, s.fc.data(), s.fb.data(), 1.0 - wb, wb, s.f.data());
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
  };
  const TableSet& tables_;
  double fmin_;
  std::vector<Set> sets_;
};

struct MinimumSearch {
  const TableSet& tables;
  Calibration::State& cal;
  Observed& obs;
  int threads;

  // Whether mu is excluded with the quantile of kind k (0 at the rank, 1 below, 2 above),
  // simulated at mu itself; `margin` receives T(mu) less that quantile.
  bool excluded(double mu, int k, double* margin = nullptr) {
    const double d = obs(mu) - cal.at(tables, mu, threads).q[k];
    if (margin != nullptr) *margin = d;
    return d > 0.0;
  }

  // The last crossing into exclusion below the grid node `top` (excluded): the nodes are walked
  // down (several at a time where T lies well above its quantile, every node skipped being
  // visited when the stride lands outside exclusion) to the highest node not excluded, and the
  // step above it is bisected with the quantile simulated at each midpoint, to the relative
  // accuracy `tolerance`. Returns the largest mean found not excluded (0, with all_excluded,
  // when the lowest node is excluded as well).
  double limit(std::int64_t top, int k, double tolerance, bool& all_excluded) {
    all_excluded = false;
    std::int64_t above = top;  // the lowest node known excluded, every node above it too
    double margin = 0.0;
    excluded(grid_mean(above), k, &margin);
    while (above > 1) {
      // Every node where T lies within 0.05 of its quantile; two, three or four at a time above.
      const std::int64_t stride = margin > 0.2 ? 4 : margin > 0.1 ? 3 : margin > 0.05 ? 2 : 1;
      std::int64_t j = std::max<std::int64_t>(1, above - stride);
      if (excluded(grid_mean(j), k, &margin)) {
        above = j;
        continue;
      }
      // The highest node below `above` not excluded.
      for (std::int64_t i = above - 1; i > j; --i) {
        if (!excluded(grid_mean(i), k)) {
          j = i;
          break;
        }
        above = i;
      }
      double lo = grid_mean(j), hi = grid_mean(above);
      while (hi - lo > tolerance * hi) {
        const double mid = 0.5 * (lo + hi);
        (excluded(mid, k) ? hi : lo) = mid;
      }
      return lo;
    }
    all_excluded = true;
    return 0.0;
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
    cal.points.clear();
  }
  const std::int64_t simulated_before = cal.simulated;
  const int threads = p.threads > 0 ? p.threads : upperlim_detail::AvailableCores();
  Observed obs(tables, p, shares);
  MinimumSearch search{tables, cal, obs, threads};
  r.trials = p.trials;
  r.seed = p.seed;

  // The top of the search: the grid node above the engine's bracket top for all the events
  // together, raised by half until it is excluded.
  const double n = static_cast<double>(events);
  std::int64_t top = node_below(std::max(n + 4.0 * std::sqrt(n) + 5.0 - b_total, 5.0)) + 1;
  while (!search.excluded(grid_mean(top), 0)) {
    top = node_below(1.5 * grid_mean(top)) + 1;
    if (top >= kMaxNode)
      return fail(r, CombineStatus::search_failed,
                  "no strength up to a total signal mean of " + shortest(grid_mean(kMaxNode)) +
                      " is excluded");
  }
  double limits[3];
  bool lowest[3];
  for (int k : {0, 1, 2}) {
    std::int64_t t = top;
    while (!search.excluded(grid_mean(t), k) && t + 1 < kMaxNode) t = node_below(1.5 * grid_mean(t)) + 1;
    limits[k] = search.limit(t, k, k == 0 ? 1e-4 : 1e-3, lowest[k]);
  }
  if (lowest[0]) r.flags |= 192;
  r.total_limit = limits[0];
  r.limit = limits[0] / k_total;
  r.limit_low = std::min(limits[1], limits[2]) / k_total;
  r.limit_high = std::max(limits[1], limits[2]) / k_total;
  r.uncertainty = 0.5 * (r.limit_high - r.limit_low);
  r.grid_points = cal.simulated - simulated_before;
  return CombineStatus::ok;
}

CombineResult combine_limit(const TableSet& tables, const CombineProblem& problem) {
  CombineResult r;
  combine_limit(tables, problem, r);
  return r;
}

}  // namespace upperlim
