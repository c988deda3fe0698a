// Fixture table sets for the engine's tests and benchmarks (see engine_fixture.h).

#include "upperlim/engine_fixture.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "tables/testing.h"

namespace upperlim::testing {

// For near = 3.0 the cell index is floor(240 - 127) = 113, and the result (113 + 127.5) / 80 =
// 3.00625 is the middle of [3.0, 3.0125].
double low_cell_root(double near) {
  const double k = std::floor(80.0 * near - 127.0);
  return (k + 127.0 + 0.5) / 80.0;
}

double medium_cell_root(double near) {
  // Cells are 0.025 wide here; a mean of exactly 6 or 12 falls to the next, coarser branch, so 6.0
  // gives 6.025.
  if (near < 6.0) return (std::floor(40.0 * near - 63.0) + 63.0 + 0.5) / 40.0;
  if (near < 12.0) return (std::floor(20.0 * near) + 0.5) / 20.0;
  return (std::floor(10.0 * near) + 0.5) / 10.0;
}

std::function<double(double mu)> plateau_critical_value(std::vector<double> roots,
                                                        bool excluded_at_start) {
  return [roots = std::move(roots), excluded_at_start](double mu) {
    bool excluded = excluded_at_start;
    for (double r : roots) {
      // Only the parity of the roots below mu matters, so their order does not; a mean equal to a
      // root still counts as below it.
      if (mu > r) excluded = !excluded;
    }
    return excluded ? kLow : kHigh;
  };
}

void write_fixture_tables(const std::string& dir, const FixtureTables& t) {
  namespace tt = tables::testing;
  const auto crit = t.crit;
  const double a = t.asymptotic;
  tt::write_cmax_tables(
      dir, [crit](double cl, int, double mu) { return crit(cl, mu); },
      [a](double, int) { return a; }, [](double, int) { return 0.0; });

  // Fewer than two levels everywhere: every finite-mean level is the second listed one.
  const auto no_list = [](int, int, double) { return std::vector<double>{}; };
  tt::write_CLtableNew(dir, {0.5, kLevel}, no_list);
  tt::write_CLtable(dir, {0.5, kLevel}, no_list);

  // Excess range -99 .. 99 in steps of 0.1: no interval of the tests leaves it.
  tt::write_ymintable(dir, -99.0, 99.0, 100, 1980, [](int, int) { return kCinfLevel; });
  tt::write_y_vs_CLf(dir, 100, t.y_table);
}

std::vector<double> reference_interval_table(const std::vector<double>& fc,
                                             const std::vector<double>& fb, double ws, double wb) {
  // fc carries both end points, so it needs at least two entries; a shorter list would wrap this
  // unsigned size.
  const std::size_t n = fc.size() - 2;
  std::vector<double> f(n + 1, 0.0);
  for (std::size_t m = 0; m <= n; ++m) {
    double best = 0.0;
    // The bound keeps i + m + 1 within the last index n + 1; m = n leaves only the whole range.
    for (std::size_t i = 0; i + m <= n; ++i) {
      const double d = ws * (fc[i + m + 1] - fc[i]) + wb * (fb[i + m + 1] - fb[i]);
      if (d > best) best = d;
    }
    f[m] = best;
  }
  return f;
}

// For fc = {0, 0.2, 0.5, 1} the table is f = {0.5, 0.8, 1}.
std::vector<double> reference_interval_table(const std::vector<double>& fc) {
  const std::size_t n = fc.size() - 2;
  std::vector<double> f(n + 1, 0.0);
  for (std::size_t m = 0; m <= n; ++m) {
    double best = 0.0;
    for (std::size_t i = 0; i + m <= n; ++i) {
      const double d = fc[i + m + 1] - fc[i];
      if (d > best) best = d;
    }
    f[m] = best;
  }
  return f;
}

std::vector<double> evenly_spaced_events(int n) {
  std::vector<double> fc(static_cast<std::size_t>(n) + 2, 0.0);
  // Dividing by n + 1.0 avoids integer division: n = 3 gives 0.25, 0.5, 0.75, and n = 0 leaves
  // just the ends.
  for (int i = 1; i <= n; ++i) fc[static_cast<std::size_t>(i)] = i / (n + 1.0);
  fc[static_cast<std::size_t>(n) + 1] = 1.0;
  return fc;
}

}  // namespace upperlim::testing
