// Inverse of the Poisson distribution function at one mean, for drawing event counts from a
// uniform (the generator's stratified counts, the validation study's pseudo-experiments).
#pragma once

#include <cstdint>
#include <vector>

namespace common {

// Table of P(N <= n), n = 0 .. nmax, with nmax = ceil(mu + 15 sqrt(mu) + 30): the tail beyond has
// probability below 1e-40. A mean of 0 or less gives the single count 0.
class PoissonInverse {
 public:
  explicit PoissonInverse(double mu);
  // Smallest n with u < P(N <= n), for u in [0, 1); nmax when u lies beyond the table.
  std::int64_t operator()(double u) const;
  std::int64_t nmax() const { return static_cast<std::int64_t>(cdf_.size()) - 1; }
  double mean() const { return mu_; }

 private:
  double mu_;
  std::vector<double> cdf_;
};

}  // namespace common
