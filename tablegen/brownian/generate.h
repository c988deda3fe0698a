// Generation runs of the large-mean tables: blocks of trials kept as work pieces, merged into
// "ymintable.txt" or "y_vs_CLf.txt".
#pragma once

#include <cstdint>
#include <string>

#include "tablegen/brownian/largemean.h"
#include "tablegen/common/options.h"

namespace tablegen::brownian {

// Grid steps per path: K = 4000 (40 steps in the narrowest window). With the bridge correction
// the laws of the minima at K and 4K agree within the Monte Carlo error of 1e6 paired trials
// ("brownian_study grid 4000 1000000 6": largest paired difference 3.6e-4, 2.4 standard errors,
// over 10 fractions and 9 levels), where the raw grid minima differ by up to 0.06.
constexpr int kSteps = 4000;
constexpr std::int64_t kDefaultTrials = 4'000'000;
constexpr std::int64_t kBlockTrials = 100'000;
constexpr std::int64_t kQuickTrials = 20'000;
constexpr std::int64_t kQuickBlockTrials = 2'000;
// Raised whenever a change alters the counts of a block (kept pieces of older versions are then
// never reused).
constexpr int kMethodVersion = 1;

// How a run splits its trials.
struct Plan {
  std::int64_t trials = 0;  // total
  std::int64_t block = 0;   // trials per block (the last block may hold fewer)
  std::int64_t blocks = 0;
  int steps = kSteps;
  std::int64_t first_trial(std::int64_t b) const { return b * block; }  // b from 0
  std::int64_t block_trials(std::int64_t b) const {
    return b + 1 < blocks ? block : trials - b * block;
  }
};
Plan make_plan(const GenOptions& opts);
// Everything that determines a block's counts (not the total trial count: a block is the same
// whatever the total, so a longer run reuses the blocks of a shorter one).
std::string recipe(const GenOptions& opts, const Plan& plan);

enum class LargeMeanFile { ymintable, y_vs_clf };
const char* file_name(LargeMeanFile f);

// The whole run of one subcommand: computes the missing blocks of the selected range (all blocks
// when --columns is not given), and once every block is kept, writes the file to out_dir and its
// MANIFEST line (seed, trials, grid and row choices; cpu_s: the blocks' computing seconds summed,
// one core each; compute_wall_s: wall seconds of the runs that computed blocks; wall_s: this run). Returns 0 on success (also when blocks are still missing after a partial run),
// 1 when --merge finds blocks missing or a file cannot be written, 2 on bad options.
int run_large_mean(const GenOptions& opts, LargeMeanFile which);

// Sums the kept blocks of a plan; false (and the number missing) when some are not kept.
bool gather_blocks(const GenOptions& opts, const Plan& plan, Counts& total, std::int64_t& missing,
                   double& cpu_seconds);

}  // namespace tablegen::brownian
