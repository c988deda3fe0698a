// The scan's tables: the engine's table set of a folder, loaded once and shared read-only by
// every thread (each thread runs the engine, upperlim::compute_limit, on its own
// upperlim::Workspace).
//
// Contract
// - OpenScanTables loads the seven files of a folder and returns the table set, or null with a
//   one-line message. CheckCoverage tells, before any work, whether the tables serve a
//   confidence level and minimum-fraction index. Nothing is printed and nothing stops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "upperlim/engine.h"

namespace upperlim_scan {

std::shared_ptr<const upperlim::TableSet> OpenScanTables(const std::string& table_folder,
                                                         std::string& message);

// Whether the tables serve cl with fmin index ifmin (a probe limit); false with a message.
bool CheckCoverage(const upperlim::TableSet& tables, double cl, std::int64_t ifmin,
                   std::string& message);

}  // namespace upperlim_scan
