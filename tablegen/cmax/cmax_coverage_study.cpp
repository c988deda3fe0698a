// Coverage of the 90 % upper limits on a grid of true means, through UpperLim and the shipped
// tables: for each true mean, signal-only pseudo-experiments (Poisson count, uniform positions,
// streams of FileId::Coverage, independent of every generation stream), and the share of limits
// at or above the true mean, with its binomial standard error. A long study, run by hand:
//
//   cmax_coverage_study [experiments at the smallest means (default 20000)]
//
// A quarter of the experiments is used above 60 and a tenth above 200, where each limit costs
// more (about 50 ms at a true mean of 500); the whole study takes about 20 minutes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tablegen/cmax/cmax_commands.h"
#include "tablegen/cmax/cmax_sim.h"
#include "tablegen/cmax/coverage_count.h"
#include "tables/tables.h"
#include "upperlim/upperlim.h"

int main(int argc, char** argv) {
  using namespace tablegen;
  const long base = argc > 1 ? std::atol(argv[1]) : 20000;
  if (!cmax::load_interval_lookups(CMAX_TABLES_DIR)) return 2;
  if (chdir(CMAX_TABLES_DIR) != 0) return 2;  // the limit's own lookups load from here
  const double means[] = {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0, 7.0, 8.0, 10.0, 12.0, 15.0,
                          20.0, 30.0, 40.0, 54.0, 60.0, 80.0, 100.0, 200.0, 500.0, 1000.0};
  std::vector<double> fc(200000);
  std::printf("%8s %8s %9s %9s %7s %s\n", "mu_true", "n_exp", "coverage", "std_err", "z", "flag64");
  int bad = 0;
  for (double mu : means) {
    const long nexp = mu <= 60 ? base : mu <= 200 ? base / 4 : base / 10;
    const auto [covered, failed] = cmax::count_coverage(
        mu, nexp, 20261222, 1000003u, static_cast<std::uint64_t>(mu * 1000), fc);
    const double p = static_cast<double>(covered) / static_cast<double>(nexp);
    const double se = std::sqrt(0.9 * 0.1 / static_cast<double>(nexp));
    const double z = (p - 0.9) / se;
    if (z < -3) ++bad;
    std::printf("%8.2f %8ld %9.4f %9.4f %7.2f %lld\n", mu, nexp, p, se, z,
                static_cast<long long>(failed));
    std::fflush(stdout);
  }
  std::printf("means below 0.9 by more than 3 standard errors: %d\n", bad);
  return bad == 0 ? 0 : 1;
}
