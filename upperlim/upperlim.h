// Upper-limit engine: the optimum interval method.
//
// Contract
// - UpperLim(cl, if, n, fc, mub, fb, iflag) returns the upper limit, at confidence level cl
//   (0.8 .. 0.995), on the expected signal count for n (0 .. 149999) events at cumulative signal
//   fractions fc(1..n) (increasing), with minimum-fraction index ifmin (1 .. 7) and an optional
//   known background mub with cumulative background fractions fb. It sets fc(0) = 0, fc(n+1) = 1
//   (and fb's ends when mub != 0) in the caller's arrays, which must hold at least n + 2 entries
//   (fb is neither read nor written when mub == 0, so it may then be empty).
//   iflag gets the flag word (1, 4, 8, 16, 32, 64, 192, 256 added):
//     1      the large-mean estimate did not converge in five passes (root search used instead)
//     4, 8   y_vs_CLf reported status 1, 2 during the large-mean estimate
//     16, 32 16 x the y_vs_CLf status of the size that gave the converged large-mean estimate
//     64     the main root search failed, or the last lookup status after it is above 4
//     192    background so large that the lowest trial mean is already excluded: limit 0
//     256    the multiple-root scan found at least two roots (upperlimcom().exclude_low is set)
//   With exactly two scan roots the limit is the larger of the main root and the second scan root
//   (less mub); with three it is the third.
// - Argument errors print one line on standard output and stop the run normally (exit status 0):
//   n above 149999 or below 0, cl outside [0.8, 0.995], ifmin outside 1 .. 7. Arrays shorter than
//   n + 2 entries end the run with the record layer's fatal stop (exit status 2).
// - These are thin wrappers over the re-entrant engine (upperlim/engine.h) on the lookups' default
//   table set (tables read from the working directory on first use, or from the folder given to
//   set_default_table_folder) and one default workspace, whose record upperlimcom() shows.
//   The workspace grows to the largest event list seen; not re-entrant (use engine.h for threads).
//
// Where the specified routines live (this folder):
//   UpperLim, fup, upperlimcom   UpperLimNew2.cpp: the wrappers (checks, messages, stops) on the
//                                default table set and workspace
//   the limit search itself      engine.cpp: detail::search_limit (root search, multiple-root scan
//                                specified_root_scan, optimum interval); compute_limit (engine.h)
//   fup's computation            engine.cpp: detail::interval_confidence
//   large-mean estimate          engine.cpp: large_mean_estimate
//   fupcom                       fupcom.h: detail::FupCom, one per workspace (the global fupcom is
//                                the default workspace's)
//   RZERO                        rzero.h, rzero_impl.h (template), rzero.cpp (its two messages)
//   CMax of an event list        CMaxOfEvents.cpp: cmax_of_events (engine.h)
//   interval table f(m)          interval_table.cpp: BuildIntervalTable, BuildWeightedIntervalTable
//   C interface                  upperlim_c.h, upperlim_c.cpp
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::int64_t kEventCapacity = 150001;  // entries 0 .. 150000 of each event array
inline constexpr std::int64_t kMaxEvents = kEventCapacity - 2;  // 149999

double UpperLim(const double& cl, const std::int64_t& ifmin, const std::int64_t& n,
                std::span<double> fc, const double& mub, std::span<double> fb,
                std::int64_t& iflag);

// Result record of the last UpperLim call.
struct UpperLimCom {
  std::int64_t endpoints[3];  // indices 1, 2 used: fc indices bounding the optimum interval
  double exclude_low[3];      // indices 1, 2 used: first range excluded by the multiple-root scan
};
const UpperLimCom& upperlimcom();

// Interval table f(m), m = 0 .. n, of an event list without background: the largest
// fc[i + m + 1] - fc[i] over i = 0 .. n - m, starting from 0. fc holds entries 0 .. n + 1, f
// receives entries 0 .. n. Thread-safe (touches only its arguments); about n^2/2 differences.
void BuildIntervalTable(std::int64_t n, const double* fc, double* f);

// The same with a background: the largest ws (fc[i+m+1] - fc[i]) + wb (fb[i+m+1] - fb[i]),
// starting from 0, where ws = 1 - mub/x and wb = mub/x are the signal and background shares of
// the trial total x.
void BuildWeightedIntervalTable(std::int64_t n, const double* fc, const double* fb, double ws,
                                double wb, double* f);

// The function whose zero is the limit, for the event list and settings held by the engine:
// CMax(x) - CMaxinf(cl, ifmin, x) at total mean x (0 when a lookup reports invalid arguments).
// The call index i (1, 2, 3 from the root finder) does not affect the result.
double fup(const double& x, const std::int32_t& i);
