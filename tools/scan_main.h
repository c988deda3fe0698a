// `upperlim scan`: the mass scan from the command line (see tools/README.md).
#pragma once

#include <cstdint>
#include <string>

namespace upperlim_tool {

// argv[0] is "scan"; returns the exit status.
int ScanMain(int argc, char** argv);

// The progress bar's line after `done` of `total` limits in `elapsed_seconds`: the bar, the
// share and the count, then the time left at the rate so far ("about 1 min 20 s left", shown
// from half a second on), or at the end the time taken ("in 3.2 s"); padded with blanks to
// cover the line before it.
std::string ProgressLine(std::int64_t done, std::int64_t total, double elapsed_seconds);

}  // namespace upperlim_tool
