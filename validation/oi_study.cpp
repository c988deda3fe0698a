// oi_study: the validation study of the optimum interval limits.
//
//   oi_study coverage  [options]  coverage of the limits on a grid of true means
//   oi_study strength  [options]  mean / median limits of this method, the classical Poisson limit
//                                 and the largest-gap limit, signal only and with an unknown
//                                 background concentrated in part of the range
//   oi_study critical  [options]  critical-value curves CMaxinf(cl, fmin, mu) from the tables
//
// Every subcommand reads the seven tables from --tables (entered as the working directory, since
// the engine opens them by bare name) and writes a tab-separated table to --out. Experiments come
// from common::Stream(seed ^ point key, FileId::Coverage, trial), so each number is reproducible
// and independent of --jobs (worker processes: the engine is not re-entrant).
//
// Sharding (coverage and strength): the work is cut into units, one per study point and block of
// --trials-per-unit trials (default: all of a point's trials), numbered 1.. in point order. With
// --pieces DIR each finished unit is kept there; --units FIRST-LAST computes only those units
// (one shard, on any machine sharing DIR) and writes no results; --merge writes the results from
// the kept units alone; --plan prints which units are kept. Results are the same numbers whatever
// the split (only the wall seconds differ).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "special/special.h"
#include "tables/table_names.h"
#include "validation/study_core.h"
#include "tablegen/common/work.h"
#include "tables/lookups.h"
#include "upperlim/engine.h"

namespace fs = std::filesystem;
using namespace validation;

namespace {

using tables::kTableFileNames;  // the seven names (tables/table_names.h)
constexpr std::int64_t kBatchSlots = 11;  // fractions per hypothesis of the batch program
constexpr double kBatchLast = static_cast<double>(0.9999f);  // its end-of-list threshold
constexpr std::uint64_t kSaltCoverage = 1;
constexpr std::uint64_t kSaltStrength = 2;

// Empty items are skipped, so "1,,2" gives {1, 2} and an empty text gives an empty list. std::stod
// throws on an item that does not start with a number.
std::vector<double> parse_list(const std::string& text) {
  std::vector<double> v;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) v.push_back(std::stod(item));
  return v;
}

// Uses the steady clock so that an adjustment of the system time during a long run cannot distort
// the reported seconds.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The tables of the study, loaded once before any worker starts (the workers share them).
std::shared_ptr<const upperlim::TableSet> g_tables;

// Has to succeed before run_coverage, run_strength or run_critical is called, since they
// dereference g_tables without a check. On failure the message of the loader is printed and main
// stops with status 2.
bool load_tables(const std::string& dir) {
  auto load = upperlim::TableSet::load(dir);
  if (!load) {
    std::fprintf(stderr, "oi_study: %s\n", load.error->message().c_str());
    return false;
  }
  g_tables = std::move(load.tables);
  return true;
}

// The engine's limit for the n events at fc(1 .. n), with the workspace of the caller.
double engine_limit(upperlim::Workspace& ws, double cl, std::int64_t ifmin, std::int64_t n, const double* fc,
                    std::int64_t& iflag) {
  upperlim::Problem p;
  // Events are stored from slot 1 on, so the span starts one past fc and slot 0 is never passed as
  // an event.
  p.fc = std::span<const double>(fc + 1, static_cast<std::size_t>(n));
  p.cl = cl;
  p.fmin_index = ifmin;
  // The result object is reused by later calls on the same thread. The flags and the limit are
  // copied out at once because the next call overwrites them.
  thread_local upperlim::Result r;
  upperlim::compute_limit(*g_tables, p, ws, r);
  iflag = r.flags;
  return r.limit;
}

// Copies the object representation, so T must be trivially copyable. merge_by_trial and
// parts_complete have to be instantiated with the same T, because the byte stream carries no type
// or size mark.
template <class T>
void append_bytes(std::vector<unsigned char>& out, const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// ---------------------------------------------------------------------------------------------
// Units of work for sharded runs: (point, block of trials), kept as pieces.

struct ShardOptions {
  std::string pieces;           // folder of kept units ("": compute everything in memory)
  std::string units;            // FIRST-LAST: compute only these, write no results
  bool merge = false;           // results from kept units only
  bool plan = false;            // print the plan line, compute nothing
  std::int64_t per_unit = 0;    // trials per unit (0: all of a point's trials)
};

// A grid of points times blocks. The 0-based unit u is block u % blocks of point u / blocks, and
// its trials are the half-open range [t0(b), t1(b)). With 20000 trials and per = 3000 there are 7
// blocks, the last one covering 18000 to 20000.
struct UnitPlan {
  std::int64_t points = 0, blocks = 1, per = 1, trials = 0;
  std::int64_t units() const { return points * blocks; }
  std::int64_t t0(std::int64_t b) const { return b * per; }
  std::int64_t t1(std::int64_t b) const { return std::min(trials, (b + 1) * per); }
};

UnitPlan unit_plan(std::int64_t points, std::int64_t trials, std::int64_t per_unit) {
  UnitPlan p;
  p.points = points;
  p.trials = trials;
  // Clamped to 1..trials. A unit size above the trial count therefore gives the same plan, and the
  // same per_unit in the recipe, as the default 0, so both runs can share kept units.
  p.per = per_unit > 0 ? std::min(per_unit, std::max<std::int64_t>(trials, 1)) : std::max<std::int64_t>(trials, 1);
  p.blocks = (trials + p.per - 1) / p.per;
  // Zero trials would give zero blocks, and the callers divide by blocks to turn a unit number
  // into a point. One empty block keeps that division valid.
  if (p.blocks < 1) p.blocks = 1;
  return p;
}

// A kept unit is identified by two strings: the recipe holds the settings common to the run, the
// piece name holds the point and the trial range. A new option that changes the numbers of a unit
// has to go into one of them, otherwise units computed under another setting would be loaded.
tablegen::PieceStore unit_store(const std::string& pieces, const std::string& what,
                                const std::string& recipe) {
  tablegen::GenOptions g;
  g.work_dir = pieces;
  g.commit = "study";  // units are checked by their recipe and name, not the source tree
  return tablegen::PieceStore(g, what, recipe);
}

// Which units a run computes (1-based, inclusive); false with a message when --units is bad.
bool selected_units(const ShardOptions& sh, std::int64_t units, std::int64_t& first, std::int64_t& last) {
  // Preset to the full range, which is what a run without --units computes.
  first = 1;
  last = units;
  if (sh.units.empty()) return true;
  // The parser is not told how many units there are, so the upper end is tested here. The callers
  // index their vector of units up to last - 1 and rely on this test.
  if (!tablegen::parse_column_range(sh.units, first, last) || last > units) {
    std::fprintf(stderr, "oi_study: --units wants FIRST-LAST within 1..%lld, got \"%s\"\n",
                 static_cast<long long>(units), sh.units.c_str());
    return false;
  }
  return true;
}

// A results file can be written (checked before hours of work; an existing file is kept as it is).
bool writable(const std::string& path) {
  // Append mode tests the permission without truncating earlier results. If the file did not
  // exist, an empty one is left behind.
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    std::fprintf(stderr, "oi_study: cannot write %s\n", path.c_str());
    return false;
  }
  std::fclose(f);
  return true;
}

