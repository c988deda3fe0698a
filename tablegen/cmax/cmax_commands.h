// The critical-value subcommands of tablegen, callable directly (tests, benchmarks).
#pragma once

#include <cstdint>
#include <string>

#include "tablegen/cmax/cmax_tables.h"
#include "tablegen/common/options.h"

namespace tablegen::cmax {

// Trials per column when --trials is 0.
std::int64_t default_trials(Family family, bool quick);

// Computes the selected columns of one file (keeping each finished column), and writes the file
// with its MANIFEST line once every column is kept. Returns a process exit status.
int run_family(const GenOptions& opts, Family family);

// Fills muval / cmaxval (the first two records) of out_dir/CLtable.txt with CMaxbar(0.9, mu, 0)
// at 70 column means of the three critical-value files in out_dir, and renews its MANIFEST line.
int run_cltable_summary(const GenOptions& opts);

}  // namespace tablegen::cmax
