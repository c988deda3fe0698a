// The mass scan: from event energies and signal spectra (or from precomputed fractions) to one
// upper limit per mass, with the expected sensitivity of background-only pseudo-experiments.
//
// Everything here works on arrays in memory; reading files and writing results live elsewhere
// (scan/io.h, scan/output.h), so that other front ends can call the same scan.
//
// Road of one scan
// 1. Prepare (PrepareSpectraScan or PrepareFractionsScan): every check of the inputs, then per
//    mass mu0, the sorted events' cumulative signal fractions fs and, with a known background,
//    their background fractions fb (scan/curves.h gives the integration rule). Fails with
//    a one-line message before any limit is computed.
// 2. RunScan: the observed limit of each mass and, with expected > 0, the pseudo-experiments of
//    each mass, spread over `threads` threads. Results do not depend on the thread count.
//
// Quantities
// - sigma_limit = sigma0 x mu_limit / mu0 (not defined when mu0 = 0: that mass's status says so).
// - Pseudo-experiment k of a mass (k = 0 .. expected - 1) draws its own stream (scan/rng.h):
//   first the event count from the Poisson distribution of mean mu_b (by inversion of one
//   uniform), then each event's energy by inverting the background's integral at a uniform. The
//   events are then treated exactly like the observed ones.
// - Band edges are order statistics of the pseudo-experiments' sigma limits: the q-quantile is
//   the smallest limit L with (number of limits <= L) >= q N, i.e. the ceil(q N)-th smallest.
//   Median q = 0.5; the 68 % band 0.16 to 0.84; the 95 % band 0.025 to 0.975.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "upperlim/engine.h"

#include "scan/tables.h"
#include "scan/curves.h"
#include "upperlim/comparison.h"

