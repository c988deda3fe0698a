// Counter-based random streams for the table generator.
//
// Every trial has its own stream derived from (master seed, file id, trial number), so a trial
// draws the same numbers whichever thread runs it and whichever columns a process computes: the
// output is bit-identical for any thread count and any split of the work, and the same trial uses
// the same uniforms at every mean (common random numbers).
#pragma once

#include <cstdint>

namespace tablegen {

// SplitMix64 finaliser: a bijective mix of 64 bits.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// File ids used in stream derivation. Never renumber: they are part of the shipped tables' recipe.
enum class FileId : std::uint64_t {
  CLtableNew = 1,
  CLtable = 2,
  ymintable = 3,
  y_vs_CLf = 4,
  CMaxflowNew = 5,
  CMaxfLow = 6,
  CMaxf = 7,
  Coverage = 100,  // validation and tests, independent of every generation stream
};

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

// xoshiro256** seeded from (seed, file, trial) through SplitMix64.
class Stream : public Xoshiro256 {
 public:
  Stream(std::uint64_t seed, FileId file, std::uint64_t trial)
      : Xoshiro256(mix64(seed ^ mix64(static_cast<std::uint64_t>(file) * 0x632be59bd9b4e019ULL ^
                                      mix64(trial)))) {}
};

}  // namespace tablegen
