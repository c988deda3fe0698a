// Upper-limit engine: the optimum interval method.
//
// Contract
// - UpperLim(cl, if, n, fc, mub, fb, iflag) returns the upper limit, at confidence level cl
//   (0.8 .. 0.995), on the expected signal count for n (0 .. 149999) events at cumulative signal
//   fractions fc(1..n) (increasing), with minimum-fraction index ifmin (1 .. 7) and an optional
//   known background mub with cumulative background fractions fb. It sets fc(0) = 0, fc(n+1) = 1
//   (and fb's ends when mub != 0) in the caller's arrays, which must hold at least n + 2 entries.
//   iflag gets the flag word (1, 4, 8, 16, 32, 64, 192, 256 added).
// - Argument errors print one line on standard output and stop the run normally (exit status 0).
// - Module-level state with fixed capacity (150001 entries per event array); nothing allocated per
//   call; not re-entrant.
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::int64_t kEventCapacity = 150001;  // entries 0 .. 150000 of each event array

double UpperLim(const double& cl, const std::int64_t& ifmin, const std::int64_t& n,
                std::span<double> fc, const double& mub, std::span<double> fb,
                std::int64_t& iflag);

// Result record of the last UpperLim call.
struct UpperLimCom {
  std::int64_t endpoints[3];  // indices 1, 2 used: fc indices bounding the optimum interval
  double exclude_low[3];      // indices 1, 2 used: first range excluded by the multiple-root scan
};
const UpperLimCom& upperlimcom();

// CMax of one event list at total mean x, for one or several minimum fractions at once: for each
// fmins[j], the largest interval confidence level C over the sizes m = 0 .. n with f[m] > fmins[j],
// taken in increasing m and stopping after the first f[m] >= 1 (the whole range); C is
// ConfLevNew(m, x f[m], x) for x <= meanmax (54.5), else Cinf((m - x f[m]) / sqrt(x f[m]), f[m]).
// Each C is looked up once and shared by every fmin that it takes part for. f holds entries
// 0 .. n. Writes cmax[j], mmax[j] (the smallest maximising m; left unchanged when no size gives a
// positive C) and istat (status of the last lookup). Returns false, with istat = 5, when ConfLevNew
// reports status 2 (fup then returns 0); cmax holds the values reached so far. Thread-safe once the
// lookups have loaded their tables. fup and the table generator both compute CMax through this one
// function.
bool CMaxOfEvents(double x, std::int64_t n, const double* f, std::span<const double> fmins,
                  double meanmax, std::span<double> cmax, std::span<std::int64_t> mmax,
                  std::int64_t& istat);

// Interval table f(m), m = 0 .. n, of an event list without background: the largest
// fc[i + m + 1] - fc[i] over i = 0 .. n - m. fc holds entries 0 .. n + 1.
void BuildIntervalTable(std::int64_t n, const double* fc, double* f);

// The function whose zero is the limit, for the event list and settings held by the engine.
double fup(const double& x, const std::int32_t& i);