namespace upperlim_scan {

inline constexpr std::int64_t kMaxScanEvents = upperlim::kMaxEvents;
// Most pseudo-experiments per mass (--expected): each keeps its limit and flags in memory
// (16 bytes) until the band is computed.
inline constexpr std::int64_t kMaxExpected = 1000000;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Observed events and signal spectra, as read.
struct SpectraProblem {
  std::vector<double> energies;  // observed event energies, any order
  std::vector<double> masses;    // one per spectrum
  std::vector<Curve> spectra;    // expected events per unit energy at sigma0, per mass
  Curve efficiency;              // empty: efficiency 1 everywhere
  double exposure = 1.0;         // multiplies the signal rate
  Curve background;              // expected background events per unit energy; empty: none
  double sigma0 = 1.0;
  bool window_given = false;
  double window_low = 0.0, window_high = 0.0;
};

// One mass of a fractions file: the events' fractions already computed by the user.
struct FractionsMass {
  double mass = 0.0, sigma0 = 0.0, mu0 = 0.0;
  std::vector<double> fs, fb;  // fb empty or one per event
};

struct ScanSettings {
  double cl = 0.9;
  std::int64_t ifmin = 1;
  // Spectra: use the background spectrum as the known background of the limit (otherwise it
  // only serves the pseudo-experiments). Fractions: the known background count.
  bool subtract_background = true;
  double mub = 0.0;
  std::int64_t expected = 0;  // pseudo-experiments per mass
  std::uint64_t seed = 0;
  // Sharding of the pseudo-experiments: this run computes those with k % shard_count ==
  // shard_index.
  std::int64_t shard_index = 0, shard_count = 1;
  int threads = 1;
  double grid_accuracy = 1e-3;  // fraction error above which a grid is called too coarse
  std::string energy_unit;      // named after the energies of a warning (empty: none)
  // The other methods computed beside each observed limit (upperlim/comparison.h), from the
  // same fractions, cl and known background: by default the Poisson and maximum-gap limits.
  upperlim::ComparisonChoice compare{true, true, false};
};

struct PreparedMass {
  double mass = 0.0, sigma0 = 0.0, mu0 = 0.0;
  std::vector<double> energies;  // events inside the window, sorted (empty for fractions)
  std::vector<double> fs, fb;    // fb filled when the limit uses a known background
  Density signal;                // the signal integral (spectra only)
  double fraction_error = 0.0;   // coarse-grid estimate, min(1, 2 E / mu0) (spectra only)
  bool grid_judged = false;
  std::vector<std::string> warnings;
};

struct PreparedScan {
  bool from_spectra = false;
  std::vector<PreparedMass> masses;  // in increasing mass
  double window_low = kNaN, window_high = kNaN;
  std::int64_t events_read = 0, events_outside = 0;
  bool have_background = false;  // a background spectrum was given
  Density background;
  double mub = 0.0;          // expected background count in the window (or --background)
  bool subtract = false;     // limits use mub and fb
  std::vector<double> count_cdf;  // P(N <= n) of the pseudo-experiments' event count
  std::vector<std::string> warnings;  // about the whole scan
};

bool PrepareSpectraScan(const SpectraProblem& problem, const ScanSettings& settings,
                        PreparedScan& prepared, std::string& message);
bool PrepareFractionsScan(const std::vector<FractionsMass>& masses, const ScanSettings& settings,
                          PreparedScan& prepared, std::string& message);

struct ExpectedBand {
  std::int64_t count = 0;   // pseudo-experiments whose limits entered the band
  std::int64_t failed = 0;  // of those, how many had a failed root search
  double median = kNaN, low68 = kNaN, high68 = kNaN, low95 = kNaN, high95 = kNaN;
};

struct MassResult {
  double mass = 0.0, sigma0 = 0.0, mu0 = 0.0;
  std::int64_t n_events = 0;
  // "ok", "no-signal-in-window", or "refused" (the engine refused the arguments; its message
  // is among the warnings).
  std::string status;
  upperlim::Result limit;  // the engine's observed limit (read only where status is "ok")
  double sigma_limit = kNaN;
  double interval_low_energy = kNaN, interval_high_energy = kNaN;
  double excluded_sigma_low = kNaN, excluded_sigma_high = kNaN;
  ExpectedBand expected;
  // The other methods' limits on the signal count and in sigma (NaN unless computed and ok).
  upperlim::Comparison comparison;
  double sigma_poisson = kNaN, sigma_maximum_gap = kNaN, sigma_feldman_cousins = kNaN;
  // mu limit of each pseudo-experiment k = 0 .. expected - 1; NaN for those of other shards.
  std::vector<double> pseudo_mu;
  std::vector<std::int64_t> pseudo_iflag;  // their flag words (0 for those of other shards)
  std::vector<std::string> warnings;
};

struct ScanResult {
  std::vector<MassResult> masses;
};

// The optimum interval of a limit as the scan's outputs give it: the engine's, or where the
// engine gives none (the background alone excluded) end points 0 and 1 with fractions 0 and 1
// and no event inside.
upperlim::OptimumInterval ReportedInterval(const upperlim::Result& limit);

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

ScanResult RunScan(const PreparedScan& prepared, const ScanSettings& settings,
                   const upperlim::TableSet& tables, const ProgressFn& progress = nullptr);

// Both steps in one call, for callers holding their data in arrays: false with the one-line
// message of the first bad input (nothing computed then).
bool ScanSpectra(const SpectraProblem& problem, const ScanSettings& settings,
                 const upperlim::TableSet& tables, ScanResult& result, std::string& message,
                 const ProgressFn& progress = nullptr);
bool ScanFractions(const std::vector<FractionsMass>& masses, const ScanSettings& settings,
                   const upperlim::TableSet& tables, ScanResult& result, std::string& message,
                   const ProgressFn& progress = nullptr);

// Pseudo-experiment k of mass index m: fills fs, fb (background fractions) and energies, sorted.
// False (all three empty) when its event count is above kMaxScanEvents (no energy is drawn
// then), or when the scan was prepared without pseudo-experiments (no count table).
bool DrawPseudoExperiment(const PreparedScan& prepared, std::size_t m, std::uint64_t seed,
                          std::uint64_t k, std::vector<double>& energies, std::vector<double>& fs,
                          std::vector<double>& fb);

// The band of a set of sigma limits (NaN entries are skipped); see the quantile rule above.
ExpectedBand BandOf(std::vector<double> sigma_limits);
// The ceil(q N)-th smallest of sorted values (N > 0).
double OrderQuantile(const std::vector<double>& sorted, double q);

// Fills the band (and sigma values) of a mass from its pseudo_mu (after a merge of shards).
void FillBand(MassResult& mass);

// The engine's check (upperlim::check_problem) of the settings' cl and fmin index: the Status of
// the first one refused, Status::ok when both are served. The scan words the refusal itself.
upperlim::Status SettingsCheck(const ScanSettings& settings);

}  // namespace upperlim_scan
