// Step study of the last-crossing scan: on random event lists, the limits and excluded ranges
// that the engine's scan steps give are compared with those of the same scan at finer steps and
// with a reference scan on a fixed grid of relative step a fifth of the smallest step (no slope
// assumption, no nodes).
//
//   root_scan_study [--lists N] [--seed S] [--threads T] [--tables DIR] [--levels deficit|specified]
//                   [--save FILE] [--against FILE]
//
// --save writes each scanned list's default limit and excluded ranges (17 digits); --against
// reads such a file (another build's, the same lists and levels) and counts the lists whose limit
// or excluded ranges differ from it by more than three root accuracies (a differing limit fails).
// --levels: the interval levels' form (TableOptions::deficit_levels on or off; default: the
// loader's own).
//
// Lists (kind = index % 5): signal only at true means 1 to 12; signal only at 30 to 58 (around
// the change of lookups at 54.5); a known background of 0.5 to 10 events falling as e^(-5x) with
// a signal of 0 to 15; other confidence levels (0.8 .. 0.99) and minimum fractions at true means 1
// to 40; large lists, a background of 10 to 60 with a signal of 50 to 150. Lists of 55 or more events without background take the large-mean estimate, not the
// scan, and are counted apart. The seeds of the tests are 1 .. 99; use others here.
//
// Printed per kind: where the default scan's evaluations go (ScanCounts: its own steps below the
// limit and above it, the ends of stretches shown from bounds, the refinements of crossings, the
// narrowing of jumps, the second sides of nodes; stretches shown and not shown, and the steps by
// |fup| at their start), the mean and largest number of fup evaluations per limit, the lists
// whose limit differs from the finer scans by more than three root accuracies (3e-4 (1 + total
// mean)), the largest difference from the reference in those units / 1e-4, the lists whose
// excluded ranges (those wider than three accuracies) differ in number from the reference, and
// the lists where the last crossing moved the limit above the specified rule's. The study also checks that the engine's own call gives
// the default scan's limit exactly, that no excluded range of the reference grid (wider than
// three accuracies) is missed by the scan (no range of the scan within the accuracies of it),
// and compares the default scan with the same scan without the bounds of fup over stretches
// (ScanSteps::bounds off: the scan's own steps alone): limits, and every range's ends within
// three accuracies. It fails when a limit differs from the finer scans or the grid, when it
// differs from the scan without the bounds where that one agrees with the grid, or when a range
// of the grid is missed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/work.h"
#include "upperlim/engine.h"
#include "upperlim/fupcom.h"
#include "upperlim/last_crossing.h"
#include "upperlim/proven_top.h"

