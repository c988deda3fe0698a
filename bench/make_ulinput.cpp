// make_ulinput: writes N hypotheses of the batch program's input, for timing whole runs.
//
//   make_ulinput N > ULinput
//
// Hypothesis h is a signal-only experiment at true mean 1 + 7 (h mod 8) / 7 (1 to 8), drawn from
// tablegen::Stream(2026, FileId::Coverage, h): a Poisson count (redrawn from the same stream until
// it fits the ten slots before the closing 1) and sorted uniform fractions below 0.9998 (under the end-of-list threshold 0.9999 after rounding to 6 decimals).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tablegen/common/rng.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ulinput N\n");
    return 2;
  }
  const long n_hyp = std::strtol(argv[1], nullptr, 10);
  std::vector<double> fc;
  for (long h = 0; h < n_hyp; ++h) {
    tablegen::Stream s(2026, tablegen::FileId::Coverage, static_cast<std::uint64_t>(h));
    const double mu = 1.0 + 7.0 * static_cast<double>(h % 8) / 7.0;
    int n = 0;
    do {  // Poisson count by inversion
      const double u = s.uniform();
      double p = std::exp(-mu), cdf = p;
      n = 0;
      while (u >= cdf && n < 100) {
        ++n;
        p *= mu / n;
        cdf += p;
      }
    } while (n > 10);
    fc.assign(static_cast<std::size_t>(n), 0.0);
    for (auto& x : fc) x = 0.9998 * s.uniform();
    std::sort(fc.begin(), fc.end());
    std::printf(" 1.0e-42 %6.1f %7.2f", 10.0 + static_cast<double>(h % 100), 25.0);
    for (int i = 0; i < 11; ++i) std::printf(" %.6f", i < n ? fc[static_cast<std::size_t>(i)] : 1.0);
    std::printf("\n");
  }
  return 0;
}
