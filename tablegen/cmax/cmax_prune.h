// CMax of a large event list above the finite-mean range without its whole interval table.
//
// Above mean 54.5 the level of size m is Cinf(y_m, f_m), y_m = (m - mu f_m) / sqrt(mu f_m), one
// lookup of the large-mean table (bilinear in the fraction column and the row of
// ytemp = y (1 - 0.3 ln f) - 1.7 ln f). The largest intervals f_m never fall as m grows, so over a
// block of sizes a .. b every f_m lies in [f_a, f_b] and y_m in [y(a, f_b), y(b, f_a)]; from those
// ranges the rows and columns the lookup can read are known, and the largest table entry there
// bounds every level of the block. A block whose bound lies below the best level found so far, in
// every plane the block takes part in, cannot hold a plane's maximum nor tie with it, and is
// skipped; the others are halved until they are short enough to compute whole. Only the sizes
// that are looked at get their f_m (one pass over the list each), so a list of 1e5 events costs a
// few thousand passes instead of the 5e9 differences of the whole table.
//
// The result is exactly that of the pass over every size (upperlim::cmax_of_events): each level looked at is
// the same lookup on the same f_m (the same bits as the interval table's), skipped levels are
// strictly below the final maximum, and the maximum and the smallest size attaining it are taken
// over the levels looked at in increasing size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tables/families.h"
#include "tables/table_set.h"

namespace tablegen::cmax {

// Upper bounds of the large-mean lookup over boxes of sizes and fractions.
class CinfBound {
 public:
  explicit CinfBound(const tables::CinfFamily& t);
  // False when the table's shape leaves a lookup outside the interpolation the bound assumes
  // (fewer than 100 fraction columns, so small fractions extrapolate) or holds an entry outside
  // [0, 1]; then no box is bounded.
  bool usable() const { return usable_; }
  // A number at or above cinf(y(m, f), f) (as tables::cinf computes it, with y(m, f) formed as
  // in cmax_of_events) for every size a <= m <= b and fraction fa <= f <= fb at mean mu; +infinity
  // where no bound is proven (rows that extrapolate or answer 1, fractions outside (1e-10, 1]).
  double over(double mu, std::int64_t a, std::int64_t b, double fa, double fb) const;

 private:
  bool usable_ = false;
  std::int64_t nf_ = 0, ntable_ = 0;
  double ylow_ = 0, dy_ = 0, fnf_ = 0;
  std::vector<double> suffix_max_;  // [col * ntable + row] = max over rows >= row of the column
};

// Counters of the pruned passes, for benchmarks and tuning.
struct PruneStats {
  std::int64_t lists = 0;
  std::int64_t sizes = 0;      // sizes in the lists' ranges (0 .. whole)
  std::int64_t evaluated = 0;  // sizes whose f_m and level were computed
};

// Work arrays of one thread for the pruned pass.
struct PruneScratch {
  std::vector<double> level;        // level of size m once evaluated
  std::vector<unsigned char> known;  // size m evaluated
  struct Block {
    double bound;
    std::int64_t a, b;  // evaluated ends; the sizes a + 1 .. b - 1 are open
  };
  std::vector<Block> heap;
};

// CMax over the sizes 0 .. whole of the sorted event list fc (fc[0] .. fc[n + 1]) at mean
// mu > 54.5 for the planes fmins (at most kMaxPlanes), exactly as cmax_of_events(levels at mu, ...) after the whole
// interval table: cmax[j] (0 when no level is positive), mmax[j] the smallest maximising size
// (left as given when none), and the return value: whole, the first size whose largest interval
// is the whole range (n when none). f receives f_m of the sizes looked at; the rest of it is
// left as it was.
std::int64_t large_mean_cmax(const tables::TableSet& t, const CinfBound& bound, double mu,
                             std::int64_t n, const double* fc, double* f,
                             std::span<const double> fmins, double* cmax, std::int64_t* mmax,
                             PruneScratch& s, PruneStats* stats = nullptr);

}  // namespace tablegen::cmax
