// The scan's one door to the upper-limit engine: sorted fractions and settings in, a limit
// result out.
//
// Contract
// - OpenLimitEngine loads the table set of a folder (the seven files) and returns an engine bound
//   to it, or null with a one-line message. CheckCoverage tells, before any work, whether the
//   tables serve a confidence level and minimum-fraction index.
// - ComputeLimit takes fs (sorted, in [0, 1]) and, when settings.mub > 0, fb of the same length
//   (non-decreasing, in [0, 1]). Bad arguments come back as ok = false with the engine's
//   message; nothing is printed and nothing stops. It may be called from several threads at
//   once with one workspace per thread (the table set is shared read-only).
// - Interval end points are numbered 0 (start of the range), 1 .. n (the events in order),
//   n + 1 (end of the range).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "upperlim/engine.h"

namespace upperlim_scan {

struct LimitSettings {
  double cl = 0.9;
  std::int64_t ifmin = 1;
  double mub = 0.0;  // known expected background count; 0 for none
};

struct LimitResult {
  bool ok = true;       // false: bad arguments, `message` says which
  std::string message;
  double limit = 0.0;  // on the expected signal count
  std::int64_t iflag = 0;
  std::int64_t low_index = 0, high_index = 1;
  double low_fraction = 0.0, high_fraction = 1.0;
  std::int64_t events_inside = 0;
  bool has_excluded = false;  // the multiple-root scan's excluded range of the signal count
  double excluded_low = 0.0, excluded_high = 0.0;
  std::vector<std::string> messages;  // diagnostics of the computation (root finder failures)
};

class LimitEngine;

// Scratch of one thread's calls: the engine's workspace and result, made by the first
// ComputeLimit call and reused by the later ones (no allocation per call once grown). One per
// thread.
struct LimitWorkspace {
  std::shared_ptr<void> state;
};

std::shared_ptr<const LimitEngine> OpenLimitEngine(const std::string& table_folder,
                                                   std::string& message);

// Whether the engine's tables serve these settings (a probe limit); false with a message.
bool CheckCoverage(const LimitEngine& engine, const LimitSettings& settings,
                   std::string& message);

// The table files read, with their SHA-256 as the table set recorded them.
struct EngineTableFile {
  std::string name, path, sha256;
};
std::vector<EngineTableFile> EngineTableFiles(const LimitEngine& engine);

LimitResult ComputeLimit(const LimitEngine& engine, std::span<const double> fs,
                         std::span<const double> fb, const LimitSettings& settings,
                         LimitWorkspace& workspace);

}  // namespace upperlim_scan
