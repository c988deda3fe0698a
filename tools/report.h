// Output side of the command-line tool: the flag words and the two report layouts.
//
// Contract
// - The flag word is decoded by the engine's upperlim::decode_flags (words and sentences).
// - FormatText gives a short readable report, FormatJson one JSON object on one line; both end
//   with a line feed. The JSON object is written by nlohmann-json: reals with the shortest text
//   that reads back to the same double (an integral real keeps a ".0"), a non-finite real as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace upperlim_tool {

// A limit of another method beside the optimum interval's (upperlim/comparison.h).
struct ComparedLimit {
  std::string method;                // "poisson", "maximum_gap", "feldman_cousins"
  std::string status = "not-computed";  // upperlim::comparison_status_name
  double limit = 0.0;                // expected signal count (meaningful when status is "ok")
  bool background_excluded = false;  // the background alone is excluded: limit 0
  std::string message;               // why, when status is not "ok"
};

// Everything that the reports show about one run.
struct Outcome {
  double limit = 0.0;            // upper limit on the expected signal count
  std::int64_t n = 0;            // number of events
  double cl = 0.9;
  std::int64_t ifmin = 1;        // minimum-fraction index 1 .. 7
  double fmin = 0.0;             // its nominal fraction
  double background = 0.0;       // expected background count
  std::int64_t iflag = 0;        // the engine's flag word
  std::int64_t low_index = 0;    // interval end points: 0 is the start of the range, 1 .. n the
  std::int64_t high_index = 0;   // sorted events, n + 1 the end of the range
  double low_fraction = 0.0;     // cumulative signal fractions at the two end points
  double high_fraction = 0.0;
  std::int64_t events_inside = 0;
  bool has_excluded = false;     // an excluded range lies below the limit
  double excluded_low = 0.0;     // the first one's ends, in expected signal counts
  double excluded_high = 0.0;
  // Every excluded range below the limit (the last crossing can find several; the specified
  // multiple-root scan at most one), in expected signal counts.
  std::vector<std::pair<double, double>> excluded_ranges;
  std::string roots = "last";    // the root choice: "last" (crossing) or "specified"
  std::string tables_folder;     // the table folder
  // The table files read (none without events): name and SHA-256 (lower-case hex).
  std::vector<std::pair<std::string, std::string>> tables_sha256;
  // The other methods' limits from the same events and cl, in the order given (none: no section).
  std::vector<ComparedLimit> compared;
};

std::string FormatText(const Outcome& outcome);
std::string FormatJson(const Outcome& outcome);

// A message as one terminal line: line ends become blanks and every other byte outside printable
// ASCII is written as \xHH, so that no raw byte of the input reaches the terminal.
std::string TerminalLine(const std::string& message);

}  // namespace upperlim_tool
