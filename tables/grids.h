// The grids of the table files and the bin formulas that invert them: one home for the lookups,
// the table generator, the test fixtures and the tools.
//
// Each grid value is written as the exact floating-point expression that the files were made
// with and the lookups assume (so that a generator and a lookup agree to the last bit); each bin
// formula gives the fractional 1-based position of an argument on its grid, which a lookup
// truncates to a bin number.
#pragma once

#include <cmath>

namespace tables::grids {

// ---- Critical values of CMax: "CMaxf.txt" (main) and "CMaxfLow.txt" (medium means) ----

inline constexpr int kCMaxRows = 40;  // confidence levels 0.800, 0.805, ..., 0.995
inline constexpr int kPlanes = 7;     // minimum fractions
inline constexpr int kMainColumns = 50;     // mean records of "CMaxf.txt", zero record included
inline constexpr int kMediumColumns = 730;  // column blocks of "CMaxfLow.txt"
inline constexpr double kMediumMeanTop = 54.5;  // highest mean served by the medium table

// Level row i = 1 .. 40.
constexpr double cmax_level(int i) { return 0.800 + 0.005 * (i - 1); }
// Row position of a level: its truncation is the lower row of the level's bin.
constexpr double cmax_level_bin(double cl) { return (cl - 0.795) * 200.0; }

// Medium-mean column k = 1 .. 730: steps 0.025 from 1.6, 0.05 from 6, 0.1 from 12 to 55.3.
constexpr double medium_mean(int k) {
  return k <= 177 ? (k + 63) / 40.0 : k <= 297 ? (k - 57) / 20.0 : (k - 177) / 10.0;
}
// Column position of a mean on the medium grid (below 1.6 it is below 1: no column).
constexpr double medium_mean_bin(double mu) {
  return mu < 6.0 ? 40.0 * mu - 63.0 : mu < 12.0 ? 20.0 * mu + 57.0 : 10.0 * mu + 177.0;
}

// Columns the medium-mean lookup reads: up to the one after the column of its top mean.
inline constexpr int kMediumColumnsNeeded = static_cast<int>(medium_mean_bin(kMediumMeanTop)) + 1;
static_assert(kMediumColumnsNeeded == 723 && kMediumColumnsNeeded <= kMediumColumns);

// ---- Critical values at low means: "CMaxflowNew.txt" ----

inline constexpr int kLowRows = 80;      // levels 0.8000, 0.8025, ..., 0.9975
inline constexpr int kLowColumns = 840;  // means 1.6, 1.6125, ..., 12.075
inline constexpr double kLowMeanTop = 12.0;  // highest mean served by the low-mean table

constexpr double low_level(int i) { return 0.8000 + 0.0025 * (i - 1); }
constexpr double low_level_bin(double cl) { return (cl - 0.7975) * 400.0; }
constexpr double low_mean(int k) { return (k + 127) / 80.0; }
constexpr double low_mean_bin(double mu) { return 80.0 * mu - 127.0; }
// Columns the low-mean lookup reads: up to the one after the column of its top mean.
inline constexpr int kLowColumnsNeeded = static_cast<int>(low_mean_bin(kLowMeanTop)) + 1;
static_assert(kLowColumnsNeeded == 834 && kLowColumnsNeeded <= kLowColumns);

// ---- Interval confidence levels: "CLtable.txt" and "CLtableNew.txt" ----

inline constexpr int kCoarseLevels = 22, kCoarseMeans = 41, kCoarseSizes = 51;  // m = 0 .. 50
inline constexpr int kFineLevels = 44, kFineMeans = 51, kFineSizes = 6;         // m = 0 .. 5
inline constexpr double kCoarseBinsPerLog = 10.0;  // mean(i) = e^((i - 1)/10)
inline constexpr double kFineBinsPerLog = 20.0;    // mean(i) = e^((i - 1)/20)
inline constexpr double kFineMeanTop = 12.0;       // highest mean served by the finer table
inline constexpr int kFineSizeTop = 5;             // largest interval size it serves

inline double coarse_mean(int i) { return std::exp((i - 1) / kCoarseBinsPerLog); }
inline double fine_mean(int i) { return std::exp((i - 1) / kFineBinsPerLog); }
// Bin position of a mean on a grid of `bins_per_log` bins per unit of ln(mean).
inline double log_mean_bin(double bins_per_log, double mu) { return bins_per_log * std::log(mu) + 1.0; }

// ---- Large-mean levels: "y_vs_CLf.txt" ----

inline constexpr int kYRows = 425;         // levels 0.800 .. 0.974 by 0.001, 0.9750 .. 0.9999 by 0.0001
inline constexpr int kYRowsCoarse = 175;   // rows of the first step
inline constexpr int kLargeMeanMaxColumns = 100;  // nf of "y_vs_CLf.txt" and "ymintable.txt"

constexpr double y_level(int j) { return j <= 175 ? j * 0.001 + 0.799 : j * 0.0001 + 0.9574; }
constexpr double y_level_bin_coarse(double cl) { return (cl - 0.799) * 1000.0; }  // cl below 0.975
constexpr double y_level_bin_fine(double cl) { return (cl - 0.9574) * 10000.0; }  // from 0.975

// ---- Large-mean confidence levels: "ymintable.txt" ----

inline constexpr int kYminMaxRows = 2000;  // ntable

}  // namespace tables::grids
