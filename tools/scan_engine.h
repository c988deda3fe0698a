// The scan's one door to the upper-limit engine: sorted fractions and settings in, a limit
// result out.
//
// Contract
// - OpenLimitEngine checks the table folder (the seven files) and returns an engine bound to it,
//   or null with a one-line message.
// - ComputeLimit takes fs (sorted, in [0, 1]) and, when settings.mub > 0, fb of the same length
//   (non-decreasing, in [0, 1]); cl in [0.8, 0.995], ifmin 1 .. 7, the table folder covering both
//   (the caller checks all of this first: the engine's own range checks must never fire).
//   It may be called from several threads at once with one workspace per thread; whether calls
//   really run side by side is told by LimitEngine::parallel().
// - Interval end points are numbered 0 (start of the range), 1 .. n (the events in order),
//   n + 1 (end of the range).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace upperlim_scan {

struct LimitSettings {
  double cl = 0.9;
  std::int64_t ifmin = 1;
  double mub = 0.0;  // known expected background count; 0 for none
};

struct LimitResult {
  double limit = 0.0;  // on the expected signal count
  std::int64_t iflag = 0;
  std::int64_t low_index = 0, high_index = 1;
  double low_fraction = 0.0, high_fraction = 1.0;
  std::int64_t events_inside = 0;
  bool has_excluded = false;  // the multiple-root scan's excluded range of the signal count
  double excluded_low = 0.0, excluded_high = 0.0;
};

// Scratch of one thread's calls (reused between calls).
struct LimitWorkspace {
  std::vector<double> fc, fb;
};

class LimitEngine;

std::shared_ptr<const LimitEngine> OpenLimitEngine(const std::string& table_folder,
                                                   std::string& message);

LimitResult ComputeLimit(const LimitEngine& engine, std::span<const double> fs,
                         std::span<const double> fb, const LimitSettings& settings,
                         LimitWorkspace& workspace);

// True when ComputeLimit calls on different threads run at the same time.
bool EngineIsParallel(const LimitEngine& engine);

// The flag word's flags as plain words, in increasing value ("search-failed", ...).
std::vector<std::string> FlagWords(std::int64_t iflag);
// The flag that marks a failed root search (the limit is then not reliable).
bool SearchFailed(std::int64_t iflag);

}  // namespace upperlim_scan
