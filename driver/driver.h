// Batch driver: reads every hypothesis of "ULinput", computes its upper limit with UpperLim and
// writes one record per hypothesis to "ULoutput", both in the working directory.
//
// Contract
// - run_batch() opens "ULinput" and "ULoutput" (both must exist; a missing one ends the run with
//   the record layer's fatal stop), processes the hypotheses in input order and returns at the end
//   of the input, after both files are flushed and closed. The caller then stops normally.
// - Per hypothesis (14 list-directed values: sigma0, mw, mu0, fc(1..11)): the event count n is the
//   position of the first fraction above 0.9999 (single-precision value), or 11 when there is none
//   (with one line on standard output saying so); fc(0) = 0, fc(n+1) = 1; a warning line on
//   standard output names fractions that decrease or lie outside [0, 1] and a mu0 that is not a
//   positive finite number (the hypothesis is computed all the same); fc0 = UpperLim(0.9, 1, n,
//   fc, 0, fb, iflag); sigma = (sigma0 / mu0) * fc0; the record "(D12.3,F7.3,2I4,F8.3)" of sigma,
//   mw, iflag, n, fc0.
// - A hypothesis whose values were taken from more than one line gets the line "hypothesis K:
//   values read from lines L to M" on standard output (the reading itself follows the rules of
//   list-directed input unchanged: a line that stops early takes its values from the next one).
// - Tables: see choose_tables. When the installed folder is used, one line on standard output
//   says so before the first hypothesis; when the working directory holds some but not all of
//   the tables and there is an installed folder, the diagnostic of a missing table names both.
// - ULoutput is locked for the whole run: a second run in the same folder stops with the fatal
//   stop before it writes anything.
// - An input that ends inside a hypothesis: that hypothesis is not processed; one line on standard
//   output says after how many of the 14 values the input ended.
// - Module-level state (fc, fb, the previous count); not re-entrant.
#pragma once

#include <cstdint>
#include <string>

namespace driver {

// The fixed settings passed to UpperLim on every call.
inline constexpr double cl = 0.9;
inline constexpr std::int64_t ifmin = 1;
inline constexpr double mub = 0.0;
// 0.9999 as a single-precision value widened to double: 0.9998999834060669.
inline constexpr double kLastFractionThreshold = static_cast<double>(0.9999f);

// Runs the batch in the working directory; returns at the end of "ULinput".
void run_batch();

// VORAXUpper given arguments: prints a short usage, or for "--version" the version and the SHA-256
// of each table file a run in the working directory would read, on standard output. Opens no
// file for writing. Returns the exit status, 0.
int command_line(int argc, char** argv);

// Where a run in the working directory takes its tables from: the working directory itself,
// unless it holds none of the seven table files and the installed table folder of this program
// (<prefix>/share/upperlim/tables beside its bin/) exists; tables from two places are never
// mixed.
struct TableChoice {
  bool installed = false;        // the installed folder (or the build tree's) is used
  std::string folder;            // the folder read: "" for the working directory
  std::string installed_folder;  // the installed folder (or the build tree's), "" when none
  int present = 0;               // table files in the working directory (0 .. 7)
  std::string missing;           // their names when some but not all are there, comma-separated
  bool build = false;            // installed_folder is the build tree's (the source tree's tables)
  std::string looked_in;         // the installed place looked in (also when it does not exist)
};
TableChoice choose_tables();

// The program built in the build tree (its bin folder bin_dir) uses the build tree's tables
// (tables_dir) where an installed one would use the installed tables; set by VORAXUpper's main.
// A program elsewhere (installed, or a copy) is not affected.
void set_build_tree_tables(const std::string& bin_dir, const std::string& tables_dir);

// The installed table folder for a program at exe_path, bin_to_tables being the relative path
// from its bin/ folder; "" when that folder does not exist. Exposed for tests.
std::string installed_table_folder(const std::string& exe_path, const std::string& bin_to_tables);

// Upper limit on the cross-section: (sigma0 / mu0) * fc0, the division first.
double cross_section_limit(double sigma0, double mu0, double fc0);

// Event count of fc(1..11): the position of the first entry above kLastFractionThreshold, or 0
// when there is none. fc holds entries 0 .. 12.
std::int64_t event_count(const double* fc);

}  // namespace driver
