// make_ulinput: writes N hypotheses of the batch program's input, for timing whole runs.
//
//   make_ulinput N > ULinput
//
// Hypothesis h is a signal-only experiment at true mean 1 + 7 (h mod 8) / 7 (1 to 8), drawn from
// common::Stream(2026, kStudyFamily, h): a Poisson count (redrawn from the same stream until
// it fits the ten slots before the closing 1) and sorted uniform fractions below 0.9998 (under the end-of-list threshold 0.9999 after rounding to 6 decimals).
#include <cstdio>
#include <cstdlib>

#include "bench/ulinput_gen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ulinput N\n");
    return 2;
  }
  const long n_hyp = std::strtol(argv[1], nullptr, 10);
  for (long h = 0; h < n_hyp; ++h) std::fputs(ulinput_gen::bench_line(h).c_str(), stdout);
  return 0;
}
