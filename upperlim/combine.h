// One upper limit from several data sets: detectors, running periods or experiments, each with its
// own events, its own expected signal at a reference strength and perhaps a known background.
//
// Contract
// - Data set d (d = 1 .. D, D <= 16, in an order fixed before looking at the data) expects
//   mu_d = s k_d signal events at strength s (k_d = mu0, its expected count at the reference
//   strength s = 1) plus a known background B_d; its events carry cumulative signal fractions
//   (and background fractions when B_d != 0) within the data set.
// - combine_limit(tables, problem, result[, calibration]) gives the upper limit on s (in units of
//   the reference) by one of two methods, and each data set's own limit beside it:
//   concatenate  the data sets laid end to end in the given order, data set d taking the share
//                k_d / K of [0, 1] (K = sum k_d), an event's merged fraction
//                (k_1 + .. + k_(d-1) + k_d x) / K, and likewise the background fractions with the
//                shares B_d / B. Without background the merged list is one Poisson process of mean
//                s K, uniform in the merged fraction, so one engine call gives the limit on s K
//                exactly. The result depends on the order.
//   minimum      the statistic T(s) = max over d of data set d's CMax at its own total mean
//                s k_d + B_d; s is excluded when T(s) exceeds the cl-quantile of T over
//                pseudo-experiments at the same s, each data set drawn independently (a Poisson
//                count and positions uniform in the fraction of its total expectation). The
//                quantile is simulated on a grid of s with common random numbers and interpolated
//                linearly between grid points; the limit is the last crossing into exclusion (the
//                largest s not excluded, every larger s up to the search top being excluded). The
//                Monte Carlo uncertainty is by batches: the trials are dealt into
//                kCalibrationGroups groups, the limit is found again with each group's quantiles
//                alone, and the standard deviation of those limits over sqrt(groups) is reported.
// - Every input is checked before any work; a failure is a status other than ok with a one-line
//   message (nothing printed, nothing thrown). A data set without events is valid.
// - Threads: `threads` threads (0: every core the process may run on) share the pseudo-experiments;
//   the result is the same bit for bit for any thread count. The tables are shared read-only; a
//   Calibration belongs to one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "upperlim/comparison.h"
#include "upperlim/engine.h"

