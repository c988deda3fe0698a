// Rejection of table files whose counts do not fit the fixed arrays; the large-mean tables' header.
#include "tables/table_util.h"

#include <string>

#include "records/records.h"

namespace tables::detail {

// With nf = 1 and a limit of 100 the second line reads "nf = 1 does not fit the table (allowed 2
// .. 100)".
void reject_count(const char* file, const char* what, std::int64_t value, std::int64_t lo,
                  std::int64_t hi) {
  records::fatal_stop(std::string("reading table file ") + file,
                      std::string(what) + " = " + std::to_string(value) + " does not fit the table (allowed " +
                          std::to_string(lo) + " .. " + std::to_string(hi) + ")");
}

LargeMeanHeader read_large_mean_header(records::InputFile& in, const char* file, std::int64_t max_nf) {
  // Static, so the edit list is parsed once. The record takes 18 + 15 + 9 = 42 columns.
  static const records::Format fhead("(2F9.5,3I5,I9)");
  float ylow4 = 0.0f, yhigh4 = 0.0f;
  std::int32_t nmin4 = 0, nf4 = 0, ntable4 = 0, ntrials4 = 0;
  in.read(fhead, {ylow4, yhigh4, nmin4, nf4, ntable4, ntrials4});
  // Only nf is checked here; the other counts are returned as read.
  if (nf4 < 2 || nf4 > max_nf) reject_count(file, "nf", nf4, 2, max_nf);
  // Widening keeps the 32-bit rounding: 0.1 becomes about 0.100000001.
  return {static_cast<double>(ylow4), static_cast<double>(yhigh4), nmin4, nf4, ntable4, ntrials4};
}

}  // namespace tables::detail