// The sharded loop of the coverage and the strength runs. The plan's units (points times blocks
// of trials) are computed, or loaded from the piece store when --pieces keeps them, and saved
// there; --plan prints the plan line, --units computes its units and stops (its results are
// written by --merge), and a run that writes results needs every unit. `name_of(p, b)` names the
// unit of point p and block b in the store, `compute(p, b, unit)` fills it (0 or an exit status),
// `describe(u, p, b, unit)` prints a shard's progress line for unit u (0-based).
// Returns -1 when every unit is in `units` and the caller writes its results, else the exit status.
template <class Unit, class Name, class Pack, class Unpack, class Compute, class Describe>
int run_units(const char* kind, const std::string& recipe, const UnitPlan& plan, const ShardOptions& sh,
              const std::string& out, Name name_of, Pack pack, Unpack unpack, Compute compute,
              Describe describe, std::vector<Unit>& units) {
  const bool keep = !sh.pieces.empty();
  std::unique_ptr<tablegen::PieceStore> store;
  if (keep) store = std::make_unique<tablegen::PieceStore>(unit_store(sh.pieces, kind, recipe));
  auto load = [&](std::int64_t u, Unit& unit) {  // u 0-based
    const std::int64_t p = u / plan.blocks, b = u % plan.blocks;
    std::string bytes;
    return store->load(name_of(p, b), bytes) && unpack(bytes, plan.t1(b) - plan.t0(b), unit);
  };
  if (sh.plan) {
    Unit unit;
    return tablegen::report_plan(kind, plan.units(), *store, [&](std::int64_t u) { return load(u - 1, unit); });
  }
  std::int64_t first = 1, last = plan.units();
  if (!selected_units(sh, plan.units(), first, last)) return 2;
  if (!sh.merge && sh.units.empty() && !writable(out)) return 2;

  // Compute (and keep) the selected units that are not kept yet; without --pieces, everything
  // in memory.
  units.assign(static_cast<std::size_t>(plan.units()), Unit{});
  std::vector<bool> have(units.size(), false);
  if (!sh.merge)
    for (std::int64_t u = first - 1; u < last; ++u) {
      auto& unit = units[static_cast<std::size_t>(u)];
      if (keep && load(u, unit)) {
        have[static_cast<std::size_t>(u)] = true;
        continue;
      }
      const std::int64_t p = u / plan.blocks, b = u % plan.blocks;
      const int rc = compute(p, b, unit);
      if (rc != 0) return rc;
      if (keep && !store->save(name_of(p, b), pack(unit))) {
        std::fprintf(stderr, "oi_study: cannot keep a unit under %s\n", store->dir().c_str());
        return 2;
      }
      have[static_cast<std::size_t>(u)] = true;
      if (!sh.units.empty()) describe(u, p, b, unit);
    }
  if (!sh.units.empty()) return 0;  // one shard: the results are written by --merge
  std::int64_t missing = 0;
  for (std::int64_t u = 0; u < plan.units(); ++u)
    if (!have[static_cast<std::size_t>(u)] && !load(u, units[static_cast<std::size_t>(u)])) ++missing;
  if (missing > 0) {
    std::fprintf(stderr, "oi_study: %lld of %lld units are not kept in %s; nothing written\n",
                 static_cast<long long>(missing), static_cast<long long>(plan.units()),
                 store->dir().c_str());
    return 1;
  }
  return -1;
}

bool check_shard_options(const ShardOptions& sh) {
  // Without --pieces the callers never create a store, and planning and merging both dereference
  // it.
  if (sh.pieces.empty() && (sh.merge || sh.plan || !sh.units.empty())) {
    std::fprintf(stderr, "oi_study: --units, --merge and --plan need --pieces DIR\n");
    return false;
  }
  // A run with --units returns before the results are written, so the combination would end with
  // status 0 and no output.
  if (sh.merge && !sh.units.empty()) {
    std::fprintf(stderr, "oi_study: --merge takes every unit; leave out --units\n");
    return false;
  }
  return true;
}

// Per-trial records of the workers, merged back into trial order: worker w ran t = w, w + J, ...
template <class Rec>
std::vector<Rec> merge_by_trial(const std::vector<std::vector<unsigned char>>& parts,
                                std::int64_t trials) {
  // Undoes the striding of the workers. With 7 trials and 3 workers, worker 1 ran t = 1 and 4, so
  // its record k = 1 goes to place 4. The copy does not check sizes: parts_complete must have
  // accepted the same parts first, and the number of parts must equal the stride the workers used.
  std::vector<Rec> all(static_cast<std::size_t>(trials));
  const auto jobs = static_cast<std::int64_t>(parts.size());
  for (std::int64_t w = 0; w < jobs; ++w) {
    const auto& bytes = parts[static_cast<std::size_t>(w)];
    std::int64_t k = 0;
    for (std::int64_t t = w; t < trials; t += jobs, ++k)
      std::memcpy(&all[static_cast<std::size_t>(t)], bytes.data() + k * sizeof(Rec), sizeof(Rec));
  }
  return all;
}

