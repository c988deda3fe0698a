// The Python module's door from the scan core to the re-entrant engine (see scan_door.cpp).
#pragma once

#include <memory>
#include <string>

#include "tools/scan_engine.h"
#include "upperlim/engine.h"

namespace upperlim_scan {

// An engine over a table set already loaded.
std::shared_ptr<const LimitEngine> LimitEngineOn(std::shared_ptr<const upperlim::TableSet> tables);

// The message of the first call the engine refused since the last call of this function ("" when
// none); clears it.
std::string TakeDoorFailure();

}  // namespace upperlim_scan