namespace upperlim {

inline constexpr std::size_t kMaxDataSets = 16;
inline constexpr std::int64_t kMinTrials = 1000;
inline constexpr std::int64_t kDefaultTrials = 20000;
// minimum: the groups the trials are dealt into for the Monte Carlo uncertainty (trial t to
// group t mod kCalibrationGroups).
inline constexpr std::int64_t kCalibrationGroups = 20;

enum class CombineMethod { concatenate, minimum };
std::string_view method_name(CombineMethod method);  // "concatenate", "minimum"
// The method named by text; false for any other text.
bool parse_method(std::string_view text, CombineMethod& method);

// One data set. fc (and fb when background != 0) are views of the caller's arrays.
struct DataSet {
  std::string name;
  std::span<const double> fc;  // cumulative signal fractions, non-decreasing, in [0, 1]
  std::span<const double> fb;  // cumulative background fractions (background != 0)
  double mu0 = 1.0;            // expected signal count at the reference strength (> 0)
  double background = 0.0;     // known expected background count (>= 0)
};

struct CombineProblem {
  std::span<const DataSet> datasets;
  CombineMethod method = CombineMethod::concatenate;
  double cl = 0.9;
  std::int64_t fmin_index = 1;
  std::int64_t trials = kDefaultTrials;  // minimum: pseudo-experiments per grid point (>= 1000)
  std::uint64_t seed = 1;                // minimum: seed of the pseudo-experiments
  int threads = 1;                       // 0: every available core
  Settings settings;                     // root choice of the engine calls
  ComparisonChoice compare;              // the other methods computed (result.comparison)
};

enum class CombineStatus {
  ok,
  no_datasets,
  too_many_datasets,             // more than kMaxDataSets
  bad_mu0,                       // not positive or not finite
  bad_background,                // negative or not finite
  duplicate_name,
  unknown_method,
  too_few_trials,                // below kMinTrials
  bad_fractions,                 // outside [0, 1], not finite, decreasing, or fb of wrong size
  too_many_events,               // more than kMaxEvents in all
  cl_out_of_range,
  fmin_index_out_of_range,
  critical_value_out_of_range,   // an engine call could not serve this cl / fmin index
  search_failed,                 // minimum: no crossing into exclusion below the search's cap
};
std::string_view status_name(CombineStatus status);

// One data set's own limit.
struct DataSetLimit {
  std::string name;
  std::int64_t events = 0;
  double limit = 0.0;         // on s (its engine limit / mu0)
  double signal_limit = 0.0;  // on its expected signal count
  std::int64_t flags = 0;
};

struct CombineResult {
  CombineStatus status = CombineStatus::ok;
  std::string message;                // empty when status is ok
  CombineMethod method = CombineMethod::concatenate;
  double limit = 0.0;                 // on s, in units of the reference
  double total_limit = 0.0;           // on the total expected signal s K
  double uncertainty = 0.0;           // Monte Carlo standard uncertainty of limit (minimum;
                                      // from the groups' limits, see above)
  double limit_low = 0.0;             // minimum: the limits with the quantile's order statistics
  double limit_high = 0.0;            //   one standard deviation below and above its rank
  std::int64_t trials = 0;            // minimum: pseudo-experiments per grid point
  std::uint64_t seed = 0;
  std::int64_t flags = 0;             // concatenate: the engine's flag word; minimum: 192 when
                                      // the lowest strength is already excluded
  std::int64_t grid_points = 0;       // minimum: quantiles simulated in this call
  std::vector<DataSetLimit> datasets;
  std::vector<std::string> messages;  // records of the engine calls
  // The other methods on s, in units of the reference (upperlim/comparison.h, divided by K):
  // Poisson and Feldman-Cousins from the total count with the total background, for either
  // method; the maximum gap of the merged list for concatenate (not computed for minimum, whose
  // statistic has no single list).
  Comparison comparison;
};

// The simulated quantiles of T for one set of shares k_d / K, backgrounds, cl, fmin index, trials
// and seed, on the grid of total signal means. A call whose problem has the same key reuses every
// grid point already simulated (a scan whose masses repeat the shares, a coverage study); another
// key starts afresh. Not shared between concurrent calls.
class Calibration {
 public:
  Calibration();
  ~Calibration();
  Calibration(Calibration&&) noexcept;
  Calibration& operator=(Calibration&&) noexcept;
  std::int64_t grid_points() const;  // simulated so far
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The combined limit. Returns result.status.
CombineStatus combine_limit(const TableSet& tables, const CombineProblem& problem,
                            CombineResult& result, Calibration* calibration = nullptr);
CombineResult combine_limit(const TableSet& tables, const CombineProblem& problem);

// The checks of combine_limit alone (message as there); ok when the problem may be computed.
CombineStatus check_combine_problem(const CombineProblem& problem, std::string& message);

namespace detail {
// The minimum method's simulated quantile of T at the total signal mean mu for the problem's
// shares, backgrounds and settings (as its limit search sees it at a grid node), and the atom it
// sits on (-1: none; else d + 16 k: data set d's whole range holding k events). For the tests.
struct SimulatedQuantile {
  double value = 0.0;
  double low = 0.0;   // the order statistics one standard deviation of the rank below
  double high = 0.0;  // and above
  std::int64_t atom = -1;
};
SimulatedQuantile simulated_quantile(const TableSet& tables, const CombineProblem& problem,
                                     double mu);
// The observed statistic T at mu: the largest of the data sets' CMax at their own means.
double observed_statistic(const TableSet& tables, const CombineProblem& problem, double mu);
}  // namespace detail

}  // namespace upperlim
