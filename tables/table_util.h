// Small pieces shared by the table loaders and lookups: safe bin truncation and the rejection of
// files whose counts do not fit the fixed arrays.
#pragma once

#include <cstdint>

namespace records {
class InputFile;
}

namespace tables::detail {

// Truncation toward zero of v, then clamping to [lo, hi] (lo >= 0). The clamp is applied before
// the conversion, so a huge or NaN argument never reaches an out-of-range integer conversion;
// NaN gives lo.
inline std::int64_t trunc_clamp(double v, std::int64_t lo, std::int64_t hi) {
  if (!(v >= static_cast<double>(lo))) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(v);
}

// Ends the run with the record layer's fatal stop: the file `file` holds a count `what` = value
// outside lo .. hi, so its table cannot be held.
[[noreturn]] void reject_count(const char* file, const char* what, std::int64_t value,
                               std::int64_t lo, std::int64_t hi);

// Header record of "ymintable.txt" and "y_vs_CLf.txt", edit list "(2F9.5,3I5,I9)": the reals
// parsed as 32-bit floats and the integers as 32-bit integers, then widened.
struct LargeMeanHeader {
  double ylow, yhigh;
  std::int64_t nmin, nf, ntable, ntrials;
};
// Reads that header from the next record of `in`; nf outside 2 .. max_nf ends the run (fatal stop).
LargeMeanHeader read_large_mean_header(records::InputFile& in, const char* file, std::int64_t max_nf);

}  // namespace tables::detail
