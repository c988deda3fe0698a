#include "common/poisson.h"

#include <algorithm>
#include <cmath>

namespace common {

// Poisson distribution function table.
//   P(N <= n) = sum_{j <= n} exp(-mu + j ln mu - lgamma(j + 1)), n = 0 .. nmax.
// Domain mu >= 0. Terms that underflow add nothing; the sum is accurate to a few ulps of 1. The
// last entry is forced to 1 so that every u < 1 finds a count.
PoissonInverse::PoissonInverse(double mu) : mu_(mu) {
  if (!(mu > 0.0)) {
    cdf_.assign(1, 1.0);
    return;
  }
  const auto nmax = static_cast<std::int64_t>(std::ceil(mu + 15.0 * std::sqrt(mu) + 30.0));
  cdf_.resize(static_cast<std::size_t>(nmax + 1));
  const double lmu = std::log(mu);
  double sum = 0.0;
  for (std::int64_t n = 0; n <= nmax; ++n) {
    sum += std::exp(-mu + static_cast<double>(n) * lmu - std::lgamma(static_cast<double>(n) + 1.0));
    cdf_[static_cast<std::size_t>(n)] = sum;
  }
  cdf_.back() = 1.0;
}

std::int64_t PoissonInverse::operator()(double u) const {
  const auto it = std::upper_bound(cdf_.begin(), cdf_.end(), u);
  if (it == cdf_.end()) return nmax();
  return static_cast<std::int64_t>(it - cdf_.begin());
}

}  // namespace common
