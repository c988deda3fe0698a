// Event lists and settings for the engine's tests that compare a shortcut with the plain
// computation or with its own claim: random lists of several kinds (the adversarial ones put
// shares at the lookups' switches), cl values on and off the tables' level grids, and a scale
// for the longer sweeps (UPPERLIM_SWEEP_SCALE, set by the ctest entries labelled long).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upperlim/engine.h"

namespace upperlim::testing {

// Sorted fractions of n events, by kind (0 .. kListKinds - 1): uniform; a third exactly at 0 or
// 1 (events outside a spectrum); a third within 1e-3 of the ends; clustered in [0.3, 0.4]; drawn
// from a few values that put shares within 1e-9 of the rule's switches 0.99999 and 1.00001
// (gaps of 1e-5 (1 +- 1e-9)) or repeat them; all at one value; within 1e-300 or 1e-16 of the
// ends.
inline constexpr int kListKinds = 7;
inline std::vector<double> sweep_list(std::mt19937_64& rng, std::int64_t n, int kind) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  static constexpr double kAtSwitches[] = {0.0,    1e-5, 1e-5 * (1 + 1e-9), 1e-5 * (1 - 1e-9),
                                           0.5,    1 - 1e-5, 1 - 1e-5 * (1 + 2e-9), 1.0, 2e-5};
  std::vector<double> fs(static_cast<std::size_t>(n));
  for (double& v : fs) {
    v = u(rng);
    if (kind == 1 && u(rng) < 1.0 / 3.0) v = u(rng) < 0.5 ? 0.0 : 1.0;
    if (kind == 2 && u(rng) < 1.0 / 3.0) v = u(rng) < 0.5 ? 1e-3 * v : 1.0 - 1e-3 * v;
    if (kind == 3) v = 0.3 + 0.1 * v;
    if (kind == 4) v = kAtSwitches[rng() % 9];
    if (kind == 5) v = 0.25;
    if (kind == 6) v = u(rng) < 0.5 ? 1e-300 * v : 1.0 - 1e-16 * v;
  }
  std::sort(fs.begin(), fs.end());
  return fs;
}

// cl values: the level grids' own, both ends of the allowed range, and two between grid values.
inline constexpr double kSweepCls[] = {0.8, 0.85, 0.9, 0.95, 0.99, 0.995, 0.9123456, 0.80000001};

// The shipped tables (data/tables of the source tree) with the levels' deficit form or the rule as
// specified, loaded once per form for the test program; a failed load fails the test.
inline std::shared_ptr<const TableSet> shipped_tables(bool deficit = true) {
  const auto load_form = [](bool d) {
    return TableSet::load(std::string(UPPERLIM_SOURCE_ROOT) + "/data/tables",
                          TableOptions{.deficit_levels = d});
  };
  static const auto with = load_form(true), without = load_form(false);
  const auto& load = deficit ? with : without;
  if (!load) ADD_FAILURE() << load.error->message();
  return load.tables;
}

// How many times the default count a sweep runs (1 unless UPPERLIM_SWEEP_SCALE is set).
inline int sweep_scale() {
  const char* e = std::getenv("UPPERLIM_SWEEP_SCALE");
  const int s = e != nullptr ? std::atoi(e) : 1;
  return s > 1 ? s : 1;
}

}  // namespace upperlim::testing
