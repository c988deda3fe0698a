// The combined mass scan: several data sets' spectra scans combined into one limit per mass
// (upperlim/combine.h at every mass). Arrays in, rows out; the front ends (`upperlim scan
// --config`, Python's upperlim.scan(datasets=...)) read the inputs and write the results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/core.h"
#include "upperlim/combine.h"
#include "upperlim/engine.h"

namespace upperlim_scan {

// One data set: its name, its spectra problem (sigma0 is set from the common settings) and
// whether its background spectrum only draws the pseudo-experiments.
struct CombinedDataSet {
  std::string name;
  SpectraProblem problem;
  bool background_model_only = false;
};

// The common settings: the combination (method, cl, fmin_index, trials, seed, threads), the
// reference cross-section and the background-only pseudo-experiments per mass.
struct CombinedSettings {
  upperlim::CombineProblem combine;
  double sigma0 = 0.0;
  std::int64_t expected = 0;
  std::uint64_t expected_seed = 1;
};

struct PreparedDataSet {
  std::string name;
  PreparedScan prepared;
};

// One data set prepared with the common settings (its sigma0 set); the message names it.
bool PrepareCombinedDataSet(CombinedDataSet& set, const CombinedSettings& settings,
                            PreparedDataSet& prepared, std::string& message);
// At least one and at most upperlim::kMaxDataSets data sets, all with the first one's masses.
bool CheckCombinedMasses(const std::vector<PreparedDataSet>& sets, std::string& message);
// The combination's own checks of the common settings (cl, fmin_index, trials, method).
bool CheckCombinedSettings(const CombinedSettings& settings, std::string& message);

// Every data set prepared (window, shares per mass), the names distinct, the masses the same in
// every data set, the settings checked. False with a message (naming the data set) otherwise;
// no limit is computed.
bool PrepareCombinedScan(std::vector<CombinedDataSet>& sets, const CombinedSettings& settings,
                         std::vector<PreparedDataSet>& prepared, std::string& message);

struct CombinedDataSetRow {
  double mu0 = 0.0;
  std::int64_t events = 0;
  double sigma_limit = 0.0;  // NaN where the data set takes no part or the mass is refused
};

struct CombinedRow {
  double mass = 0.0;
  std::string status;   // "ok", "no-signal-in-window" (no data set has signal) or "refused"
  std::string message;  // the refusal's message
  double sigma_limit = 0.0, sigma_uncertainty = 0.0;  // NaN unless ok
  std::vector<CombinedDataSetRow> datasets;           // in the order of the data sets
  ExpectedBand band;                                  // with expected > 0 and ok
};

// Per mass: the data sets with signal in their window combined (a data set with none takes no
// part), one calibration kept across the masses; with expected > 0, pseudo-experiment k of every
// data set drawn from its background model (the scan's own draw) and combined as the observed
// events are, giving the combination's band.
std::vector<CombinedRow> RunCombinedScan(const upperlim::TableSet& tables,
                                         const std::vector<PreparedDataSet>& sets,
                                         const CombinedSettings& settings);

}  // namespace upperlim_scan