namespace {

using upperlim::ExcludedRange;
using upperlim::Problem;
using upperlim::Result;
using upperlim::RootChoice;
using upperlim::TableOptions;
using upperlim::TableSet;
namespace detail = upperlim::detail;

constexpr int kKinds = 5;
const char* const kKindNames[kKinds] = {"signal, means 1-12", "signal, means 30-58",
                                        "background e^(-5x)", "other cl and fmin",
                                        "large, background"};

struct List {
  std::vector<double> fc, fb;
  double cl = 0.9;
  std::int64_t ifmin = 1;
  double mub = 0.0;
};

List draw(std::uint64_t seed, std::int64_t index) {
  std::seed_seq seq{seed, static_cast<std::uint64_t>(index)};
  std::mt19937_64 g(seq);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  List l;
  double signal = 0.0;
  switch (index % kKinds) {
    case 0: signal = std::exp(u(g) * std::log(12.0)); break;
    case 1: signal = 30.0 + 28.0 * u(g); break;
    case 2:
      l.mub = 0.5 + 9.5 * u(g);
      signal = 15.0 * u(g);
      break;
    case 4:
      l.mub = 10.0 + 50.0 * u(g);
      signal = 50.0 + 100.0 * u(g);
      break;
    default: {
      const double cls[] = {0.8, 0.85, 0.95, 0.99};
      l.cl = cls[static_cast<int>(4.0 * u(g)) % 4];
      l.ifmin = 1 + static_cast<int>(7.0 * u(g)) % 7;
      signal = std::exp(u(g) * std::log(40.0));
    }
  }
  const int ns = std::poisson_distribution<int>(signal)(g);
  const int nb = l.mub > 0.0 ? std::poisson_distribution<int>(l.mub)(g) : 0;
  // Signal uniform in x (fc = x); background with density 5 e^(-5x) / (1 - e^(-5)) on [0, 1].
  const double norm = 1.0 - std::exp(-5.0);
  std::vector<double> x;
  for (int i = 0; i < ns; ++i) x.push_back(u(g));
  for (int i = 0; i < nb; ++i) x.push_back(-std::log(1.0 - norm * u(g)) / 5.0);
  std::sort(x.begin(), x.end());
  for (const double v : x) {
    l.fc.push_back(v);
    if (l.mub > 0.0) l.fb.push_back((1.0 - std::exp(-5.0 * v)) / norm);
  }
  return l;
}

struct Scan {
  bool found = false;
  double limit = 0.0;  // signal count
  std::size_t ranges = 0;  // excluded ranges wider than three root accuracies
  std::int64_t evaluations = 0;
  std::vector<ExcludedRange> all;  // every excluded range (signal counts)
};

// A range of `wide` wider than three root accuracies that no range of `scan` meets (within the
// accuracies): a crossing the scan missed.
bool misses_a_range(const Scan& scan, const Scan& wide, double mub) {
  for (const ExcludedRange& r : wide.all) {
    const double tol = 3.0 * kEps * (1.0 + r.high + mub);
    if (!(r.high - r.low > tol)) continue;
    bool met = false;
    for (const ExcludedRange& e : scan.all) met = met || (e.low <= r.high + tol && e.high >= r.low - tol);
    if (!met) return true;
  }
  return false;
}

// The same ranges within the accuracies at both ends.
bool same_ranges(const Scan& x, const Scan& y, double mub) {
  if (x.all.size() != y.all.size()) return false;
  for (std::size_t k = 0; k < x.all.size(); ++k) {
    const double tol = 3.0 * kEps * (1.0 + x.all[k].high + mub);
    if (std::fabs(x.all[k].low - y.all[k].low) > tol || std::fabs(x.all[k].high - y.all[k].high) > tol)
      return false;
  }
  return true;
}

// The engine's last-crossing search of one list with the given steps (root-search road only).
// engine_top: the scan ends where the engine's does, at the top shown for the list's whole-range
// size (proven_top.h), so that its limit is the engine's own to the bit.
Scan scan_list(const TableSet& tables, detail::EngineState& st, const List& l,
               const detail::ScanSteps& steps, detail::ScanCounts* counts = nullptr,
               bool engine_top = false) {
  const auto n = static_cast<std::int64_t>(l.fc.size());
  st.reserve(n);
  std::vector<double> fc(static_cast<std::size_t>(n) + 2, 0.0), fb(fc.size(), 0.0);
  std::copy(l.fc.begin(), l.fc.end(), fc.begin() + 1);
  fc.back() = 1.0;
  if (l.mub != 0.0) {
    std::copy(l.fb.begin(), l.fb.end(), fb.begin() + 1);
    fb.back() = 1.0;
  }
  detail::prepare_problem(st, {n, fc.data(), fb.data(), l.mub, l.cl, l.ifmin, upperlim::Settings{}},
                          detail::Preparation::fup);
  detail::FupCom& com = st.com;
  const double dn = static_cast<double>(n);
  double top = dn + 4.0 * std::sqrt(dn) + 5.0;
  const double bot = std::max(l.mub, std::log(1.0 / (1.0 - l.cl)));
  const double fbot = detail::interval_confidence(tables, com, bot);
  if (engine_top) top = detail::last_crossing_top(tables, com, bot, top);
  std::vector<ExcludedRange> excluded;
  const detail::CrossingScan c =
      counts != nullptr ? detail::last_crossing(tables, com, bot, top, fbot, steps, excluded, *counts)
                        : detail::last_crossing(tables, com, bot, top, fbot, steps, excluded);
  Scan s;
  s.found = c.found;
  s.limit = c.found ? c.limit - l.mub : 0.0;
  for (const ExcludedRange& e : excluded) {
    s.ranges += e.high - e.low > 3.0 * kEps * (1.0 + e.high);
    s.all.push_back({e.low - l.mub, e.high - l.mub});
  }
  s.evaluations = c.evaluations + 1;
  return s;
}

detail::ScanSteps finer(detail::ScanSteps s, double k) {
  s.slope *= k;
  s.falling_above *= k;
  s.jump *= k;
  s.min_relative /= k;
  s.max_relative /= k;
  return s;
}

struct Tally {
  std::int64_t lists = 0, large_mean = 0, no_events = 0, background_excluded = 0, not_found = 0;
  std::int64_t evals_sum = 0, evals_max = 0, specified_evals_sum = 0;
  std::int64_t differ_half = 0, differ_quarter = 0, differ_reference = 0;
  std::int64_t ranges_differ = 0, moved = 0, engine_mismatch = 0;
  std::int64_t ranges_missed = 0;  // lists with a range of the reference grid's missed
  std::int64_t plain_missed = 0;   // ... by the scan without the bounds
  std::int64_t differ_plain = 0, plain_ranges_differ = 0, plain_evals_sum = 0;
  std::int64_t plain_regressions = 0;
  double worst_reference = 0.0;  // largest |limit - reference| / (1 + limit)
  detail::ScanCounts counts;     // where the default scan's evaluations go
  std::int64_t against = 0, against_limits = 0, against_ranges = 0;  // --against
};

// One list's default scan as --save writes it and --against reads it: index, limit, ranges.
struct Saved {
  double limit = 0.0;
  std::vector<ExcludedRange> all;
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t lists = 4000;
  std::uint64_t seed = 20261222;
  int threads = 6;
  bool verbose = false;
  std::int64_t dump = -1;
  detail::ScanSteps def{};
  std::string save, against;
  std::string folder = UPPERLIM_SOURCE_ROOT "/data/tables";
  TableOptions options{};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--lists")) lists = std::atoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--tables")) folder = argv[i + 1];
    else if (!std::strcmp(argv[i], "--levels") && !std::strcmp(argv[i + 1], "deficit")) options.deficit_levels = true;
    else if (!std::strcmp(argv[i], "--levels") && !std::strcmp(argv[i + 1], "specified")) options.deficit_levels = false;
    else if (!std::strcmp(argv[i], "--save")) save = argv[i + 1];
    else if (!std::strcmp(argv[i], "--against")) against = argv[i + 1];
    else if (!std::strcmp(argv[i], "--verbose")) verbose = std::atoi(argv[i + 1]) != 0;
    else if (!std::strcmp(argv[i], "--dump")) dump = std::atoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--jump")) def.jump = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--slope")) def.slope = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--falling-above")) def.falling_above = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--min-step")) def.min_relative = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--max-step")) def.max_relative = std::atof(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: root_scan_study [--lists N] [--seed S] [--threads T] [--tables DIR] [--levels deficit|specified]\n"
                           "       [--verbose 1] [--dump INDEX] [--save FILE] [--against FILE]\n"
                           "       [--jump J] [--slope S] [--falling-above S] [--min-step R] [--max-step R]\n");
      return 2;
    }
  }
  if (dump >= 0) {  // one list as an events file: signal fraction, background fraction
    const List l = draw(seed, dump);
    std::printf("# list %lld of seed %llu: cl %.17g, fmin index %lld, background %.17g\n",
                static_cast<long long>(dump), static_cast<unsigned long long>(seed), l.cl,
                static_cast<long long>(l.ifmin), l.mub);
    for (std::size_t k = 0; k < l.fc.size(); ++k) {
      if (l.mub > 0.0) std::printf("%.17g %.17g\n", l.fc[k], l.fb[k]);
      else std::printf("%.17g\n", l.fc[k]);
    }
    return 0;
  }
  const auto load = TableSet::load(folder, options);
  if (!load) {
    std::fprintf(stderr, "root_scan_study: %s\n", load.error->message().c_str());
    return 2;
  }
  const TableSet& tables = *load.tables;
  const detail::ScanSteps half = finer(def, 2.0), quarter = finer(def, 4.0);
  detail::ScanSteps reference;
  reference.min_relative = reference.max_relative = def.min_relative / 5.0;
  reference.bounds = false;  // every point of the grid
  detail::ScanSteps plain = def;  // the scan's own steps alone (before the bounds took over)
  plain.bounds = false;

  // --against: the default scan of each list compared with a saved one (another build's).
  std::vector<Saved> saved(static_cast<std::size_t>(lists));
  std::vector<char> have(static_cast<std::size_t>(lists), 0);
  if (!against.empty()) {
    FILE* in = std::fopen(against.c_str(), "r");
    if (in == nullptr) {
      std::fprintf(stderr, "root_scan_study: cannot read %s\n", against.c_str());
      return 2;
    }
    long long index = 0;
    std::size_t nr = 0;
    double limit = 0.0;
    while (std::fscanf(in, "%lld %lf %zu", &index, &limit, &nr) == 3) {
      Saved sv;
      sv.limit = limit;
      for (std::size_t k = 0; k < nr; ++k) {
        ExcludedRange e{};
        if (std::fscanf(in, "%lf %lf", &e.low, &e.high) != 2) break;
        sv.all.push_back(e);
      }
      if (index >= 0 && index < lists) {
        saved[static_cast<std::size_t>(index)] = sv;
        have[static_cast<std::size_t>(index)] = 1;
      }
    }
    std::fclose(in);
  }
  std::vector<Saved> mine_saved(static_cast<std::size_t>(lists));
  std::vector<char> scanned_list(static_cast<std::size_t>(lists), 0);

  std::vector<Tally> tally(kKinds);
  std::mutex mutex;
  common::WorkCounter next(lists);
  auto work = [&](int) {
    detail::EngineState st;
    upperlim::Workspace ws;
    Result r;
    std::vector<Tally> mine(kKinds);
    for (std::int64_t i; next.next(i);) {
      const List l = draw(seed, i);
      Tally& t = mine[static_cast<std::size_t>(i % kKinds)];
      ++t.lists;
      const auto n = static_cast<std::int64_t>(l.fc.size());
      if (n == 0) { ++t.no_events; continue; }
      Problem p;
      p.fc = l.fc;
      p.fb = l.fb;
      p.cl = l.cl;
      p.fmin_index = l.ifmin;
      p.mub = l.mub;
      upperlim::compute_limit(tables, p, ws, r);
      if (r.road == upperlim::Road::large_mean_estimate) { ++t.large_mean; continue; }
      if (r.road == upperlim::Road::lower_bound_excluded) { ++t.background_excluded; continue; }
      const double engine_limit = r.limit;
      p.settings.root_choice = RootChoice::Specified;
      upperlim::compute_limit(tables, p, ws, r);
      const double specified_limit = r.limit;

      const Scan a = scan_list(tables, st, l, def, &t.counts, true);
      {
        const auto k = static_cast<std::size_t>(i);
        mine_saved[k].limit = a.limit;
        mine_saved[k].all = a.all;
        scanned_list[k] = 1;
        if (have[k]) {
          const double tol = 3.0 * kEps * (1.0 + a.limit + l.mub);
          ++t.against;
          const bool limit_differs = std::fabs(a.limit - saved[k].limit) > tol;
          Scan other;
          other.all = saved[k].all;
          const bool ranges_differ = !same_ranges(a, other, l.mub);
          t.against_limits += limit_differs;
          t.against_ranges += ranges_differ;
          if (verbose && (limit_differs || ranges_differ)) {
            std::lock_guard<std::mutex> lock(mutex);
            std::printf("list %lld: limit %.9g (ranges %zu) against saved %.9g (ranges %zu)\n",
                        static_cast<long long>(i), a.limit, a.all.size(), saved[k].limit,
                        saved[k].all.size());
          }
        }
      }
      const Scan b = scan_list(tables, st, l, half);
      const Scan c = scan_list(tables, st, l, quarter);
      const Scan ref = scan_list(tables, st, l, reference);
      const Scan pl = scan_list(tables, st, l, plain);
      if (!a.found) ++t.not_found;
      if (std::max(a.limit, 0.0) != engine_limit && def.jump == detail::ScanSteps{}.jump &&
          def.slope == detail::ScanSteps{}.slope && def.falling_above == detail::ScanSteps{}.falling_above &&
          def.min_relative == detail::ScanSteps{}.min_relative &&
          def.max_relative == detail::ScanSteps{}.max_relative)
        ++t.engine_mismatch;
      // Three root accuracies of the total mean: crossings closer than that are not told apart by
      // the root finder itself (each root is good to eps (1 + x), on either side).
      const double tol = 3.0 * kEps * (1.0 + a.limit + l.mub);
      t.differ_half += std::fabs(a.limit - b.limit) > tol;
      t.differ_quarter += std::fabs(a.limit - c.limit) > tol;
      t.differ_reference += std::fabs(a.limit - ref.limit) > tol;
      t.worst_reference =
          std::max(t.worst_reference, std::fabs(a.limit - ref.limit) / (1.0 + a.limit + l.mub));
      t.ranges_differ += a.ranges != ref.ranges;
      t.ranges_missed += misses_a_range(a, ref, l.mub);
      t.plain_missed += misses_a_range(pl, ref, l.mub);
      t.differ_plain += std::fabs(a.limit - pl.limit) > tol;
      // A limit away from the scan's without the bounds where that one agrees with the grid.
      t.plain_regressions +=
          std::fabs(a.limit - pl.limit) > tol && std::fabs(pl.limit - ref.limit) <= tol;
      t.plain_ranges_differ += !same_ranges(a, pl, l.mub);
      t.plain_evals_sum += pl.evaluations;
      if (verbose && (std::fabs(a.limit - ref.limit) > tol || std::fabs(a.limit - b.limit) > tol ||
                      std::fabs(a.limit - c.limit) > tol || a.ranges != ref.ranges ||
                      misses_a_range(a, ref, l.mub) || !same_ranges(a, pl, l.mub))) {
        std::lock_guard<std::mutex> lock(mutex);
        std::printf("list %lld: n %lld mub %g cl %g ifmin %lld: limit %.6g (ranges %zu), half %.6g, "
                    "quarter %.6g, reference %.6g (ranges %zu)\n",
                    static_cast<long long>(i), static_cast<long long>(n), l.mub, l.cl,
                    static_cast<long long>(l.ifmin), a.limit, a.ranges, b.limit, c.limit, ref.limit,
                    ref.ranges);
      }
      t.moved += a.found && a.limit > specified_limit + tol;
      t.evals_sum += a.evaluations;
      t.evals_max = std::max(t.evals_max, a.evaluations);
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (int k = 0; k < kKinds; ++k) {
      Tally& d = tally[static_cast<std::size_t>(k)];
      const Tally& s = mine[static_cast<std::size_t>(k)];
      d.lists += s.lists; d.large_mean += s.large_mean; d.no_events += s.no_events;
      d.background_excluded += s.background_excluded; d.not_found += s.not_found;
      d.evals_sum += s.evals_sum; d.evals_max = std::max(d.evals_max, s.evals_max);
      d.differ_half += s.differ_half; d.differ_quarter += s.differ_quarter;
      d.differ_reference += s.differ_reference; d.ranges_differ += s.ranges_differ;
      d.moved += s.moved; d.engine_mismatch += s.engine_mismatch;
      d.ranges_missed += s.ranges_missed; d.differ_plain += s.differ_plain;
      d.plain_missed += s.plain_missed; d.plain_regressions += s.plain_regressions;
      d.plain_ranges_differ += s.plain_ranges_differ; d.plain_evals_sum += s.plain_evals_sum;
      d.worst_reference = std::max(d.worst_reference, s.worst_reference);
      d.counts.add(s.counts);
      d.against += s.against; d.against_limits += s.against_limits;
      d.against_ranges += s.against_ranges;
    }
  };
  common::run_workers(threads, work);

  std::printf("steps: jump %g, slope %g / sqrt(x) (%g falling above 54.5), step %g x .. %g x; "
              "reference grid %g x\n",
              def.jump, def.slope, def.falling_above, def.min_relative, def.max_relative,
              reference.min_relative);
  std::printf("%-22s %6s %6s %8s %8s %6s %6s %6s %6s %10s %6s %6s\n", "kind", "lists", "scanned",
              "evals", "max", "half", "quart", "ref", "ranges", "worst-ref", "moved", "engine");
  bool ok = true;
  for (int k = 0; k < kKinds; ++k) {
    const Tally& t = tally[static_cast<std::size_t>(k)];
    const std::int64_t scanned = t.lists - t.large_mean - t.no_events - t.background_excluded;
    std::printf("%-22s %6lld %6lld %8.1f %8lld %6lld %6lld %6lld %6lld %10.2e %6lld %6lld\n",
                kKindNames[k], static_cast<long long>(t.lists), static_cast<long long>(scanned),
                scanned ? static_cast<double>(t.evals_sum) / static_cast<double>(scanned) : 0.0,
                static_cast<long long>(t.evals_max), static_cast<long long>(t.differ_half),
                static_cast<long long>(t.differ_quarter), static_cast<long long>(t.differ_reference),
                static_cast<long long>(t.ranges_differ), t.worst_reference,
                static_cast<long long>(t.moved), static_cast<long long>(t.engine_mismatch));
    std::printf("%-22s (no events %lld, large-mean road %lld, background excluded %lld, no crossing %lld)\n",
                "", static_cast<long long>(t.no_events), static_cast<long long>(t.large_mean),
                static_cast<long long>(t.background_excluded), static_cast<long long>(t.not_found));
    std::printf("%-22s reference ranges missed %lld; without the bounds: evals %.1f, limits "
                "differing %lld (where that one agrees with the grid %lld), ranges differing "
                "%lld, reference ranges missed %lld\n",
                "", static_cast<long long>(t.ranges_missed),
                scanned ? static_cast<double>(t.plain_evals_sum) / static_cast<double>(scanned) : 0.0,
                static_cast<long long>(t.differ_plain), static_cast<long long>(t.plain_regressions),
                static_cast<long long>(t.plain_ranges_differ), static_cast<long long>(t.plain_missed));
    const double per = scanned ? 1.0 / static_cast<double>(scanned) : 0.0;
    const detail::ScanCounts& c = t.counts;
    std::printf("%-22s evaluations per limit: approach %.1f, above the limit %.1f, stretch ends "
                "%.1f, refinements %.1f, jumps %.1f, node sides %.1f; stretches shown %.1f "
                "(mean %.2e x), not shown %.1f (mean %.2e x)\n",
                "", c.approach * per, c.above * per, c.stretch_ends * per, c.refine * per,
                c.jumps * per, c.nodes * per, c.certified * per,
                c.certified ? c.certified_length / c.certified : 0.0, c.failed * per,
                c.failed ? c.failed_length / c.failed : 0.0);
    std::printf("%-22s steps from |fup| < 2e-4 %.1f, < 0.01 %.1f, < 0.03 %.1f, above %.1f\n", "",
                c.steps_by_value[0] * per, c.steps_by_value[1] * per, c.steps_by_value[2] * per,
                c.steps_by_value[3] * per);
    if (!against.empty()) {
      std::printf("%-22s against %s: %lld lists, limits differing %lld, ranges differing %lld\n",
                  "", against.c_str(), static_cast<long long>(t.against),
                  static_cast<long long>(t.against_limits), static_cast<long long>(t.against_ranges));
      ok = ok && t.against_limits == 0;
    }
    ok = ok && t.differ_half == 0 && t.differ_quarter == 0 && t.differ_reference == 0 &&
         t.engine_mismatch == 0 && t.plain_regressions == 0 && t.ranges_missed == 0;
  }
  if (!save.empty()) {
    FILE* o = std::fopen(save.c_str(), "w");
    if (o == nullptr) {
      std::fprintf(stderr, "root_scan_study: cannot write %s\n", save.c_str());
      return 2;
    }
    for (std::size_t k = 0; k < mine_saved.size(); ++k) {
      if (!scanned_list[k]) continue;
      std::fprintf(o, "%zu %.17g %zu", k, mine_saved[k].limit, mine_saved[k].all.size());
      for (const ExcludedRange& e : mine_saved[k].all) std::fprintf(o, " %.17g %.17g", e.low, e.high);
      std::fprintf(o, "\n");
    }
    std::fclose(o);
  }
  std::printf("%s\n", ok ? "no limit changes with finer steps" : "SOME LIMITS CHANGE WITH FINER STEPS");
  return ok ? 0 : 1;
}
