/*
 * Defines the global UpperLim that the driver calls, so the test program links this one in place
 * of the engine. reset() restores the default results, a test may then override entries, and the
 * argument n picks the ones returned.
 */
#include "driver/upperlim_double.h"

#include <algorithm>
#include <span>

#include "upperlim/upperlim.h"

namespace driver::testing {

std::vector<Call> calls;
double result_for_n[12];
std::int64_t iflag_for_n[12];

void reset() {
  calls.clear();
  for (int i = 0; i < 12; ++i) {
    result_for_n[i] = 2.5 + i;  // distinct, exactly representable
    iflag_for_n[i] = 0;
  }
}

}  // namespace driver::testing

double UpperLim(const double& cl, const std::int64_t& ifmin, const std::int64_t& n, std::span<double> fc,
                const double& mub, std::span<double> fb, std::int64_t& iflag) {
  driver::testing::Call c{};
  c.cl = cl;
  c.ifmin = ifmin;
  c.n = n;
  std::copy_n(fc.begin(), std::min<std::size_t>(fc.size(), 13), c.fc);
  c.fc_size = fc.size();
  c.mub = mub;
  c.fb_size = fb.size();
  driver::testing::calls.push_back(c);
  // An n outside 0 .. 11 uses entry 0.
  const std::int64_t k = (n >= 0 && n < 12) ? n : 0;
  iflag = driver::testing::iflag_for_n[k];
  return driver::testing::result_for_n[k];
}
