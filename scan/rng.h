// Random streams of the scan's pseudo-experiments.
//
// Each pseudo-experiment has its own stream derived from (seed, mass, pseudo-experiment number)
// through SplitMix64, so it draws the same numbers whichever thread runs it, however the work
// is split into shards, and whichever other masses the scan holds.
#pragma once

#include <bit>
#include <cstdint>

#include "tablegen/common/rng.h"

namespace upperlim_scan {

// xoshiro256** seeded through SplitMix64 from (seed, mass, pseudo-experiment number).
class PseudoStream : public tablegen::Xoshiro256 {
 public:
  PseudoStream(std::uint64_t seed, double mass, std::uint64_t experiment)
      : Xoshiro256(tablegen::mix64(
            seed ^ tablegen::mix64(std::bit_cast<std::uint64_t>(mass + 0.0) ^
                                   tablegen::mix64(experiment)))) {}
};

}  // namespace upperlim_scan
