// The project's random numbers: SplitMix64 to derive seeds, xoshiro256** for the streams.
//
// Programs derive one stream per unit of work (a trial, a pseudo-experiment) from a seed and the
// unit's numbers through mix64, so a unit draws the same numbers whichever thread runs it:
// results are bit-identical for any thread count.
#pragma once

#include <cstdint>

namespace common {

// SplitMix64 finaliser: a bijective mix of 64 bits.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// xoshiro256**: its four words filled from a 64-bit seed state z by repeated SplitMix64.
class Xoshiro256 {
 public:
  explicit Xoshiro256(std::uint64_t z) {
    for (auto& w : s_) {
      z = mix64(z);
      w = z;
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform on (0, 1): never exactly 0 (for logarithms).
  double uniform_open() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// xoshiro256** of one unit of work (a trial, an experiment) of the run `seed` in the stream
// family `family`, seeded through SplitMix64 from the three. The generator's table files are the
// families 1 to 7 (tablegen/common/rng.h, part of the shipped tables' recipe: never renumber);
// validation studies and benchmarks use kStudyFamily, independent of every generation stream.
class Stream : public Xoshiro256 {
 public:
  Stream(std::uint64_t seed, std::uint64_t family, std::uint64_t unit)
      : Xoshiro256(mix64(seed ^ mix64(family * 0x632be59bd9b4e019ULL ^ mix64(unit)))) {}
};
inline constexpr std::uint64_t kStudyFamily = 100;

}  // namespace common
