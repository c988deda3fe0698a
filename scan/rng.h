// Random streams of the scan's pseudo-experiments.
//
// Each pseudo-experiment has its own stream derived from (seed, mass, pseudo-experiment number)
// through SplitMix64, so it draws the same numbers whichever thread runs it, however the work
// is split into shards, and whichever other masses the scan holds.
#pragma once

#include <bit>
#include <cstdint>

#include "common/random.h"

namespace upperlim_scan {

// xoshiro256** seeded through SplitMix64 from (seed, mass, pseudo-experiment number).
class PseudoStream : public common::Xoshiro256 {
 public:
  PseudoStream(std::uint64_t seed, double mass, std::uint64_t experiment)
      : Xoshiro256(common::mix64(
            seed ^ common::mix64(std::bit_cast<std::uint64_t>(mass + 0.0) ^
                                   common::mix64(experiment)))) {}
};

}  // namespace upperlim_scan
