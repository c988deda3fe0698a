// Generated hypotheses of the batch program's input (ULinput), shared by bench/make_ulinput,
// bench/speed_bench and the batch reference test.
//
// A hypothesis is a signal-only experiment: a Poisson count at a true mean, drawn by inversion
// and drawn again until it fits the ten slots before the closing 1, at sorted uniform fractions
// below 0.9998 (under the end-of-list threshold 0.9999 after rounding to 6 decimals).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/random.h"

namespace ulinput_gen {

// Poisson count at mean mu by inversion, drawn again from g until it is at most 10.
template <class Rng>
int poisson_count(Rng& g, double mu) {
  int n = 0;
  do {
    const double u = g.uniform();
    double p = std::exp(-mu), cdf = p;
    n = 0;
    while (u >= cdf && n < 100) {
      ++n;
      p *= mu / n;
      cdf += p;
    }
  } while (n > 10);
  return n;
}

// n sorted uniform fractions below 0.9998, drawn from g.
template <class Rng>
std::vector<double> sorted_fractions(Rng& g, int n) {
  std::vector<double> fc(static_cast<std::size_t>(n));
  for (auto& x : fc) x = 0.9998 * g.uniform();
  std::sort(fc.begin(), fc.end());
  return fc;
}

// One ULinput line: " 1.0e-42", the two numbers, then the eleven fraction slots with 6
// decimals, the slots after the fractions filled with 1.
inline std::string line(double second, double third, const std::vector<double>& fc) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " 1.0e-42 %6.1f %7.2f", second, third);
  std::string text = buf;
  for (std::size_t i = 0; i < 11; ++i) {
    std::snprintf(buf, sizeof buf, " %.6f", i < fc.size() ? fc[i] : 1.0);
    text += buf;
  }
  text += "\n";
  return text;
}

// The fractions of hypothesis h of bench/make_ulinput: true mean 1 + 7 (h mod 8) / 7 (1 to 8),
// drawn from common::Stream(2026, kStudyFamily, h).
inline std::vector<double> bench_fractions(long h) {
  common::Stream s(2026, common::kStudyFamily, static_cast<std::uint64_t>(h));
  const double mu = 1.0 + 7.0 * static_cast<double>(h % 8) / 7.0;
  const int n = poisson_count(s, mu);
  return sorted_fractions(s, n);
}

// Line h of bench/make_ulinput.
inline std::string bench_line(long h) {
  return line(10.0 + static_cast<double>(h % 100), 25.0, bench_fractions(h));
}

}  // namespace ulinput_gen
