// Coverage of 90 % limits at one true mean, shared by the CI check and the long coverage study:
// signal-only pseudo-experiments (Poisson count, uniform positions) through UpperLim with cl 0.9,
// the first minimum fraction and no background. Experiment e draws from
// Stream(seed, FileId::Coverage, e * stride + offset), independent of every generation stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/poisson.h"
#include "tablegen/common/rng.h"
#include "upperlim/engine.h"
#include "upperlim/upperlim.h"

namespace tablegen::cmax {

struct CoverageCount {
  std::int64_t covered = 0;  // limits at or above the true mean
  std::int64_t failed = 0;   // searches that set flag 64
};

inline CoverageCount count_coverage(double mu, std::int64_t nexp, std::uint64_t seed,
                                    std::uint64_t stride, std::uint64_t offset,
                                    std::vector<double>& fc) {
  const common::PoissonInverse inv(mu);
  if (fc.size() < static_cast<std::size_t>(inv.nmax() + 2)) fc.resize(inv.nmax() + 2);
  std::vector<double> fb;
  CoverageCount c;
  for (std::int64_t e = 0; e < nexp; ++e) {
    Stream s(seed, FileId::Coverage, static_cast<std::uint64_t>(e) * stride + offset);
    const std::int64_t n = inv(s.uniform());
    for (std::int64_t i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = s.uniform();
    std::sort(fc.begin() + 1, fc.begin() + n + 1);
    std::int64_t iflag = 0;
    const double cl = 0.9, mub = 0.0;
    const std::int64_t ifmin = 1;
    const double lim = UpperLim(cl, ifmin, n,
                                std::span<double>(fc.data(), static_cast<std::size_t>(n + 2)), mub,
                                std::span<double>(fb.data(), 0), iflag);
    c.covered += lim >= mu;
    c.failed += upperlim::has_flag(iflag, upperlim::Flag::RootSearchFailed);
  }
  return c;
}

}  // namespace tablegen::cmax
