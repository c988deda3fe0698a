// The record a Python scan keeps for writing its files: what `upperlim scan` writes from, held by
// the Python result as an opaque object (upperlim._core.ScanRecord).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "scan/core.h"
#include "scan/tables.h"
#include "scan/output.h"

namespace upperlim_python {

struct ScanRecord {
  upperlim_scan::PreparedScan prepared;
  upperlim_scan::ScanSettings settings;
  upperlim_scan::ScanResult result;
  std::string tables_folder;
  std::vector<upperlim_scan::TableFile> tables;  // digests as read, and as the MANIFEST lists them
  double exposure = 1.0;
  bool has_efficiency = false;
};

// The record of a finished scan (the table digests taken from the table set that computed it).
pybind11::object MakeScanRecord(const upperlim::TableSet& tables, const std::string& folder,
                                upperlim_scan::PreparedScan prepared,
                                const upperlim_scan::ScanSettings& settings,
                                upperlim_scan::ScanResult result, double exposure,
                                bool has_efficiency);

// Registers ScanRecord and write_scan in the module.
void BindScanRecord(pybind11::module_& m);

}  // namespace upperlim_python
