// Reading a scan's JSON record back, and combining the records of the shards of one scan.
#pragma once

#include <string>
#include <vector>

#include "scan/core.h"
#include "scan/output.h"

namespace upperlim_scan {

// Everything the outputs need, as read from a PREFIX.json written by FormatScanJson.
struct ScanRecord {
  PreparedScan prepared;  // the fields the writers read (no fractions, no spectra)
  ScanSettings settings;
  ScanResult result;
  ScanMeta meta;
};

// False with a one-line message naming `source` when the text is not such a record.
bool ReadScanRecord(const std::string& source, const std::string& text, ScanRecord& record,
                    std::string& message);

// Combines the records of shards 0 .. N-1 of one scan (same program version, inputs, tables,
// settings and observed results; each shard present once) into the record of the whole scan,
// with the bands computed from all pseudo-experiments.
bool MergeShards(const std::vector<std::string>& sources, const std::vector<ScanRecord>& shards,
                 ScanRecord& merged, std::string& message);

}  // namespace upperlim_scan
