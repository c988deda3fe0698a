// `upperlim scan --config FILE`: several data sets' mass scans combined (see scan_config.cpp).
#pragma once

namespace upperlim_tool {

// True when the scan's arguments name a configuration file (--config).
bool WantsConfigScan(int argc, char** argv);
// Runs the combined scan; argv[0] is "scan".
int ScanConfigMain(int argc, char** argv);

}  // namespace upperlim_tool
