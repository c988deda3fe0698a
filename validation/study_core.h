// Validation study: pseudo-experiments, reference limits and a process pool.
//
// Contract
// - Experiments are drawn from common::Stream(seed ^ key, kStudyFamily, t): trial t of a
//   study point with key `key` always gets the same numbers, whichever worker process runs it, so
//   results are bit-identical for any number of workers.
// - Parallel work runs in forked worker processes (each with its own engine workspace); the
//   parent loads the table set before forking and the children share those pages copy-on-write.
// - The reference methods (classical Poisson limit, largest-gap limit) are closed forms computed
//   here, independent of the engine's tables.
#pragma once

#include <cstdint>
#include <functional>

#include "common/poisson.h"
#include <string>
#include <vector>

namespace validation {

// ---------------------------------------------------------------------------------------------
// Pseudo-experiments.

// Event counts are drawn by inverting the Poisson distribution function.
using PoissonSampler = common::PoissonInverse;

// Where an unknown background lies on the signal-fraction axis [0, 1].
enum class BackgroundShape {
  none,
  uniform_low,  // uniform on [0, 0.2]
  exponential,  // density proportional to exp(-x / 0.1) on [0, 1]
};
inline constexpr double kUniformLowEdge = 0.2;
inline constexpr double kExponentialScale = 0.1;
const char* shape_name(BackgroundShape s);

struct ExperimentCounts {
  std::int64_t n = 0;         // all events
  std::int64_t n_signal = 0;  // of which signal
};

// Draws trial t: signal count from `signal` at its first uniform, background count from
// `background` (may be null) at its second, then the signal positions (uniform), then the
// background positions (by `shape`). fc receives fc[0] = 0, fc[1..n] sorted, fc[n + 1] = 1, and
// must hold signal.nmax() + background.nmax() + 2 entries.
ExperimentCounts draw_experiment(std::uint64_t seed, std::uint64_t key, std::int64_t t,
                                 const PoissonSampler& signal, const PoissonSampler* background,
                                 BackgroundShape shape, double* fc);

// A study point's stream key from its parameters (the bits of up to three doubles and a salt).
std::uint64_t point_key(std::uint64_t salt, double a, double b = 0.0, double c = 0.0);

// ---------------------------------------------------------------------------------------------
// Reference methods.

// Largest gap F_0 of fc[0..n+1]: the largest fc[i+1] - fc[i].
double largest_gap(std::int64_t n, const double* fc);

// Largest-gap level C_0(x, mu) = P(mu F_0 < x), closed form
//   1 + sum_{k=1..K} e^(-k x) ((k x - mu)^k - k (k x - mu)^(k-1)) / k!,  K = floor(mu / x),
// for 0 < x <= mu. Summed in long double; `cancellation` (optional) receives the sum of the
// absolute values of the terms, whose product with the long-double epsilon bounds the rounding
// error of the sum.
double largest_gap_level(double x, double mu, double* cancellation = nullptr);

// The same given N = n: P(F_0 < g | n) = sum_{k=0..n+1} (-1)^k binom(n+1, k) max(0, 1 - k g)^n,
// for 0 < g <= 1 (long double; use for n up to about 40 only: the terms cancel).
double largest_gap_conditional(double g, std::int64_t n);

// Largest-gap upper limit at level cl for a largest gap fraction g in (0, 1]: the mean mu with
// C_0(mu g, mu) = cl (C_0 rises with mu at fixed g), by bisection to a relative 1e-10.
double largest_gap_limit(double g, double cl);

// Classical Poisson upper limit for n observed events at level cl: the mean mu with
// P(N <= n; mu) = 1 - cl, by bisection to a relative 1e-12 (ln(1 / (1 - cl)) for n = 0).
double poisson_limit(std::int64_t n, double cl);
// P(N <= n; mu), summed from the largest term outward in log space.
double poisson_cdf(std::int64_t n, double mu);

// ---------------------------------------------------------------------------------------------
// Summaries.

struct Summary {
  double mean = 0, se_mean = 0;      // sample mean and its standard error sd / sqrt(T)
  double median = 0, se_median = 0;  // median and half the width of its rank interval
                                     // T/2 +- sqrt(T)/2 (a distribution-free 68 % band)
};
Summary summarize(std::vector<double> values);

// Binomial standard error of a fraction p from T trials: sqrt(p (1 - p) / T).
double binomial_se(double p, std::int64_t trials);

// ---------------------------------------------------------------------------------------------
// Processes.

// Runs body(worker) for worker = 0 .. jobs - 1 in forked child processes (in this process when
// jobs is 1); each child appends fixed-size records to its own temporary file, whose bytes are
// returned per worker in order. False when a child fails (non-zero exit, signal, or fewer bytes
// than it announced through its return value).
using WorkerBody = std::function<std::vector<unsigned char>(int worker)>;
bool run_workers(int jobs, const WorkerBody& body, std::vector<std::vector<unsigned char>>& out);

// Absolute form of a path relative to the working directory.
std::string absolute_path(const std::string& path);

}  // namespace validation
