// The example scan's pseudo-experiments one by one, for instruction counts per toy and per road
// of the limit (valgrind --tool=callgrind --toggle-collect='*MeasuredToys*'), and for comparing
// two builds' toy limits bit for bit.
//
//   toy_cost TABLES EXAMPLE_DIR BACKGROUND_SCALE TOYS [MASSES] [ROAD] [> limits.txt]
//
// The scan of examples/scan/README.md (window 2:50, exposure 1e4, the background spectrum times
// BACKGROUND_SCALE serving the pseudo-experiments only, seed 7): TOYS pseudo-experiments of each
// of the first MASSES masses (default all 30). Every toy is drawn and its limit computed once
// (printed: mass index, toy, events, road, limit, flags, excluded ranges at 17 digits); then
// MeasuredToys draws and computes again those whose road is ROAD (all when not given, or one of
// closed_form, large_mean_estimate, root_search), so that callgrind's collection inside it
// gives the cost of one road's toys.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan/core.h"
#include "scan/io.h"
#include "upperlim/engine.h"

namespace {

struct Toy {
  std::size_t m;
  std::uint64_t k;
  upperlim::Road road;
};

[[gnu::noinline]] double MeasuredToys(const upperlim::TableSet& tables,
                                      const upperlim_scan::PreparedScan& prepared,
                                      const std::vector<Toy>& toys, std::uint64_t seed) {
  upperlim::Workspace ws;
  upperlim::Result r;
  std::vector<double> energies, fs, fb;
  double sum = 0.0;
  for (const Toy& t : toys) {
    if (!upperlim_scan::DrawPseudoExperiment(prepared, t.m, seed, t.k, energies, fs, fb)) continue;
    upperlim::Problem p;
    p.fc = fs;
    upperlim::compute_limit(tables, p, ws, r);
    sum += r.limit;
  }
  return sum;
}

bool Read(const std::string& path, std::string& text) {
  std::string message;
  if (upperlim_scan::ReadWholeFile(path, text, message)) return true;
  std::fprintf(stderr, "%s\n", message.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: toy_cost TABLES EXAMPLE_DIR BACKGROUND_SCALE TOYS [MASSES] [ROAD]\n");
    return 2;
  }
  const auto load = upperlim::TableSet::load(argv[1]);
  if (!load) {
    std::fprintf(stderr, "%s\n", load.error->message().c_str());
    return 2;
  }
  const std::string dir = argv[2];
  const double scale = std::atof(argv[3]);
  const std::int64_t toys = std::atoll(argv[4]);
  const std::size_t masses = argc > 5 ? static_cast<std::size_t>(std::atoll(argv[5])) : 30;
  const std::string road = argc > 6 ? argv[6] : "";

  upperlim_scan::SpectraProblem problem;
  std::string text, message;
  bool ok = Read(dir + "/events.csv", text) &&
            upperlim_scan::ParseEvents("events", text, "", problem.energies, message);
  ok = ok && Read(dir + "/signal_rates.csv", text) &&
       upperlim_scan::ParseSpectra("spectra", text, problem.masses, problem.spectra, message);
  ok = ok && Read(dir + "/efficiency.csv", text) &&
       upperlim_scan::ParseCurve("efficiency", text, problem.efficiency, message);
  ok = ok && Read(dir + "/background.csv", text) &&
       upperlim_scan::ParseCurve("background", text, problem.background, message);
  if (!ok) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
  }
  for (double& y : problem.background.y) y *= scale;
  problem.exposure = 1e4;
  problem.sigma0 = 1e-45;
  problem.window_given = true;
  problem.window_low = 2.0;
  problem.window_high = 50.0;
  upperlim_scan::ScanSettings settings;
  settings.subtract_background = false;
  settings.expected = toys;
  settings.seed = 7;
  upperlim_scan::PreparedScan prepared;
  if (!upperlim_scan::PrepareSpectraScan(problem, settings, prepared, message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
  }

  upperlim::Workspace ws;
  upperlim::Result r;
  std::vector<double> energies, fs, fb;
  std::vector<Toy> chosen;
  for (std::size_t m = 0; m < prepared.masses.size() && m < masses; ++m) {
    for (std::int64_t k = 0; k < toys; ++k) {
      const auto uk = static_cast<std::uint64_t>(k);
      if (!upperlim_scan::DrawPseudoExperiment(prepared, m, settings.seed, uk, energies, fs, fb))
        continue;
      upperlim::Problem p;
      p.fc = fs;
      upperlim::compute_limit(*load.tables, p, ws, r);
      std::printf("%zu %lld %zu %s %.17g %lld", m, static_cast<long long>(k), fs.size(),
                  std::string(upperlim::road_name(r.road)).c_str(), r.limit,
                  static_cast<long long>(r.flags));
      for (const auto& e : r.excluded) std::printf(" %.17g %.17g", e.low, e.high);
      std::printf("\n");
      if (road.empty() || road == upperlim::road_name(r.road)) chosen.push_back({m, uk, r.road});
    }
  }
  std::fprintf(stderr, "measured toys: %zu (sum of limits %.17g)\n", chosen.size(),
               MeasuredToys(*load.tables, prepared, chosen, settings.seed));
  return 0;
}
