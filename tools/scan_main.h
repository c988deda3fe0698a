// `upperlim scan`: the mass scan from the command line (see tools/README.md).
#pragma once

namespace upperlim_tool {

// argv[0] is "scan"; returns the exit status.
int ScanMain(int argc, char** argv);

}  // namespace upperlim_tool
