// Test double of the engine's UpperLim for the driver's tests: records every call and returns a
// result chosen by the test.
#pragma once

#include <cstdint>
#include <vector>

namespace driver::testing {

struct Call {
  double cl;
  std::int64_t ifmin;
  std::int64_t n;
  double fc[13];      // the caller's fc(0 .. 12) at the moment of the call
  std::size_t fc_size;
  double mub;
  std::size_t fb_size;
};

// Calls seen since the last reset().
extern std::vector<Call> calls;
// Result and flag word returned for an event count n (index 0 .. 11).
extern double result_for_n[12];
extern std::int64_t iflag_for_n[12];

void reset();

}  // namespace driver::testing
