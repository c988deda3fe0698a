// Counter-based random streams for the table generator.
//
// Every trial has its own stream derived from (master seed, file id, trial number), so a trial
// draws the same numbers whichever thread runs it and whichever columns a process computes: the
// output is bit-identical for any thread count and any split of the work, and the same trial uses
// the same uniforms at every mean (common random numbers).
#pragma once

#include <cstdint>

#include "common/random.h"

namespace tablegen {

using common::mix64;
using common::Xoshiro256;

// File ids used in stream derivation. Never renumber: they are part of the shipped tables' recipe.
enum class FileId : std::uint64_t {
  CLtableNew = 1,
  CLtable = 2,
  ymintable = 3,
  y_vs_CLf = 4,
  CMaxflowNew = 5,
  CMaxfLow = 6,
  CMaxf = 7,
  Coverage = common::kStudyFamily,  // validation and tests, independent of every generation stream
};

// xoshiro256** seeded from (seed, file, trial) through SplitMix64.
class Stream : public common::Stream {
 public:
  Stream(std::uint64_t seed, FileId file, std::uint64_t trial)
      : common::Stream(seed, static_cast<std::uint64_t>(file), trial) {}
};

}  // namespace tablegen
