// Random streams of the scan's pseudo-experiments.
//
// Each pseudo-experiment has its own stream derived from (seed, mass, pseudo-experiment number)
// through SplitMix64, so it draws the same numbers whichever thread runs it, however the work
// is split into shards, and whichever other masses the scan holds.
#pragma once

#include <bit>
#include <cstdint>

namespace upperlim_scan {

constexpr std::uint64_t Mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// xoshiro256** seeded through SplitMix64.
class PseudoStream {
 public:
  PseudoStream(std::uint64_t seed, double mass, std::uint64_t experiment) {
    std::uint64_t z =
        Mix64(seed ^ Mix64(std::bit_cast<std::uint64_t>(mass + 0.0) ^ Mix64(experiment)));
    for (auto& w : s_) {
      z = Mix64(z);
      w = z;
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  static constexpr std::uint64_t Rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
  }
  std::uint64_t s_[4];
};

}  // namespace upperlim_scan
