// Limits of a fixed set of event lists through one workspace, for instruction counts per limit
// (valgrind --tool=callgrind, against a run with COUNT 0 for the table loading) and for comparing
// two builds' limits and excluded ranges.
//
//   limit_cost TABLES LOW HIGH COUNT [last|specified] [SEED] [deficit|specified] [> limits.txt]
//
// COUNT lists of n uniform events, n cycling over LOW .. HIGH, drawn from one seed (default 1);
// cl 0.9, fmin index 1, no background. Prints one line per list: n, the limit, the flag word and
// the excluded ranges, each number with 17 significant digits. The last word sets the interval
// levels' form (TableOptions::deficit_levels on or off; default: the loader's own).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <algorithm>

#include "upperlim/engine.h"

namespace {

// The levels' form, where the tree built against has the choice (older trees have one form).
template <class Options>
void set_levels(Options& options, bool deficit) {
  if constexpr (requires { options.deficit_levels; }) options.deficit_levels = deficit;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: limit_cost TABLES LOW HIGH COUNT [last|specified] [SEED] [deficit|specified]\n");
    return 2;
  }
  upperlim::TableOptions options{};
  if (argc > 7) set_levels(options, std::string(argv[7]) == "deficit");
  const auto load = upperlim::TableSet::load(argv[1], options);
  if (!load) {
    std::fprintf(stderr, "%s\n", load.error->message().c_str());
    return 2;
  }
  const int low = std::atoi(argv[2]), high = std::atoi(argv[3]), count = std::atoi(argv[4]);
  const bool last = argc < 6 || std::string(argv[5]) != "specified";
  const std::uint64_t seed = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1;
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  upperlim::Workspace ws;
  upperlim::Result r;
  std::vector<double> fc;
  for (int k = 0; k < count; ++k) {
    const int n = low + k % (high - low + 1);
    fc.clear();
    for (int i = 0; i < n; ++i) fc.push_back(u(g));
    std::sort(fc.begin(), fc.end());
    upperlim::Problem p;
    p.fc = fc;
    p.settings.root_choice =
        last ? upperlim::RootChoice::LastCrossing : upperlim::RootChoice::Specified;
    upperlim::compute_limit(*load.tables, p, ws, r);
    std::printf("%d %.17g %lld", n, r.limit, static_cast<long long>(r.flags));
    for (const auto& e : r.excluded) std::printf(" %.17g %.17g", e.low, e.high);
    std::printf("\n");
  }
  return 0;
}
