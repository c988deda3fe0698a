#include "validation/study_core.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "records/records.h"
#include "tables/tables.h"
#include "common/random.h"

namespace validation {

const char* shape_name(BackgroundShape s) {
  switch (s) {
    case BackgroundShape::none: return "none";
    case BackgroundShape::uniform_low: return "uniform[0,0.2]";
    case BackgroundShape::exponential: return "exp(-x/0.1)";
  }
  return "?";
}

ExperimentCounts draw_experiment(std::uint64_t seed, std::uint64_t key, std::int64_t t,
                                 const PoissonSampler& signal, const PoissonSampler* background,
                                 BackgroundShape shape, double* fc) {
  common::Stream s(seed ^ key, common::kStudyFamily, static_cast<std::uint64_t>(t));
  // Two count uniforms are always drawn, so the signal part of trial t is the same whatever
  // background is added to it.
  const double us = s.uniform();
  const double ub = s.uniform();
  ExperimentCounts c;
  c.n_signal = signal(us);
  const std::int64_t nb = background && shape != BackgroundShape::none ? (*background)(ub) : 0;
  c.n = c.n_signal + nb;
  fc[0] = 0.0;
  for (std::int64_t i = 1; i <= c.n_signal; ++i) fc[i] = s.uniform();
  const double exp_norm = -std::expm1(-1.0 / kExponentialScale);  // 1 - e^(-1/scale)
  for (std::int64_t i = c.n_signal + 1; i <= c.n; ++i) {
    const double u = s.uniform();
    switch (shape) {
      case BackgroundShape::none:  // not reached: no background events without a shape
      case BackgroundShape::uniform_low: fc[i] = kUniformLowEdge * u; break;
      case BackgroundShape::exponential:
        fc[i] = std::min(1.0, -kExponentialScale * std::log1p(-u * exp_norm));
        break;
    }
  }
  std::sort(fc + 1, fc + c.n + 1);
  fc[c.n + 1] = 1.0;
  return c;
}

std::uint64_t point_key(std::uint64_t salt, double a, double b, double c) {
  using common::mix64;
  return mix64(salt ^ mix64(std::bit_cast<std::uint64_t>(a) ^
                            mix64(std::bit_cast<std::uint64_t>(b) ^
                                  mix64(std::bit_cast<std::uint64_t>(c)))));
}

double largest_gap(std::int64_t n, const double* fc) {
  double g = 0.0;
  for (std::int64_t i = 0; i <= n; ++i) g = std::max(g, fc[i + 1] - fc[i]);
  return g;
}

// Largest-gap level, closed form.
//   C_0(x, mu) = 1 + sum_{k=1..K} e^(-k x) d^(k-1) (d - k) / k!,  d = k x - mu <= 0,
//   K = floor(mu / x); each term is summed through its logarithm and its sign (-1)^k, so no
//   power overflows; a term with d = 0 (or above 0 by rounding) and k > 1 is 0. Domain 0 < x <= mu. Error: the terms
//   alternate and cancel; the rounding error is about epsilon(long double) times the sum of
//   their magnitudes, which `cancellation` returns.
double largest_gap_level(double x, double mu, double* cancellation) {
  const auto K = static_cast<std::int64_t>(std::floor(mu / x));
  long double sum = 1.0L, mag = 1.0L;
  for (std::int64_t k = 1; k <= K; ++k) {
    const long double kl = static_cast<long double>(k);
    long double d = kl * x - mu;
    if (d >= 0.0L) {  // k x = mu up to rounding: the term's limit as d -> 0
      if (k > 1) continue;
      d = 0.0L;
    }
    const long double lg = -kl * x + (k > 1 ? (kl - 1.0L) * std::log(-d) : 0.0L) +
                           std::log(kl - d) - std::lgamma(kl + 1.0L);
    const long double term = std::exp(lg);
    sum += (k % 2 == 0) ? term : -term;
    mag += term;
  }
  if (cancellation) *cancellation = static_cast<double>(mag);
  return static_cast<double>(sum);
}

// Largest-gap level given N = n.
//   P(F_0 < g | n) = sum_{k=0..n+1} (-1)^k binom(n+1, k) max(0, 1 - k g)^n  (with 0^0 = 1).
//   Domain 0 < g <= 1. Alternating sum in long double; exact to a few ulps for n <= 40.
double largest_gap_conditional(double g, std::int64_t n) {
  long double sum = 0.0L, binom = 1.0L;
  for (std::int64_t k = 0; k <= n + 1; ++k) {
    if (k > 0) binom = binom * static_cast<long double>(n + 2 - k) / static_cast<long double>(k);
    const long double base = std::max(0.0L, 1.0L - static_cast<long double>(k) * g);
    const long double p = n == 0 ? 1.0L : std::pow(base, static_cast<long double>(n));
    sum += (k % 2 == 0 ? 1.0L : -1.0L) * binom * p;
  }
  return static_cast<double>(sum);
}

// Largest-gap limit: the root of C_0(mu g, mu) = cl in mu.
//   Bracket: [ln(1/(1-cl)), hi] with hi doubled until C_0 >= cl (C_0(mu g, mu) <= 1 - e^-mu,
//   so the root is never below the lower end). Bisection to a relative width of 1e-10.
double largest_gap_limit(double g, double cl) {
  const double lo0 = std::log(1.0 / (1.0 - cl));
  if (g >= 1.0) return lo0;
  double lo = lo0, hi = 2.0 * lo0;
  while (largest_gap_level(hi * g, hi) < cl && hi < 1e7) {
    lo = hi;
    hi *= 2.0;
  }
  while (hi - lo > 1e-10 * hi) {
    const double mid = 0.5 * (lo + hi);
    (largest_gap_level(mid * g, mid) < cl ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Poisson distribution function.
//   P(N <= n; mu) = sum_{j=0..n} exp(-mu + j ln mu - lgamma(j + 1)). Domain n >= 0, mu >= 0.
//   Terms below 1e-300 of the total underflow harmlessly; relative error a few ulps per term.
double poisson_cdf(std::int64_t n, double mu) {
  if (mu <= 0.0) return 1.0;
  const double lmu = std::log(mu);
  double sum = 0.0;
  for (std::int64_t j = 0; j <= n; ++j)
    sum += std::exp(-mu + static_cast<double>(j) * lmu - std::lgamma(static_cast<double>(j) + 1.0));
  return std::min(sum, 1.0);
}

// Classical Poisson upper limit: root of P(N <= n; mu) = 1 - cl (decreasing in mu).
//   Bracket [0, n + 10 sqrt(n + 1) + 10], bisection to a relative width of 1e-12.
double poisson_limit(std::int64_t n, double cl) {
  if (n == 0) return std::log(1.0 / (1.0 - cl));
  const double target = 1.0 - cl;
  double lo = 0.0, hi = static_cast<double>(n) + 10.0 * std::sqrt(static_cast<double>(n) + 1.0) + 10.0;
  while (hi - lo > 1e-12 * hi) {
    const double mid = 0.5 * (lo + hi);
    (poisson_cdf(n, mid) > target ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

Summary summarize(std::vector<double> v) {
  Summary s;
  const auto T = v.size();
  if (T == 0) return s;
  std::sort(v.begin(), v.end());
  double sum = 0.0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(T);
  double ss = 0.0;
  for (double x : v) ss += (x - s.mean) * (x - s.mean);
  s.se_mean = T > 1 ? std::sqrt(ss / static_cast<double>(T - 1) / static_cast<double>(T)) : 0.0;
  s.median = T % 2 ? v[T / 2] : 0.5 * (v[T / 2 - 1] + v[T / 2]);
  const double half = 0.5 * static_cast<double>(T), w = 0.5 * std::sqrt(static_cast<double>(T));
  const auto lo = static_cast<std::size_t>(std::clamp(std::floor(half - w), 0.0, static_cast<double>(T - 1)));
  const auto hi = static_cast<std::size_t>(std::clamp(std::ceil(half + w), 0.0, static_cast<double>(T - 1)));
  s.se_median = 0.5 * (v[hi] - v[lo]);
  return s;
}

double binomial_se(double p, std::int64_t trials) {
  return trials > 0 ? std::sqrt(std::max(0.0, p * (1.0 - p)) / static_cast<double>(trials)) : 0.0;
}

bool run_workers(int jobs, const WorkerBody& body, std::vector<std::vector<unsigned char>>& out) {
  out.assign(static_cast<std::size_t>(std::max(jobs, 1)), {});
  if (jobs <= 1) {
    out[0] = body(0);
    return true;
  }
  records::standard_output().flush();
  std::fflush(nullptr);
  std::vector<std::FILE*> files(static_cast<std::size_t>(jobs), nullptr);
  std::vector<pid_t> pids(static_cast<std::size_t>(jobs), -1);
  bool ok = true;
  for (int w = 0; w < jobs; ++w) {
    files[static_cast<std::size_t>(w)] = std::tmpfile();
    if (!files[static_cast<std::size_t>(w)]) {
      ok = false;
      break;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      ok = false;
      break;
    }
    if (pid == 0) {
      const auto bytes = body(w);
      std::FILE* f = files[static_cast<std::size_t>(w)];
      const std::uint64_t size = bytes.size();
      bool good = std::fwrite(&size, sizeof size, 1, f) == 1 &&
                  (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
      good = std::fflush(f) == 0 && good;
      records::standard_output().flush();
      std::fflush(stdout);
      ::_exit(good ? 0 : 1);
    }
    pids[static_cast<std::size_t>(w)] = pid;
  }
  for (int w = 0; w < jobs; ++w) {
    const pid_t pid = pids[static_cast<std::size_t>(w)];
    if (pid <= 0) continue;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "worker %d failed (status %d)\n", w, status);
      ok = false;
      continue;
    }
    std::FILE* f = files[static_cast<std::size_t>(w)];
    std::rewind(f);
    std::uint64_t size = 0;
    if (std::fread(&size, sizeof size, 1, f) != 1) {
      ok = false;
      continue;
    }
    auto& dst = out[static_cast<std::size_t>(w)];
    dst.resize(size);
    if (size && std::fread(dst.data(), 1, size, f) != size) ok = false;
  }
  for (std::FILE* f : files)
    if (f) std::fclose(f);
  return ok;
}

std::string absolute_path(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace validation
