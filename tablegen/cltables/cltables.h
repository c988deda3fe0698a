// Interval confidence-level tables "CLtableNew.txt" (m = 0..5, 51 means up to e^2.5, 44 levels)
// and "CLtable.txt" (m = 0..50, 41 means up to e^4, 22 levels).
//
// Each value xcl(m, j, i) is the x with C_m(x, mean(i)) = cl(j), where C_m(x, mu) = P(mu F_m < x)
// and F_m is the largest gap spanning m events of a Poisson process of mean mu on [0, 1].
// Given N = n the law of F_m does not depend on mu, so the generator simulates F_m | n once per n
// (histograms of integer counts) and mixes:
//     C_m(x, mu) = sum over n > m of Poisson(n; mu) P(F_m < x / mu | n),
// an exactly smooth function of mu, inverted at each level by bisection. nxcl(m, i) counts the
// levels below P(N > m), computed exactly.
//
// Work pieces are the per-n histograms; --columns selects event counts n (1..nmax), the unit of
// work, since every mean column needs every n. The file is written once every piece exists.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tablegen/common/options.h"
#include "tablegen/common/rng.h"

namespace tablegen::cltables {

inline constexpr int kBins = 16384;            // histogram bins of F_m on [0, 1)
inline constexpr std::int64_t kBlock = 65536;  // trials per parallel task
inline constexpr int kSummary = 70;            // muval / cmaxval entries of CLtable.txt

// Fixed layout of one of the two files.
struct Layout {
  const char* file;
  FileId id;
  int mmax;              // m = 0 .. mmax
  int nmean;             // i = 1 .. nmean, mean(i) = exp((i - 1) * dlog)
  double dlog;
  std::span<const double> levels;
  bool single_precision;  // the loader parses reals as floats (CLtableNew)
  std::int64_t default_trials;
  std::int64_t quick_trials;
};
const Layout& cltablenew_layout();
const Layout& cltable_layout();

// Values of the file as its loader sees them.
struct Table {
  std::vector<double> levels;                  // cl(j), j = 1..nlevel at index j - 1
  std::vector<double> means;                   // mean(i) at index i - 1
  std::vector<std::int64_t> nxcl;              // (m, i) at m + (mmax + 1) * (i - 1)
  std::vector<double> xcl;                     // (m, j, i) at m + (mmax + 1) * ((j - 1) + nlevel * (i - 1))
  std::array<double, kSummary> muval{}, cmaxval{};  // CLtable.txt only
  int mmax = 0;
  int nlevel = 0;
  int nmean = 0;
  std::int64_t count(int m, int i) const { return nxcl[m + (mmax + 1) * (i - 1)]; }
  double x(int m, int j, int i) const {
    return xcl[m + (mmax + 1) * ((j - 1) + static_cast<std::size_t>(nlevel) * (i - 1))];
  }
};

// A value as the loader reads it back after writing with d decimals (float-widened when the
// layout says so).
double as_loaded(const Layout& lay, double v, int w, int d);

// Largest event count simulated: the Poisson tail above it is below 1e-12 at the last mean.
int nmax_for(const Layout& lay);

// Histograms of F_m given n, m = 0 .. min(mmax, n - 1); counts[m * kBins + b] holds the trials
// with floor(F_m * kBins) = b.
struct Histograms {
  int n = 0;
  int mcount = 0;
  std::int64_t trials = 0;
  std::vector<std::uint32_t> counts;
};

// Simulates trials t0 .. t1-1 of event count n (stream (seed, lay.id, n << 40 | t)) and adds
// them to h (h.n, h.mcount set by the caller, counts sized mcount * kBins).
void simulate_block(const Layout& lay, std::uint64_t seed, std::int64_t t0, std::int64_t t1,
                    Histograms& h);

// Cumulative form of one (n, m) histogram for fast evaluation of P(F_m < g | n).
struct Cdf {
  int lo = 0, hi = 0;               // counts are zero outside [lo, hi)
  std::vector<double> before;       // before[b - lo] = share of trials in bins below b
  std::vector<double> share;        // share[b - lo] = share of trials in bin b
  // P(F_m < g | n), linear within a bin.
  double operator()(double g) const;
};
Cdf make_cdf(const Histograms& h, int m);

// Computes the whole table from one Cdf per (n, m) (cdfs[n][m], n = 0..nmax), at the means and
// levels as the loader reads them. nudges counts the values moved by one unit of the last decimal
// to keep a list strictly increasing and below its mean.
Table assemble(const Layout& lay, const std::vector<std::vector<Cdf>>& cdfs, int* nudges);

// Text of the file, through the record layer with the file's own edit lists.
std::string format_table(const Layout& lay, const Table& t);
// Reads a file's text with the loader's edit lists and precision; false (with a reason) when
// the text ends early or holds a count above the layout's capacity. A field that cannot be read
// ends the run through the record layer's fatal stop, as in the loaders.
bool parse_table(const Layout& lay, const std::string& text, Table& t, std::string* why);

// Rewrites the two summary records (muval, cmaxval; "(70F8.4)") of an existing CLtable.txt and
// leaves every other byte unchanged. False, with the file untouched, when it cannot be read, has
// fewer than three records, or a value does not fit F8.4 (-99.9999 .. 999.9999). When a MANIFEST
// in the same directory lists the file, its line gets the new SHA-256 and "summary=filled" and
// keeps every other entry (the generator's recipe).
bool rewrite_cltable_summary(const std::string& path, std::span<const double, kSummary> muval,
                             std::span<const double, kSummary> cmaxval);

// The m = 0 largest-gap confidence level, in closed form:
//   C_0(x, mu) = 1 + sum_{k=1..floor(mu/x)} e^(-k x) ((k x - mu)^k - k (k x - mu)^(k-1)) / k!
// for 0 < x <= mu, evaluated in long double.
double c0_closed_form(double x, double mu);

// Runs one subcommand: computes the missing pieces in the selected range of n, then writes the
// file and its MANIFEST line once every piece exists. Returns a process exit status.
int run(const Layout& lay, const GenOptions& opts);

}  // namespace tablegen::cltables
