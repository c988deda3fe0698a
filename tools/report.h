// Output side of the command-line tool: the flag words and the two report layouts.
//
// Contract
// - The flag word is decoded by the engine's upperlim::decode_flags (words and sentences).
// - FormatText gives a short readable report, FormatJson one JSON object on one line; both end
//   with a line feed. The JSON object is written by nlohmann-json: reals with the shortest text
//   that reads back to the same double (an integral real keeps a ".0"), a non-finite real as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "upperlim/comparison.h"
#include "upperlim/engine.h"

namespace upperlim_tool {

// What the reports show beside the problem and the engine's result of one run.
struct ReportContext {
  std::string tables_folder;  // the table folder
  // The table files read (none without events): name and SHA-256 (lower-case hex).
  std::vector<std::pair<std::string, std::string>> tables_sha256;
  // The other methods' limits from the same problem (none: no section).
  std::optional<upperlim::Comparison> comparison;
};

// The report of a limit computed for problem (its events, cl, fmin index, background and root
// choice); result.status is ok.
std::string FormatText(const upperlim::Problem& problem, const upperlim::Result& result,
                       const ReportContext& context);
std::string FormatJson(const upperlim::Problem& problem, const upperlim::Result& result,
                       const ReportContext& context);

// A message as one terminal line: line ends become blanks and every other byte outside printable
// ASCII is written as \xHH, so that no raw byte of the input reaches the terminal.
std::string TerminalLine(const std::string& message);

// The end of a run of `upperlim` or `upperlim combine` (program: its name in messages): writes
// the report to standard output; false, with "cannot write the report to standard output: ..."
// in message, when it cannot be written whole.
bool WriteReport(const std::string& report, std::string& message);
// The warning when the engine's flag word says the root search failed (flag 64), one line on
// standard error ("<program>: warning: the root search failed ..."); true when it was written.
bool WarnIfSearchFailed(const char* program, std::int64_t flags);

}  // namespace upperlim_tool
