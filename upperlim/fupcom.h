// The engine's shared record between UpperLim, the large-mean estimate and fup.
//
// Internal to the engine (and its tests): callers use upperlim.h. Index ranges follow the
// event list: f(0 .. n), fc1 and fb1 (0 .. n+1), fmin1(1 .. 7) (entry 0 unused).
#pragma once

#include <cstdint>

#include "upperlim.h"

struct FupCom {
  double f[kEventCapacity];    // interval table f(m): largest expected share with m events
  std::int64_t n1;             // number of events
  double cl1;                  // confidence level
  std::int64_t if1;            // minimum-fraction index 1 .. 7
  double meanmax;              // 54.5: finite-mean lookups up to here, large-mean ones above
  std::int64_t istat;          // status of the latest table lookup (5 set by fup itself)
  double fc1[kEventCapacity];  // copy of the signal fractions (only with a background)
  double fb1[kEventCapacity];  // copy of the background fractions (only with a background)
  double mub1;                 // expected background (0: none)
  double fmin1[8];             // copy of the minimum-fraction table, entries 1 .. 7
  std::int64_t mmax;           // size that gave CMax in the latest evaluation or estimate
};

extern FupCom fupcom;

// The minimum interval fractions selected by ifmin = 1 .. 7 (entry 0 unused): the single-precision
// values of 0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5 widened to double.
inline constexpr double kFmin[8] = {0.0,
                                    0.0,
                                    static_cast<double>(0.01F),
                                    static_cast<double>(0.02F),
                                    static_cast<double>(0.05F),
                                    static_cast<double>(0.1F),
                                    static_cast<double>(0.2F),
                                    0.5};

// Relative accuracy of the root searches and convergence test of the large-mean estimate:
// 1e-4 as a single-precision value widened to double.
inline constexpr double kEps = static_cast<double>(1e-4F);

// Limit on counted evaluations of each root search.
inline constexpr std::int32_t kMaxEvaluations = 500;

// Mean boundary between the finite-mean and the large-mean lookups.
inline constexpr double kMeanMax = 54.5;
