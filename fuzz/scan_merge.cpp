// Fuzz target: a scan's JSON record read back (ReadScanRecord) and the shard merge (MergeShards).
//
// Input: a JSON text (the seeds are shard records written by `upperlim scan --expected-shard`).
// Properties:
// - ReadScanRecord ends with true, or false and a one-line message naming the file; read twice
//   it gives the same verdict and message;
// - an accepted record written again (FormatScanJson) reads back, and writing that gives the same
//   text: the record's round trip is exact from the first rewrite on;
// - the merge of the record alone ends with true or a one-line message; a merged record is of
//   one shard, with as many masses as the record and, per mass, a band of at most `expected`
//   pseudo-experiments; the same record given twice is always refused (a shard given twice).
#include <cmath>
#include <string>
#include <vector>

#include "harness.h"
#include "scan/merge.h"
#include "scan/output.h"

namespace {

using namespace upperlim_scan;

void check_message(bool ok, const std::string& message, const char* what) {
  if (ok) return;
  FUZZ_CHECK(!message.empty(), std::string(what) + ": refused without a message");
  FUZZ_CHECK(message.find('\n') == std::string::npos, std::string(what) + ": a message of two lines: " + message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ScanRecord rec, again;
  std::string message, message2;
  const bool ok = ReadScanRecord("shard.json", text, rec, message);
  FUZZ_CHECK(ok == ReadScanRecord("shard.json", text, again, message2) && message == message2,
             "the record read twice differs");
  check_message(ok, message, "read");
  if (!ok) {
    FUZZ_CHECK(message.rfind("shard.json: ", 0) == 0, "a refusal not naming the file: " + message);
    return 0;
  }

  // Round trip: written, read, written again.
  const std::string first = FormatScanJson(rec.prepared, rec.settings, rec.result, rec.meta);
  ScanRecord back;
  FUZZ_CHECK(ReadScanRecord("rewritten.json", first, back, message), "a rewritten record is refused: " + message);
  std::string second = FormatScanJson(back.prepared, back.settings, back.result, back.meta);
  ScanRecord back2;
  FUZZ_CHECK(ReadScanRecord("rewritten.json", second, back2, message), "a rewritten record is refused: " + message);
  std::string third = FormatScanJson(back2.prepared, back2.settings, back2.result, back2.meta);
  // The record's date is the time of writing: left out of the comparison.
  auto undated = [](std::string t) {
    const std::size_t at = t.find("\n  \"date\": \"");
    if (at != std::string::npos) t.erase(at, t.find('\n', at + 1) - at);
    return t;
  };
  second = undated(second);
  third = undated(third);
  if (second != third) {
    std::size_t at = 0;
    while (at < second.size() && at < third.size() && second[at] == third[at]) ++at;
    const std::size_t from = at > 60 ? at - 60 : 0;
    fuzz::fail("a record's round trip is not exact: [" + second.substr(from, 120) + "] then [" +
               third.substr(from, 120) + "]");
  }

  // The merge.
  ScanRecord merged;
  const bool merged_ok = MergeShards({"shard.json"}, {rec}, merged, message);
  check_message(merged_ok, message, "merge");
  if (merged_ok) {
    FUZZ_CHECK(merged.settings.shard_count == 1 && merged.settings.shard_index == 0, "a merge not of one shard");
    FUZZ_CHECK(merged.result.masses.size() == rec.result.masses.size(), "a merge changed the masses");
    for (const MassResult& m : merged.result.masses)
      FUZZ_CHECK(m.expected.count >= 0 && m.expected.count <= merged.settings.expected,
                 "a band of more pseudo-experiments than expected");
    // The merged record is written as any record.
    (void)FormatScanJson(merged.prepared, merged.settings, merged.result, merged.meta);
  }
  ScanRecord twice;
  FUZZ_CHECK(!MergeShards({"a.json", "b.json"}, {rec, rec}, twice, message), "one shard given twice was merged");
  check_message(false, message, "merge of a shard given twice");
  return 0;
}