// Tests that each worker returned exactly the records its stride calls for, which catches a
// truncated result before merge_by_trial reads it.
template <class Rec>
bool parts_complete(const std::vector<std::vector<unsigned char>>& parts, std::int64_t trials) {
  const auto jobs = static_cast<std::int64_t>(parts.size());
  for (std::int64_t w = 0; w < jobs; ++w) {
    // The number of t = w, w + jobs, ... below trials, rounded up. For 7 trials and 3 workers this
    // gives (7 + 2) / 3 = 3, (6 + 2) / 3 = 2 and (5 + 2) / 3 = 2.
    const std::int64_t expect = w < trials ? (trials - w + jobs - 1) / jobs : 0;
    if (static_cast<std::int64_t>(parts[static_cast<std::size_t>(w)].size()) !=
        expect * static_cast<std::int64_t>(sizeof(Rec)))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The batch program on a set of hypotheses, split over `jobs` processes, each in a folder of its
// own holding links to the tables. Returns the limit column (F8.3) and the flag word of every
// record, in input order; false when a run or its output is not as expected.

struct BatchRecord {
  double limit;
  std::int64_t iflag;
  std::int64_t n;
};

bool run_batch(const std::string& exe, const std::string& tables,
               const std::vector<std::string>& lines, int jobs, std::vector<BatchRecord>& out) {
  out.clear();
  if (lines.empty()) return true;
  jobs = std::max(1, std::min<int>(jobs, static_cast<int>(lines.size())));
  std::vector<std::string> dirs;
  std::vector<pid_t> pids;
  const std::size_t per = (lines.size() + static_cast<std::size_t>(jobs) - 1) / static_cast<std::size_t>(jobs);
  bool ok = true;
  for (int j = 0; j < jobs; ++j) {
    char tmpl[] = "/tmp/oi_study_batch_XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dirs.emplace_back(tmpl);
    const fs::path d(tmpl);
    for (const char* f : kTableFileNames) fs::create_symlink(fs::path(tables) / f, d / f);
    {
      std::ofstream in(d / "ULinput");
      for (std::size_t i = j * per; i < std::min(lines.size(), (j + 1) * per); ++i)
        in << lines[i] << '\n';
      std::ofstream outf(d / "ULoutput");
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(tmpl) != 0) ::_exit(127);
      const int fd = ::open("messages.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  for (std::size_t j = 0; j < pids.size(); ++j) {
    int status = 0;
    if (::waitpid(pids[j], &status, 0) != pids[j] || !WIFEXITED(status) || WEXITSTATUS(status)) {
      std::fprintf(stderr, "oi_study: batch run in %s failed (status %d)\n", dirs[j].c_str(), status);
      ok = false;
    }
  }
  for (std::size_t j = 0; j < dirs.size() && ok; ++j) {
    std::ifstream res(fs::path(dirs[j]) / "ULoutput");
    std::string rec;
    while (std::getline(res, rec)) {
      // "(D12.3,F7.3,2I4,F8.3)": sigma 1-12, mw 13-19, iflag 20-23, n 24-27, limit 28-35.
      if (rec.size() < 35) {
        ok = false;
        break;
      }
      out.push_back({std::stod(rec.substr(27, 8)), std::stoll(rec.substr(19, 4)),
                     std::stoll(rec.substr(23, 4))});
    }
  }
  if (ok && out.size() != lines.size()) {
    std::fprintf(stderr, "oi_study: batch wrote %zu records for %zu hypotheses\n", out.size(),
                 lines.size());
    ok = false;
  }
  if (ok)
    for (const auto& d : dirs) fs::remove_all(d);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// coverage

struct CoverageOptions {
  std::vector<double> means;
  std::int64_t trials = 20000;
  double cl = 0.9;
  std::int64_t ifmin = 1;
  // Both the number of workers and the stride of their trial loops, so it must be at least 1; main
  // raises smaller values.
  int jobs = 1;
  std::uint64_t seed = 20261223;
  std::string batch;  // the batch program; used for cl 0.9, fmin index 1
  std::string tool;   // the command-line tool, run on the first tool_sample experiments above 10 events
  std::int64_t tool_sample = 0;
  std::string out, dump;
  // Compared with the means by exact equality. Both lists go through parse_list, so the same text
  // gives the same double; a value that is not among the means selects nothing.
  std::vector<double> dump_means;
};

// Crosses from worker to parent as raw bytes and is also stored in kept units, so it has to stay
// trivially copyable. A change of its fields calls for a new version in the recipe.
struct CoverageTrial {
  double limit;
  std::int64_t iflag;
  std::int64_t n;
};

// One unit of a coverage point: the limits of trials [t0, t1) (the batch program's where it takes
// the experiment), and the batch comparison over them.
struct CoverageUnit {
  std::vector<CoverageTrial> trials;
  // How many of the trials carry the limit of the batch program; it is the denominator of the
  // share of differing limits in the results.
  std::int64_t n_batch = 0;
  // Batch and engine limits more than 0.01 apart: beyond the root finder's tolerance (1e-4 of
  // the limit) and the batch's three decimals, so a different root of fup.
  std::int64_t n_diff = 0;
  // Largest distance seen between the two limits, taken over each compared trial and not just
  // those counted in n_diff.
  double max_diff = 0.0;
  double seconds = 0.0;
};

// The order of the fields is the format: unpack_coverage_unit reads them back in the same
// sequence, so the two functions have to change together.
std::string pack_coverage_unit(const CoverageUnit& u) {
  tablegen::Packer p;
  p.put(u.n_batch);
  p.put(u.n_diff);
  p.put(u.max_diff);
  p.put(u.seconds);
  p.put(static_cast<std::int64_t>(u.trials.size()));
  p.put_array(u.trials.data(), u.trials.size());
  return p.bytes();
}

// Returns false on short data, trailing bytes or a trial count other than the plan's. The caller
// then takes the unit as not kept and computes it again, or counts it as missing in a merge.
bool unpack_coverage_unit(const std::string& bytes, std::int64_t count, CoverageUnit& u) {
  tablegen::Unpacker q(bytes);
  std::int64_t n = 0;
  if (!q.get(u.n_batch) || !q.get(u.n_diff) || !q.get(u.max_diff) || !q.get(u.seconds) ||
      !q.get(n) || n != count)
    return false;
  // The count has already been compared with the expected one, so a damaged piece cannot ask for
  // an arbitrary allocation.
  u.trials.resize(static_cast<std::size_t>(n));
  return q.get_array(u.trials.data(), u.trials.size()) && q.at_end();
}

// 0 or the study's exit status on a failure.
int compute_coverage_unit(const CoverageOptions& o, const std::string& tables, double mu_t,
                          std::int64_t t0, std::int64_t t1, CoverageUnit& unit) {
  const auto start = std::chrono::steady_clock::now();
  const PoissonSampler ps(mu_t);
  const std::uint64_t key = point_key(kSaltCoverage, mu_t);
  const std::int64_t T = t1 - t0;
  // run_coverage evaluates the same condition and writes it into the recipe. The two must agree,
  // or kept units would claim the wrong source for their limits.
  const bool use_batch = !o.batch.empty() && o.cl == 0.9 && o.ifmin == 1;
  const WorkerBody body = [&](int w) {
    std::vector<unsigned char> bytes;
    // Room for slot 0, up to nmax events and one slot after the last event.
    std::vector<double> fc(static_cast<std::size_t>(ps.nmax() + 2));
    upperlim::Workspace ws;
    for (std::int64_t i = w; i < T; i += o.jobs) {
      // The stream is chosen by the trial number within the point, not within the block: i = 5 of
      // the block starting at 6000 draws trial 6005. This is what makes the results independent of
      // how units are cut and of the number of workers.
      const auto c = draw_experiment(o.seed, key, t0 + i, ps, nullptr, BackgroundShape::none, fc.data());
      CoverageTrial r{};
      r.n = c.n;
      r.limit = engine_limit(ws, o.cl, o.ifmin, c.n, fc.data(), r.iflag);
      append_bytes(bytes, r);
    }
    return bytes;
  };
  std::vector<std::vector<unsigned char>> parts;
  // The completeness test has to come before the merge, which copies without checking sizes.
  if (!run_workers(o.jobs, body, parts) || !parts_complete<CoverageTrial>(parts, T)) {
    std::fprintf(stderr, "oi_study: workers failed at mu = %g\n", mu_t);
    return 3;
  }
  unit.trials = merge_by_trial<CoverageTrial>(parts, T);

  // Experiments that fit the batch program's eleven slots go through it; its limits replace
  // the engine's (the engine's are kept for the comparison).
  if (use_batch) {
    // Lines for the batch program, and for each line the index of its trial. Trials that do not
    // fit are skipped, so the position of a record alone does not tell which trial it belongs to.
    std::vector<std::string> lines;
    std::vector<std::int64_t> which;
    std::vector<double> fc(static_cast<std::size_t>(ps.nmax() + 2));
    for (std::int64_t i = 0; i < T; ++i) {
      if (unit.trials[static_cast<std::size_t>(i)].n > kBatchSlots - 1) continue;
      // The workers sent back limits but no events. Drawing again with the same seed, key and
      // trial number gives the same list.
      const auto c = draw_experiment(o.seed, key, t0 + i, ps, nullptr, BackgroundShape::none, fc.data());
      // Tests just the last slot, which relies on the events being in ascending order.
      if (c.n > 0 && fc[static_cast<std::size_t>(c.n)] > kBatchLast) continue;  // would end the list
      std::string line = "1 0 1";
      char buf[40];
      for (std::int64_t k = 1; k <= kBatchSlots; ++k) {
        // 17 significant digits carry a double through text unchanged, so both programs see the
        // same events. Unused slots get 1.0, which is above the threshold and ends the list: with
        // 3 events, eight slots hold 1.0.
        std::snprintf(buf, sizeof buf, " %.17g", k <= c.n ? fc[static_cast<std::size_t>(k)] : 1.0);
        line += buf;
      }
      lines.push_back(line);
      which.push_back(i);
    }
    std::vector<BatchRecord> recs;
    if (!run_batch(o.batch, tables, lines, o.jobs, recs)) return 4;
    for (std::size_t k = 0; k < recs.size(); ++k) {
      auto& tr = unit.trials[static_cast<std::size_t>(which[k])];
      if (recs[k].n != tr.n + 1) {  // the list's terminator counts as the batch's last event
        std::fprintf(stderr, "oi_study: batch counted %lld events for %lld\n",
                     static_cast<long long>(recs[k].n), static_cast<long long>(tr.n));
        return 4;
      }
      // Has to be taken before the engine's limit is overwritten below. The comparison is recorded
      // and never stops the run; setting OI_STUDY_SHOW_DIFF prints the input line of each case
      // counted in n_diff.
      const double diff = std::fabs(recs[k].limit - tr.limit);
      if (diff > 0.01 && std::getenv("OI_STUDY_SHOW_DIFF"))
        std::fprintf(stderr, "batch %.3f engine %.6f: %s\n", recs[k].limit, tr.limit,
                     lines[k].c_str());
      unit.max_diff = std::max(unit.max_diff, diff);
      unit.n_diff += diff > 0.01;
      tr.limit = recs[k].limit;
      // The flag word changes source together with the limit, so the flag count in the results
      // uses the batch program's word for these trials.
      tr.iflag = recs[k].iflag;
    }
    unit.n_batch = static_cast<std::int64_t>(recs.size());
  }
  unit.seconds = seconds_since(start);
  return 0;
}

int run_coverage(const CoverageOptions& o, const ShardOptions& sh, const std::string& tables) {
  if (!check_shard_options(sh)) return 2;
  const UnitPlan plan = unit_plan(static_cast<std::int64_t>(o.means.size()), o.trials, sh.per_unit);
  const bool use_batch = !o.batch.empty() && o.cl == 0.9 && o.ifmin == 1;
  char recipe[256];
  std::snprintf(recipe, sizeof recipe,
                "oi_study coverage v1 seed=%llu trials=%lld per_unit=%lld cl=%.17g fmin_index=%lld batch=%d",
                static_cast<unsigned long long>(o.seed), static_cast<long long>(o.trials),
                static_cast<long long>(plan.per), o.cl, static_cast<long long>(o.ifmin), use_batch ? 1 : 0);
  auto name_of = [&](std::int64_t p, std::int64_t b) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "mu=%.17g_t=%lld-%lld", o.means[static_cast<std::size_t>(p)],
                  static_cast<long long>(plan.t0(b)), static_cast<long long>(plan.t1(b)));
    return std::string(buf);
  };
  std::vector<CoverageUnit> units;
  const int status = run_units<CoverageUnit>(
      "coverage", recipe, plan, sh, o.out, name_of, pack_coverage_unit, unpack_coverage_unit,
      [&](std::int64_t p, std::int64_t b, CoverageUnit& cu) {
        return compute_coverage_unit(o, tables, o.means[static_cast<std::size_t>(p)], plan.t0(b), plan.t1(b), cu);
      },
      [&](std::int64_t u, std::int64_t p, std::int64_t b, const CoverageUnit& cu) {
        std::fprintf(stderr, "coverage unit %lld (mu %g, trials %lld-%lld): %.1f s\n",
                     static_cast<long long>(u + 1), o.means[static_cast<std::size_t>(p)],
                     static_cast<long long>(plan.t0(b)), static_cast<long long>(plan.t1(b)), cu.seconds);
      },
      units);
  if (status >= 0) return status;

  std::FILE* out = std::fopen(o.out.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "oi_study: cannot write %s\n", o.out.c_str());
    return 2;
  }
  std::FILE* dump = o.dump.empty() ? nullptr : std::fopen(o.dump.c_str(), "w");
  std::fprintf(out,
               "cl\tfmin_index\tmu_true\ttrials\tcovered\tcoverage\tse\tz\tbatch_share\tshare_n55"
               "\tshare_above_54.5\tflag64\tbatch_max_diff\tbatch_diff_share\ttool_runs\ttool_max_diff\tmean_limit\tmedian_limit\tseconds\n");
  if (dump) std::fprintf(dump, "mu_true\tlimit\tn\n");
  for (std::int64_t pi = 0; pi < plan.points; ++pi) {
    const double mu_t = o.means[static_cast<std::size_t>(pi)];
    const auto t0 = std::chrono::steady_clock::now();
    const PoissonSampler ps(mu_t);
    const std::uint64_t key = point_key(kSaltCoverage, mu_t);
    const std::int64_t T = o.trials;
    std::vector<CoverageTrial> trials;
    trials.reserve(static_cast<std::size_t>(T));
    std::int64_t n_batch = 0, n_diff = 0;
    double max_diff = 0.0, unit_seconds = 0.0;
    for (std::int64_t b = 0; b < plan.blocks; ++b) {
      const auto& cu = units[static_cast<std::size_t>(pi * plan.blocks + b)];
      trials.insert(trials.end(), cu.trials.begin(), cu.trials.end());
      n_batch += cu.n_batch;
      n_diff += cu.n_diff;
      max_diff = std::max(max_diff, cu.max_diff);
      unit_seconds += cu.seconds;
    }

    // The command-line tool on a sample of the experiments beyond the batch program's reach: its
    // limit (printed to 17 digits) must be the engine's.
    std::int64_t tool_runs = 0;
    double tool_diff = 0.0;
    if (!o.tool.empty() && o.tool_sample > 0) {
      std::vector<double> fc(static_cast<std::size_t>(ps.nmax() + 2));
      char path[] = "/tmp/oi_study_events_XXXXXX";
      const int fd = ::mkstemp(path);
      if (fd < 0) return 5;
      ::close(fd);
      for (std::int64_t t = 0; t < T && tool_runs < o.tool_sample; ++t) {
        if (trials[static_cast<std::size_t>(t)].n < kBatchSlots) continue;
        const auto c = draw_experiment(o.seed, key, t, ps, nullptr, BackgroundShape::none, fc.data());
        std::FILE* ev = std::fopen(path, "w");
        for (std::int64_t i = 1; i <= c.n; ++i) std::fprintf(ev, "%.17g\n", fc[static_cast<std::size_t>(i)]);
        std::fclose(ev);
        char cmd[1024];
        std::snprintf(cmd, sizeof cmd, "'%s' --tables '%s' --cl %.17g --fmin-index %lld --json '%s' 2>/dev/null",
                      o.tool.c_str(), tables.c_str(), o.cl, static_cast<long long>(o.ifmin), path);
        std::FILE* p = ::popen(cmd, "r");
        std::string text;
        char buf[4096];
        std::size_t got;
        while (p && (got = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
        if (p) ::pclose(p);
        const auto at = text.find("\"limit\":");
        if (at == std::string::npos) {
          std::fprintf(stderr, "oi_study: the tool gave no limit for trial %lld\n", static_cast<long long>(t));
          std::remove(path);
          return 5;
        }
        const double lim = std::stod(text.substr(at + 8));  // stod skips the blanks
        tool_diff = std::max(tool_diff, std::fabs(lim - trials[static_cast<std::size_t>(t)].limit));
        ++tool_runs;
      }
      std::remove(path);
    }

    std::int64_t covered = 0, n55 = 0, above = 0, flag64 = 0;
    std::vector<double> limits;
    limits.reserve(static_cast<std::size_t>(T));
    for (const auto& tr : trials) {
      covered += tr.limit >= mu_t;
      n55 += tr.n >= 55;
      above += tr.limit > 54.5;
      flag64 += upperlim::has_flag(tr.iflag, upperlim::Flag::RootSearchFailed);
      limits.push_back(tr.limit);
    }
    const bool dump_this = dump && std::find(o.dump_means.begin(), o.dump_means.end(), mu_t) != o.dump_means.end();
    if (dump_this)
      for (const auto& tr : trials)
        std::fprintf(dump, "%.6g\t%.6f\t%lld\n", mu_t, tr.limit, static_cast<long long>(tr.n));
    const double p = static_cast<double>(covered) / static_cast<double>(T);
    // se: standard error of the estimate; z: distance from the nominal level in units of the
    // standard error that a coverage of exactly cl would have (the null hypothesis's).
    const double se = binomial_se(p, T);
    const double z = (p - o.cl) / binomial_se(o.cl, T);
    const Summary s = summarize(limits);
    const double dT = static_cast<double>(T);
    // Seconds: the units' computation (wherever it ran) and this summary.
    const double seconds = unit_seconds + seconds_since(t0);
    std::fprintf(out, "%.3f\t%lld\t%.6g\t%lld\t%lld\t%.5f\t%.5f\t%+.2f\t%.4f\t%.4f\t%.4f\t%lld\t%.4f\t%.4f\t%lld\t%.3g\t%.4f\t%.4f\t%.1f\n",
                 o.cl, static_cast<long long>(o.ifmin), mu_t, static_cast<long long>(T),
                 static_cast<long long>(covered), p, se, z,
                 static_cast<double>(n_batch) / dT, static_cast<double>(n55) / dT,
                 static_cast<double>(above) / dT, static_cast<long long>(flag64), max_diff,
                 n_batch ? static_cast<double>(n_diff) / static_cast<double>(n_batch) : 0.0,
                 static_cast<long long>(tool_runs), tool_diff, s.mean,
                 s.median, seconds);
    std::fflush(out);
    std::fprintf(stderr, "coverage cl %.3f fmin %lld mu %g: %.5f (%+.2f se) %.1f s\n", o.cl,
                 static_cast<long long>(o.ifmin), mu_t, p, z, seconds);
  }
  std::fclose(out);
  if (dump) std::fclose(dump);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// strength

struct StrengthOptions {
  std::vector<double> signal_means;     // (a) signal only
  std::vector<double> bg_signal_means;  // (b) true signal means with background
  // Values that are not positive are dropped when the scenarios are built; the case without
  // background comes from signal_means.
  std::vector<double> bg_means;
  std::int64_t trials = 20000;
  int jobs = 1;
  std::uint64_t seed = 20261223;
  std::string out, dump;
  // Compared as text with scenario_id, which prints numbers with %g: "uniform:5:0" matches,
  // "uniform:5.0:0" does not.
  std::vector<std::string> dump_points;  // "shape:mu_b:mu_s"
};

// Three limits computed from the same list of events, which makes the methods comparable trial by
// trial.
struct StrengthTrial {
  double oi, poisson, gap;
  std::int64_t n;
};

struct Scenario {
  BackgroundShape shape;
  double mu_b, mu_s;
};

// The label used to select dumped scenarios and in progress lines. The result table takes its
// first column from shape_name instead.
std::string scenario_id(const Scenario& s) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s:%g:%g",
                s.shape == BackgroundShape::none ? "none"
                : s.shape == BackgroundShape::uniform_low ? "uniform" : "exponential",
                s.mu_b, s.mu_s);
  return buf;
}

struct StrengthUnit {
  std::vector<StrengthTrial> trials;
  double seconds = 0.0;
};

// Same contract as the coverage pair: unpack_strength_unit reads the fields in this order, and
// seconds comes first.
std::string pack_strength_unit(const StrengthUnit& u) {
  tablegen::Packer p;
  p.put(u.seconds);
  p.put(static_cast<std::int64_t>(u.trials.size()));
  p.put_array(u.trials.data(), u.trials.size());
  return p.bytes();
}

bool unpack_strength_unit(const std::string& bytes, std::int64_t count, StrengthUnit& u) {
  tablegen::Unpacker q(bytes);
  std::int64_t n = 0;
  if (!q.get(u.seconds) || !q.get(n) || n != count) return false;
  u.trials.resize(static_cast<std::size_t>(n));
  return q.get_array(u.trials.data(), u.trials.size()) && q.at_end();
}

int compute_strength_unit(const StrengthOptions& o, const Scenario& sc, std::int64_t t0,
                          std::int64_t t1, StrengthUnit& unit) {
  const auto start = std::chrono::steady_clock::now();
  const PoissonSampler ps(sc.mu_s), pb(sc.mu_b);
  // Background is not part of the key, so scenarios that differ in background alone are compared
  // on matching signal draws.
  const std::uint64_t key = point_key(kSaltStrength, sc.mu_s);  // same signal for every background
  const std::int64_t T = t1 - t0;
  const WorkerBody body = [&](int w) {
    std::vector<unsigned char> bytes;
    // Signal and background events share one list, so the buffer has to hold the largest count of
    // each.
    std::vector<double> fc(static_cast<std::size_t>(ps.nmax() + pb.nmax() + 2));
    upperlim::Workspace ws;
    for (std::int64_t i = w; i < T; i += o.jobs) {
      const auto c = draw_experiment(o.seed, key, t0 + i, ps, &pb, sc.shape, fc.data());
      StrengthTrial r{};
      r.n = c.n;
      // The level 0.9 and fraction index 1 are fixed here for all three methods, which is why the
      // strength recipe names neither. Making them options means adding them to the recipe.
      r.gap = largest_gap_limit(largest_gap(c.n, fc.data()), 0.9);
      r.poisson = poisson_limit(c.n, 0.9);
      // Required by engine_limit and then dropped; the strength results carry no flags.
      std::int64_t iflag = 0;
      r.oi = engine_limit(ws, 0.9, 1, c.n, fc.data(), iflag);
      append_bytes(bytes, r);
    }
    return bytes;
  };
  std::vector<std::vector<unsigned char>> parts;
  if (!run_workers(o.jobs, body, parts) || !parts_complete<StrengthTrial>(parts, T)) return 3;
  unit.trials = merge_by_trial<StrengthTrial>(parts, T);
  unit.seconds = seconds_since(start);
  return 0;
}

int run_strength(const StrengthOptions& o, const ShardOptions& sh) {
  if (!check_shard_options(sh)) return 2;
  std::vector<Scenario> scen;
  for (double s : o.signal_means) scen.push_back({BackgroundShape::none, 0.0, s});
  for (BackgroundShape sh_ : {BackgroundShape::uniform_low, BackgroundShape::exponential})
    for (double s : o.bg_signal_means)
      for (double b : o.bg_means)
        if (b > 0) scen.push_back({sh_, b, s});
  const UnitPlan plan = unit_plan(static_cast<std::int64_t>(scen.size()), o.trials, sh.per_unit);
  char recipe[160];
  std::snprintf(recipe, sizeof recipe, "oi_study strength v1 seed=%llu trials=%lld per_unit=%lld",
                static_cast<unsigned long long>(o.seed), static_cast<long long>(o.trials),
                static_cast<long long>(plan.per));
  auto name_of = [&](std::int64_t p, std::int64_t b) {
    const Scenario& sc = scen[static_cast<std::size_t>(p)];
    char buf[160];
    const char* shape = sc.shape == BackgroundShape::none          ? "none"
                        : sc.shape == BackgroundShape::uniform_low ? "uniform"
                                                                   : "exponential";
    std::snprintf(buf, sizeof buf, "%s_b=%.17g_s=%.17g_t=%lld-%lld", shape, sc.mu_b,
                  sc.mu_s, static_cast<long long>(plan.t0(b)), static_cast<long long>(plan.t1(b)));
    return std::string(buf);
  };
  std::vector<StrengthUnit> units;
  const int status = run_units<StrengthUnit>(
      "strength", recipe, plan, sh, o.out, name_of, pack_strength_unit, unpack_strength_unit,
      [&](std::int64_t p, std::int64_t b, StrengthUnit& su) {
        return compute_strength_unit(o, scen[static_cast<std::size_t>(p)], plan.t0(b), plan.t1(b), su);
      },
      [&](std::int64_t u, std::int64_t p, std::int64_t b, const StrengthUnit& su) {
        std::fprintf(stderr, "strength unit %lld (%s): %.1f s\n", static_cast<long long>(u + 1),
                     name_of(p, b).c_str(), su.seconds);
      },
      units);
  if (status >= 0) return status;

  std::FILE* out = std::fopen(o.out.c_str(), "w");
  if (!out) return 2;
  std::FILE* dump = o.dump.empty() ? nullptr : std::fopen(o.dump.c_str(), "w");
  if (dump) std::fprintf(dump, "scenario\toi\tpoisson\tgap\n");
  std::fprintf(out, "background\tmu_b\tmu_s\ttrials");
  for (const char* m : {"oi", "poisson", "gap"})
    std::fprintf(out, "\t%s_mean\t%s_se\t%s_median\t%s_se_median\t%s_coverage", m, m, m, m, m);
  std::fprintf(out, "\tbest_mean\tbest_median\tseconds\n");
  for (std::int64_t pi = 0; pi < plan.points; ++pi) {
    const Scenario& sc = scen[static_cast<std::size_t>(pi)];
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t T = o.trials;
    std::vector<StrengthTrial> trials;
    trials.reserve(static_cast<std::size_t>(T));
    double unit_seconds = 0.0;
    for (std::int64_t b = 0; b < plan.blocks; ++b) {
      const auto& su = units[static_cast<std::size_t>(pi * plan.blocks + b)];
      trials.insert(trials.end(), su.trials.begin(), su.trials.end());
      unit_seconds += su.seconds;
    }
    std::vector<double> v[3];
    std::int64_t cov[3] = {0, 0, 0};
    for (const auto& tr : trials) {
      const double x[3] = {tr.oi, tr.poisson, tr.gap};
      for (int k = 0; k < 3; ++k) {
        v[k].push_back(x[k]);
        cov[k] += x[k] >= sc.mu_s;
      }
    }
    const std::string id = scenario_id(sc);
    if (dump && std::find(o.dump_points.begin(), o.dump_points.end(), id) != o.dump_points.end())
      for (const auto& tr : trials) std::fprintf(dump, "%s\t%.5f\t%.5f\t%.5f\n", id.c_str(), tr.oi, tr.poisson, tr.gap);
    std::fprintf(out, "%s\t%g\t%g\t%lld", shape_name(sc.shape), sc.mu_b, sc.mu_s, static_cast<long long>(T));
    Summary s[3];
    for (int k = 0; k < 3; ++k) {
      s[k] = summarize(v[k]);
      std::fprintf(out, "\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f", s[k].mean, s[k].se_mean, s[k].median,
                   s[k].se_median, static_cast<double>(cov[k]) / static_cast<double>(T));
    }
    // The smallest mean (median) limit wins; a lead of at most two standard errors is a tie ("~").
    const char* names[3] = {"oi", "poisson", "gap"};
    auto best = [&](auto value, auto err) {
      int b = 0;
      for (int k = 1; k < 3; ++k)
        if (value(s[k]) < value(s[b])) b = k;
      std::string r = names[b];
      for (int k = 0; k < 3; ++k)
        if (k != b && value(s[k]) - value(s[b]) <= 2.0 * std::hypot(err(s[k]), err(s[b])))
          r += std::string("~") + names[k];
      return r;
    };
    const std::string bm = best([](const Summary& x) { return x.mean; }, [](const Summary& x) { return x.se_mean; });
    const std::string bd = best([](const Summary& x) { return x.median; }, [](const Summary& x) { return x.se_median; });
    const double seconds = unit_seconds + seconds_since(t0);
    std::fprintf(out, "\t%s\t%s\t%.1f\n", bm.c_str(), bd.c_str(), seconds);
    std::fflush(out);
    std::fprintf(stderr, "strength %s: oi %.3f poisson %.3f gap %.3f (%.1f s)\n", id.c_str(), s[0].mean,
                 s[1].mean, s[2].mean, seconds);
  }
  std::fclose(out);
  if (dump) std::fclose(dump);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// critical

int run_critical(const std::vector<double>& cls, const std::string& out_path, double mu_lo,
                 double mu_hi, int points) {
  // This subcommand runs in one process and has no units: it evaluates the lookups row by row and
  // writes each value as it goes.
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  if (!out) return 2;
  std::fprintf(out, "mu");
  for (double cl : cls)
    for (int j = 1; j <= 7; ++j) std::fprintf(out, "\tcl%.3f_f%d", cl, j);
  for (int k = 0; k <= 5; ++k) std::fprintf(out, "\tP(N>%d)", k);
  std::fprintf(out, "\n");
  for (int i = 0; i < points; ++i) {
    // Evenly spaced in log(mu), with both ends included. The defaults, 800 points from 1 to 2000,
    // step by a factor of about 1.0096. The division needs at least 2 points, which main ensures.
    const double mu = mu_lo * std::pow(mu_hi / mu_lo, static_cast<double>(i) / (points - 1));
    std::fprintf(out, "%.6g", mu);
    for (double cl : cls)
      for (std::int64_t j = 1; j <= 7; ++j) {
        tables::CMaxinfError error;
        const double v = tables::cmaxinf(*g_tables, cl, j, mu, error);
        // One refused lookup ends the whole table with status 2; the rows written so far stay in
        // the file.
        if (error != tables::CMaxinfError::none) {
          std::fprintf(stderr, "oi_study: %s\n", tables::cmaxinf_message(error, cl, j).c_str());
          std::fclose(out);
          return 2;
        }
        std::fprintf(out, "\t%.6f", v);
      }
    // The chance of more than k events at this mean. For k = 0 it is 1 - exp(-mu), or 0.632121 at
    // mu = 1.
    for (int k = 0; k <= 5; ++k) std::fprintf(out, "\t%.6f", 1.0 - poisson_cdf(k, mu));
    std::fprintf(out, "\n");
  }
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Validation study of the optimum interval upper limits.", "oi_study"};
  // Exactly one subcommand has to be given, so after the tests for coverage and strength at the
  // end only critical is left.
  app.require_subcommand(1);
  std::string tables = "data/tables";
  app.add_option("--tables", tables, "folder holding the seven table files")->capture_default_str();

  CoverageOptions co;
  // Lists are taken as text and turned into numbers after parsing, which lets the help show the
  // defaults as they would be typed.
  std::string means = "1,1.5,2,2.5,3,3.5,4,5,6,7,8,9,10,12,15,20,30,45,60,100,200,500,1000";
  std::string dump_means = "2,5,20,100,1000";
  auto* cov = app.add_subcommand("coverage", "coverage of the limits on a grid of true means");
  cov->add_option("--means", means, "true means, comma-separated")->capture_default_str();
  cov->add_option("--trials", co.trials, "experiments per mean")->capture_default_str();
  cov->add_option("--cl", co.cl, "confidence level")->capture_default_str();
  cov->add_option("--fmin-index", co.ifmin, "minimum-fraction index 1..7")->capture_default_str();
  cov->add_option("--jobs", co.jobs, "worker processes")->capture_default_str();
  cov->add_option("--seed", co.seed, "master seed")->capture_default_str();
  cov->add_option("--batch", co.batch, "batch program VORAXUpper (cl 0.9, fmin index 1 only)");
  cov->add_option("--tool", co.tool, "command-line tool upperlim, for a cross-check");
  cov->add_option("--tool-sample", co.tool_sample, "experiments (above 10 events) run through --tool")->capture_default_str();
  cov->add_option("--out", co.out, "result table")->required();
  cov->add_option("--dump", co.dump, "per-experiment limits at --dump-means");
  cov->add_option("--dump-means", dump_means, "means whose limits are dumped")->capture_default_str();

  // One object per subcommand, as both declare the same option names. The options keep references
  // to these objects, so they have to live until parsing is done.
  ShardOptions csh, ssh;
  auto add_shard_options = [](CLI::App* cmd, ShardOptions& sh) {
    cmd->add_option("--pieces", sh.pieces, "folder of kept units (resumable, shared by shards)");
    cmd->add_option("--units", sh.units, "compute only units FIRST-LAST (1-based) into --pieces; no results");
    cmd->add_flag("--merge", sh.merge, "write the results from the kept units, compute nothing");
    cmd->add_flag("--plan", sh.plan, "print the units and which are kept, compute nothing");
    cmd->add_option("--trials-per-unit", sh.per_unit, "trials per unit (0: all of a point's)")
        ->capture_default_str();
  };
  add_shard_options(cov, csh);

  StrengthOptions so;
  std::string smeans = "0,1,2,3,5,10,20", bsmeans = "0,5", bmeans = "1,2,5,10,20";
  auto* str = app.add_subcommand("strength", "limits of three methods, signal only and with background");
  str->add_option("--signal-means", smeans, "true signal means, signal only")->capture_default_str();
  str->add_option("--bg-signal-means", bsmeans, "true signal means with background")->capture_default_str();
  str->add_option("--background-means", bmeans, "background means")->capture_default_str();
  str->add_option("--trials", so.trials, "experiments per scenario")->capture_default_str();
  str->add_option("--jobs", so.jobs, "worker processes")->capture_default_str();
  str->add_option("--seed", so.seed, "master seed")->capture_default_str();
  str->add_option("--out", so.out, "result table")->required();
  str->add_option("--dump", so.dump, "per-experiment limits of the --dump-scenario scenarios");
  str->add_option("--dump-scenario", so.dump_points, "shape:mu_b:mu_s (none, uniform, exponential)");
  add_shard_options(str, ssh);

  // Unlike the lists of means, this is bound directly to a vector, so the library splits and
  // converts the values itself.
  std::vector<double> cls{0.8, 0.9, 0.95};
  std::string crit_out;
  double mu_lo = 1.0, mu_hi = 2000.0;
  int points = 800;
  auto* crit = app.add_subcommand("critical", "critical-value curves from the tables");
  crit->add_option("--cl", cls, "confidence levels")->capture_default_str();
  crit->add_option("--out", crit_out, "result table")->required();
  crit->add_option("--mu-min", mu_lo)->capture_default_str();
  crit->add_option("--mu-max", mu_hi)->capture_default_str();
  crit->add_option("--points", points)->capture_default_str();

  // The macro returns from main on a bad command line and after printing help, so nothing below
  // runs in those cases.
  CLI11_PARSE(app, argc, argv);

  // Paths named on the command line are taken relative to where we started.
  co.out = co.out.empty() ? co.out : absolute_path(co.out);
  if (!co.dump.empty()) co.dump = absolute_path(co.dump);
  // The child process changes to its own folder before it starts this program, so a relative path
  // would no longer lead to it.
  if (!co.batch.empty()) co.batch = absolute_path(co.batch);
  if (!co.tool.empty()) co.tool = absolute_path(co.tool);
  so.out = so.out.empty() ? so.out : absolute_path(so.out);
  if (!so.dump.empty()) so.dump = absolute_path(so.dump);
  if (!crit_out.empty()) crit_out = absolute_path(crit_out);
  // run_batch makes symbolic links to files in this folder. A relative target would be resolved
  // from the folder of the link and point nowhere.
  tables = absolute_path(tables);
  if (!csh.pieces.empty()) csh.pieces = absolute_path(csh.pieces);
  if (!ssh.pieces.empty()) ssh.pieces = absolute_path(ssh.pieces);
  // Loaded once here, ahead of each subcommand, so that the workers find the tables already in
  // memory.
  if (!load_tables(tables)) return 2;

  if (*cov) {
    co.means = parse_list(means);
    co.dump_means = parse_list(dump_means);
    // A stride of 0 would make the trial loops of the workers endless.
    co.jobs = std::max(1, co.jobs);
    return run_coverage(co, csh, tables);
  }
  if (*str) {
    so.signal_means = parse_list(smeans);
    so.bg_signal_means = parse_list(bsmeans);
    so.bg_means = parse_list(bmeans);
    so.jobs = std::max(1, so.jobs);
    return run_strength(so, ssh);
  }
  // Reached only for critical. The number of points is raised to 2 because the grid divides by
  // points - 1.
  return run_critical(cls, crit_out, mu_lo, mu_hi, std::max(points, 2));
}
