// The critical-value subcommands: which columns to compute, the parallel simulation of each
// column in work items of about 0.2 s (a column's trials split into ranges; the thread that
// finishes a column's last range sorts it, takes the quantiles and keeps the column), the final
// assembly once every column is kept, and the MANIFEST line.
#include "tablegen/cmax/cmax_commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

#include "tablegen/cltables/cltables.h"
#include "common/work.h"
#include "tablegen/common/progress.h"
#include "tablegen/common/registry.h"
#include "common/sha256.h"
#include "tablegen/common/work.h"
#include "records/records.h"
#include "tables/tables.h"

namespace tablegen::cmax {

// Gives the base count for a family. run_family uses it when opts.trials is not positive, then
// passes it through column_trials, which may give a column of the main table a different number.
std::int64_t default_trials(Family family, bool quick) {
  switch (family) {
    case Family::Low:
      return quick ? 2000 : 2000000;
    case Family::Medium:
      return quick ? 2000 : 1000000;
    case Family::Main:
      return quick ? 300 : 200000;
  }
  // Reached only by a Family value outside the three cases above.
  return 0;
}

namespace {

// Trials per work item: about 0.2 s of work, from a per-trial cost model (seconds)
// 1e-6 (1 + 0.3 mu + 1.6e-4 mu^2), rough but only load balancing depends on it.
std::int64_t chunk_trials(double mu, std::int64_t trials) {
  // At mu = 100 the cost is 1e-6 (1 + 30 + 1.6) = 3.26e-5 s a trial, so 0.2 s holds 6134 trials;
  // at mu = 1.6 it holds about 135,000.
  const double cost = 1e-6 * (1.0 + 0.3 * mu + 1.6e-4 * mu * mu);
  const auto c = static_cast<std::int64_t>(0.2 / cost);
  // The upper bound is itself at least 64, because std::clamp needs its bounds in order even when
  // fewer than 64 trials are asked for.
  return std::clamp<std::int64_t>(c, 64, std::max<std::int64_t>(64, trials));
}

std::string recipe_of(const Grid& g, const GenOptions& opts, std::int64_t trials) {
  std::ostringstream r;
  r << "cmax critical values v1\nfile=" << g.file << "\nseed=" << opts.seed
    << "\ntrials=" << trials << "\nrows=" << g.nrows << " levels=(" << g.level_num0 << "+i)/"
    << g.level_den << "\nplanes=" << g.nplanes << "\nmeans=";
  // Nine columns as before; means from 10,000 up need ten.
  for (double m : g.means) r << records::format_F(m, m < 9999.99995 ? 9 : 10, 4) << ",";
  if (g.family == Family::Main) {
    r << "\ntrials per column=";
    for (double m : g.means) r << column_trials(g.family, m, trials) << ",";
  }
  r << "\nstratified Poisson counts; positions = next N uniforms of the trial stream\n";
  // Recipes through the specified rule keep their ids (no line); the deficit levels add one.
  if (opts.deficit_levels) r << "levels near the whole range from their deficit\n";
  const std::string tables = absolute_path(opts.tables_dir);
  for (const char* name : {"CLtableNew.txt", "ymintable.txt"})
    r << name << "=" << sha256_file(tables + "/" + name) << "\n";
  // CLtable.txt without its first two records: the muval/cmaxval summary, which no lookup reads,
  // is filled from these very tables afterwards.
  std::string cl;
  read_file(tables + "/CLtable.txt", cl);
  const std::size_t e1 = cl.find('\n');
  const std::size_t e2 = e1 == std::string::npos ? e1 : cl.find('\n', e1 + 1);
  r << "CLtable.txt(levels)=" << common::sha256_hex(e2 == std::string::npos ? std::string() : cl.substr(e2 + 1))
    << "\n";
  return r.str();
}

// Strips leading spaces only, the padding that a fixed-width format_F puts before a number. A
// string of nothing but spaces becomes empty.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Takes a 0-based column and names it from 1, so c = 0 gives col-0001 and c = 122 gives col-0123.
// Saving, checking and loading all go through this name, so they have to agree on the numbering.
std::string column_name(std::int64_t c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "col-%04lld", static_cast<long long>(c + 1));
  return buf;
}

// State of one column while its trials are being simulated.
struct ColumnJob {
  int col = 0;
  double mu = 0;
  std::int64_t trials = 0;
  std::int64_t nitems = 0;
  std::once_flag once;
  std::unique_ptr<common::PoissonInverse> pinv;
  // Items write here without a lock, since each one fills only its own range of t in every plane.
  std::vector<Entry> buf;  // [plane * trials + t]
  // Work items not yet finished. It must hold the full count before any worker starts, or a column
  // could be finished too early.
  std::atomic<std::int64_t> pending{0};
  // Protects failed and seconds, which several items of the same column add to.
  std::mutex mu_lock;
  std::int64_t failed = 0;
  double seconds = 0;
};

// A range of trials of a group of columns (consecutive columns of the same trial count, which
// share each trial's event list and interval table wherever they draw the same count).
struct Item {
  int group;
  // Half-open range: t0 is included, t1 is not.
  std::int64_t t0, t1;
};

// Columns per group: as many as keep the group's entries within about 512 MB (up to 8; the
// main table's columns, of three trial counts and far apart in mean, are never grouped).
int group_size(Family family, std::int64_t trials, int nplanes) {
  // Main columns stay alone whatever their size, so they take the simulate_trials path.
  if (family == Family::Main) return 1;
  const double bytes = static_cast<double>(trials) * nplanes * static_cast<double>(sizeof(Entry));
  // The quotient is cut to a whole number. If an Entry took 16 bytes, 1,000,000 trials in 7 planes
  // would be 112 MB a column, and 512 / 112 = 4.57 would give groups of 4.
  return static_cast<int>(std::clamp(512e6 / bytes, 1.0, 8.0));
}

// Turns a column's raw entries into its quantiles and standard errors. It reads job without
// locking, so it may run only after the last item has added its counts and brought pending to
// zero.
ColumnResult finish_column(const Grid& g, ColumnJob& job, std::int64_t trials) {
  ColumnResult c;
  c.mu = job.mu;
  c.trials = trials;
  c.nplanes = g.nplanes;
  c.nrows = g.nrows;
  c.q.resize(static_cast<std::size_t>(g.nplanes * g.nrows));
  c.failed = job.failed;
  c.seconds = job.seconds;
  // Row of level 0.9, from level = (level_num0 + row) / level_den. With a denominator of 200 and a
  // first numerator of 140, for instance, it is 180 - 140 = 40.
  const int r90 = static_cast<int>(9 * g.level_den / 10 - g.level_num0);
  // One scratch vector serves all planes in turn. Working on a copy leaves the plane itself in
  // trial order for stratified_level_se below.
  std::vector<Entry> sorted(static_cast<std::size_t>(trials));
  for (int p = 0; p < g.nplanes; ++p) {
    const std::span<const Entry> plane(job.buf.data() + p * trials, static_cast<std::size_t>(trials));
    std::copy(plane.begin(), plane.end(), sorted.begin());
    quantiles_of(sorted, g.level_num0, g.nrows, g.level_den,
                 c.q.data() + static_cast<std::size_t>(p * g.nrows));
    // Needs the 0.9 quantile that quantiles_of has just stored for this plane, so the two calls
    // cannot change places.
    c.se90[p] = stratified_level_se(plane, c.at(p, r90).q);
  }
  return c;
}

void report_assembly(const Grid& g, const std::vector<ColumnResult>& cols, const Assembled& v,
                     std::int64_t trials, double wall, double cpu) {
  const int r90 = static_cast<int>(9 * g.level_den / 10 - g.level_num0);
  std::int64_t failed = 0;
  for (const auto& c : cols) failed += c.failed;
  std::printf("%s: %d columns x %lld trials, %.0f thread-s, %.0f s wall\n", g.file.c_str(),
              v.ncols, static_cast<long long>(trials), cpu, wall);
  std::printf("  atom cells %lld, raised to cover atoms %lld (max %lld e-5 at mu %g plane %d cl %.4f),"
              " monotone fixes %lld, trials with lookup status 2: %lld\n",
              static_cast<long long>(v.atom_cells), static_cast<long long>(v.raised_cells),
              static_cast<long long>(v.max_raise), g.means[static_cast<std::size_t>(v.max_raise_at[0])],
              v.max_raise_at[1] + 1, g.level(v.max_raise_at[2]),
              static_cast<long long>(v.monotone_fixes), static_cast<long long>(failed));
  // Standard error of an estimated probability of 0.9 from independent trials: for 200,000 trials
  // it is sqrt(0.09 / 200000) = 6.71e-4.
  const double binom = std::sqrt(0.9 * 0.1 / static_cast<double>(trials));
  std::printf("  level SE at cl = 0.9 (binomial bound %.2e; collapsed strata, plane 1):", binom);
  const int n = static_cast<int>(cols.size());
  // Five columns spread over the table; for n = 100 they are 0, 25, 50, 75 and 99.
  for (int k : {0, n / 4, n / 2, 3 * n / 4, n - 1})
    std::printf(" mu=%g:%.2e", cols[static_cast<std::size_t>(k)].mu,
                cols[static_cast<std::size_t>(k)].se90[0]);
  std::printf("\n  CMaxbar(0.9) plane 1:");
  for (int k : {0, n / 4, n / 2, 3 * n / 4, n - 1})
    std::printf(" mu=%g:%.5f", cols[static_cast<std::size_t>(k)].mu, v.value(k, 0, r90));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int run_family(const GenOptions& in_opts, Family family) {
  GenOptions opts = in_opts;
  opts.out_dir = absolute_path(opts.out_dir);
  opts.work_dir = absolute_path(work_dir_of(in_opts));
  opts.tables_dir = absolute_path(opts.tables_dir);
  const Grid g = grid_for(family);
  // The file's name in out_dir and in its MANIFEST: the critical values through the deficit
  // levels go to the subfolder "deficit", beside the ones through the specified rule.
  const std::string file = opts.deficit_levels ? "deficit/" + g.file : g.file;
  const std::string file_dir = opts.deficit_levels ? opts.out_dir + "/deficit" : opts.out_dir;
  const std::int64_t trials = opts.trials > 0 ? opts.trials : default_trials(family, opts.quick);
  const auto ncols = static_cast<std::int64_t>(g.means.size());
  const ColumnRange range = column_range(opts, ncols);
  if (!range.ok) {
    std::fprintf(stderr, "tablegen %s: columns outside 1..%lld\n", file.c_str(),
                 static_cast<long long>(ncols));
    return 2;
  }
  if (opts.plan_only) {
    // The recipe holds the digests of the interval tables: without them no column is kept yet.
    for (const char* name : {"CLtableNew.txt", "CLtable.txt", "ymintable.txt"})
      if (!file_exists(opts.tables_dir + "/" + name)) {
        std::printf("plan file=%s units=%lld done=0 missing=1-%lld work=- (needs %s/%s)\n",
                    file.c_str(), static_cast<long long>(ncols), static_cast<long long>(ncols),
                    opts.tables_dir.c_str(), name);
        return 0;
      }
  } else if (!load_interval_lookups(opts.tables_dir, opts.deficit_levels)) {
    return 2;
  }
  const double t_start = wall_seconds();
  const PieceStore store(opts, file, recipe_of(g, opts, trials));

  // A column is done only when its kept piece is this column's, of this recipe, and fits the grid.
  std::int64_t redone = 0;
  auto done = [&](std::int64_t c) {
    std::string payload;
    ColumnResult kept;
    const auto state = store.check(column_name(c), payload);
    if (state == PieceStore::State::Ok && unpack_column(payload, kept) &&
        column_fits(g, static_cast<int>(c), trials, kept))
      return true;
    if (state != PieceStore::State::Missing) ++redone;
    return false;
  };
  if (opts.plan_only)
    return report_plan(file, ncols, store, [&](std::int64_t u) { return done(u - 1); });

  if (!opts.merge_only) {
    std::vector<std::unique_ptr<ColumnJob>> jobs;
    std::vector<std::vector<int>> groups;
    std::vector<Item> items;
    const int per_group = group_size(family, trials, g.nplanes);
    for (std::int64_t c = range.first - 1; c < range.last; ++c) {
      if (done(c)) continue;
      auto job = std::make_unique<ColumnJob>();
      job->col = static_cast<int>(c);
      job->mu = g.means[static_cast<std::size_t>(c)];
      job->trials = column_trials(family, job->mu, trials);
      if (groups.empty() || static_cast<int>(groups.back().size()) >= per_group ||
          jobs[static_cast<std::size_t>(groups.back().front())]->trials != job->trials)
        groups.emplace_back();
      groups.back().push_back(static_cast<int>(jobs.size()));
      jobs.push_back(std::move(job));
    }
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      const ColumnJob& first = *jobs[static_cast<std::size_t>(groups[gi].front())];
      const auto k = static_cast<std::int64_t>(groups[gi].size());
      const std::int64_t chunk = std::max<std::int64_t>(64, chunk_trials(first.mu, first.trials) / k);
      std::int64_t nitems = 0;
      for (std::int64_t t0 = 0; t0 < first.trials; t0 += chunk, ++nitems)
        items.push_back({static_cast<int>(gi), t0, std::min(first.trials, t0 + chunk)});
      for (int j : groups[gi]) {
        jobs[static_cast<std::size_t>(j)]->nitems = nitems;
        jobs[static_cast<std::size_t>(j)]->pending = nitems;
      }
    }
    if (redone > 0)
      std::fprintf(stderr, "tablegen %s: %lld kept columns in %s are not this run's (damaged, "
                   "copied from another column or recipe, or made from modified sources): "
                   "computed again\n", file.c_str(), static_cast<long long>(redone),
                   store.dir().c_str());
    if (!items.empty()) {
      std::fprintf(stderr, "tablegen %s: %zu columns to compute, %lld trials each\n",
                   file.c_str(), jobs.size(), static_cast<long long>(trials));
      Progress progress(file + " work items", static_cast<std::int64_t>(items.size()),
                        opts.force_progress);
      std::atomic<bool> save_failed{false};
      const std::span<const double> fmins(kFmins, static_cast<std::size_t>(g.nplanes));
      common::parallel_for(static_cast<std::int64_t>(items.size()), thread_count(opts), [&](std::int64_t k) {
        const Item& it = items[static_cast<std::size_t>(k)];
        const std::vector<int>& group = groups[static_cast<std::size_t>(it.group)];
        std::vector<ColumnJob*> members;
        for (int j : group) {
          ColumnJob& job = *jobs[static_cast<std::size_t>(j)];
          std::call_once(job.once, [&] {
            job.pinv = std::make_unique<common::PoissonInverse>(job.mu);
            job.buf.resize(static_cast<std::size_t>(job.trials * g.nplanes));
          });
          members.push_back(&job);
        }
        thread_local Workspace ws;
        std::vector<TrialCounts> counts(members.size());
        const double t0 = wall_seconds();
        if (members.size() == 1) {
          ColumnJob& job = *members.front();
          simulate_trials(opts.seed, g.id, job.trials, it.t0, it.t1, *job.pinv, fmins,
                          job.buf.data() + it.t0, job.trials, ws, counts.front());
        } else {
          std::vector<const common::PoissonInverse*> pinvs;
          std::vector<Entry*> outs;
          for (ColumnJob* job : members) {
            pinvs.push_back(job->pinv.get());
            outs.push_back(job->buf.data() + it.t0);
          }
          simulate_trials_shared(opts.seed, g.id, members.front()->trials, it.t0, it.t1, pinvs,
                                 fmins, outs, members.front()->trials, ws, counts);
        }
        // The item's time is shared out evenly among its columns.
        const double spent = (wall_seconds() - t0) / static_cast<double>(members.size());
        for (std::size_t m = 0; m < members.size(); ++m) {
          ColumnJob& job = *members[m];
          {
            std::lock_guard lock(job.mu_lock);
            job.failed += counts[m].failed;
            job.seconds += spent;
          }
          if (job.pending.fetch_sub(1) == 1) {
            const ColumnResult res = finish_column(g, job, job.trials);
            if (!store.save(column_name(job.col), pack_column(res))) save_failed = true;
            std::vector<Entry>().swap(job.buf);
          }
        }
        progress.add();
      });
      progress.finish();
      // Each computing run leaves its wall time, so the manifest can give the total.
      std::string runs;
      read_file(store.path("runs.log"), runs);
      char line[160];
      std::snprintf(line, sizeof line, "wall_s=%.0f threads=%d columns=%zu\n",
                    wall_seconds() - t_start, thread_count(opts), jobs.size());
      write_file_atomic(store.path("runs.log"), runs + line);
      if (save_failed) {
        std::fprintf(stderr, "tablegen %s: cannot keep column pieces under %s\n", file.c_str(),
                     store.dir().c_str());
        return 1;
      }
    }
  }

  // Assemble once every column is kept.
  std::vector<ColumnResult> cols(static_cast<std::size_t>(ncols));
  std::int64_t missing = 0;
  double cpu = 0;
  for (std::int64_t c = 0; c < ncols; ++c) {
    std::string payload;
    if (!store.load(column_name(c), payload) ||
        !unpack_column(payload, cols[static_cast<std::size_t>(c)]) ||
        !column_fits(g, static_cast<int>(c), trials, cols[static_cast<std::size_t>(c)])) {
      ++missing;
      continue;
    }
    cpu += cols[static_cast<std::size_t>(c)].seconds;
  }
  if (missing > 0) {
    // A run over part of the columns has done its share; a merge, or a run over all of them,
    // that ends without the file has failed.
    const bool share = !opts.merge_only && !range.full;
    std::fprintf(stderr, "tablegen %s: %lld of %lld columns kept in %s; %s\n", file.c_str(),
                 static_cast<long long>(ncols - missing), static_cast<long long>(ncols),
                 store.dir().c_str(),
                 share ? "the file is written once all are"
                       : "nothing written: compute the rest before merging");
    return share ? 0 : 1;
  }
  const Assembled v = assemble(g, cols, [](std::int64_t a, double mu) { return atom_value(a, mu); });
  Fit fit;
  if (family == Family::Main) fit = fit_asymptotic(g, v, kFitFrom);
  const std::string text = file_text(g, v, family == Family::Main ? &fit : nullptr);
  if (!make_dirs(file_dir) || !write_file_atomic(opts.out_dir + "/" + file, text)) {
    std::fprintf(stderr, "tablegen %s: cannot write %s\n", file.c_str(), file_dir.c_str());
    return 1;
  }
  const double wall = wall_seconds() - t_start;
  report_assembly(g, cols, v, trials, wall, cpu);
  // The commit checked when this run started (the sources may change while it runs).
  std::vector<std::pair<std::string, std::string>> fields = {
      {"commit", run_commit(opts)},
      {"seed", std::to_string(opts.seed)},
      {"trials", std::to_string(trials)},
      {"columns", std::to_string(ncols)},
      {"means", trim(records::format_F(g.means.front(), 10, 4)) + ".." + trim(records::format_F(g.means.back(), 10, 4))},
      {"sampling", "stratified-counts,common-random-numbers"},
      {"rounding", "up-1e-5,atoms-covered-between-columns"},
      {"thread_seconds", std::to_string(static_cast<long long>(std::lround(cpu)))},
      {"wall_s_assembly", std::to_string(static_cast<long long>(std::lround(wall)))}};
  if (opts.deficit_levels) fields.push_back({"levels", "deficit"});
  if (family == Family::Main) {
    // Trials per column where they change, "up to mean:trials".
    std::string tiers;
    std::int64_t last = column_trials(family, g.means[0], trials);
    for (std::size_t c = 1; c <= g.means.size(); ++c) {
      const bool end = c == g.means.size();
      const std::int64_t t = end ? -1 : column_trials(family, g.means[c], trials);
      if (t == last) continue;
      if (!tiers.empty()) tiers += ',';
      tiers += "mu<=";
      tiers += trim(records::format_F(g.means[c - 1], 10, 3));
      tiers += ':';
      tiers += std::to_string(last);
      last = t;
    }
    fields.push_back({"trials_by_mean", tiers});
    double worst = 0;
    for (double r : fit.max_abs_residual) worst = std::max(worst, r);
    fields.push_back({"fit", "a+b/sqrt(mu),mu>=" + std::to_string(static_cast<int>(kFitFrom)) +
                                 "," + std::to_string(fit.fitted_columns) + "columns"});
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2e", worst);
    fields.push_back({"fit_max_residual", buf});
    std::printf("  asymptotic fit over %d columns (mu >= %g): residuals per row (max, rms):\n",
                fit.fitted_columns, kFitFrom);
    for (int r = 0; r < g.nrows; ++r)
      std::printf("    cl=%.3f max %.2e rms %.2e\n", g.level(r),
                  fit.max_abs_residual[static_cast<std::size_t>(r)],
                  fit.rms_residual[static_cast<std::size_t>(r)]);
  }
  // Wall time of the computing runs (their sum when the columns were split) and their threads.
  std::string runs;
  if (read_file(store.path("runs.log"), runs)) {
    double total = 0;
    std::string threads;
    std::istringstream in(runs);
    std::string l;
    while (std::getline(in, l)) {
      double w = 0;
      int th = 0;
      if (std::sscanf(l.c_str(), "wall_s=%lf threads=%d", &w, &th) == 2) {
        total += w;
        const std::string t = std::to_string(th);
        if (threads.find(t) == std::string::npos) threads += (threads.empty() ? "" : ",") + t;
      }
    }
    fields.push_back({"wall_s", std::to_string(static_cast<long long>(std::lround(total)))});
    fields.push_back({"threads", threads});
  }
  update_manifest(opts.out_dir, file, fields);
  return 0;
}

namespace {

// 70 summary means: log-spaced targets from 1.6 to 999, each moved to the nearest column mean of
// the file that serves it (low table up to 12, medium table up to 54.5, main table above).
struct SummaryPoint {
  double mu;
  Family family;
  int col;
};

// Picks the file by the target mean, then the nearest column in it. Using the column's own mean
// lets the caller read a stored value without interpolating.
std::vector<SummaryPoint> summary_points(const ReadBack& low, const ReadBack& med,
                                         const ReadBack& main) {
  std::vector<SummaryPoint> pts;
  for (int k = 0; k < 70; ++k) {
    // Equal steps in the logarithm: k = 0 gives 1.6 and k = 69 gives 999. Targets up to k = 21
    // stay below 12, and k = 22 is about 12.46.
    const double target = 1.6 * std::pow(999.0 / 1.6, k / 69.0);
    const ReadBack& rb = target <= 12.0 ? low : target <= kMeanMax ? med : main;
    const Family fam = target <= 12.0 ? Family::Low : target <= kMeanMax ? Family::Medium : Family::Main;
    int best = 0;
    for (int c = 0; c < rb.ncols; ++c) {
      const double m = rb.means[static_cast<std::size_t>(c)];
      if (fam == Family::Medium && (m <= 12.0 || m > kMeanMax)) continue;
      if (m > 999.0) continue;
      // The strict comparison keeps the earlier column when two are equally near.
      if (std::fabs(m - target) < std::fabs(rb.means[static_cast<std::size_t>(best)] - target)) best = c;
    }
    pts.push_back({rb.means[static_cast<std::size_t>(best)], fam, best});
  }
  return pts;
}

}  // namespace

// Needs the three critical-value files and CLtable.txt to be in out_dir already, and returns 2 if
// one of the three is missing or the rewrite fails.
int run_cltable_summary(const GenOptions& in_opts) {
  const std::string out = absolute_path(in_opts.out_dir);
  ReadBack rb[3];
  const Family fams[3] = {Family::Low, Family::Medium, Family::Main};
  for (int k = 0; k < 3; ++k) {
    std::string text;
    const std::string name = grid_for(fams[k]).file;
    if (!read_file(out + "/" + name, text)) {
      std::fprintf(stderr, "tablegen cltable summary: %s/%s is missing\n", out.c_str(), name.c_str());
      return 2;
    }
    rb[k] = read_back(fams[k], text);
  }
  const auto pts = summary_points(rb[0], rb[1], rb[2]);
  // Starts at zero, so any entry beyond the points found stays zero.
  std::array<double, cltables::kSummary> muval{}, cmaxval{};
  for (std::size_t k = 0; k < pts.size() && k < muval.size(); ++k) {
    const auto& p = pts[k];
    // The family's numeric value is the index here, so the enum has to keep the order of fams
    // above.
    const ReadBack& r = rb[static_cast<int>(p.family)];
    // Row of level 0.9 in each layout: 40 in the 80-level file, 20 in the 40-level ones.
    const int r90 = p.family == Family::Low ? 40 : 20;
    const double c = r.value(p.col, 0, r90);
    // F8.4, rounded up like every critical value.
    muval[k] = p.mu;
    // 3.12341 becomes ceil(31234.1) / 1e4 = 3.1235. Subtracting 1e-9 stops a value already on four
    // decimals from going up a unit through rounding error, and max ensures the result is never
    // below c.
    cmaxval[k] = std::max(std::ceil(c * 1e4 - 1e-9) / 1e4, c);
  }
  // The interval table's writer rewrites the two records and renews its manifest line.
  if (!cltables::rewrite_cltable_summary(out + "/CLtable.txt", muval, cmaxval)) {
    std::fprintf(stderr, "tablegen cltable summary: cannot rewrite %s/CLtable.txt\n", out.c_str());
    return 2;
  }
  std::printf("CLtable.txt: muval/cmaxval filled at %zu means (%.4f .. %.4f)\n", pts.size(),
              pts.front().mu, pts.back().mu);
  return 0;
}

namespace {
int run_low(const GenOptions& o) { return run_family(o, Family::Low); }
int run_medium(const GenOptions& o) { return run_family(o, Family::Medium); }
int run_main(const GenOptions& o) { return run_family(o, Family::Main); }
int run_deficit(const GenOptions& in, Family family) {
  GenOptions o = in;
  o.deficit_levels = true;
  return run_family(o, family);
}
int run_low_deficit(const GenOptions& o) { return run_deficit(o, Family::Low); }
int run_medium_deficit(const GenOptions& o) { return run_deficit(o, Family::Medium); }
}  // namespace

TABLEGEN_SUBCOMMAND("cmaxflownew", "CMaxflowNew.txt",
                    "critical values of CMax for means 1.6 .. 12.09 (80 levels, fmin 0)", 50,
                    run_low);
TABLEGEN_SUBCOMMAND("cmaxflow", "CMaxfLow.txt",
                    "critical values of CMax for means 1.6 .. 55.3 (40 levels, 7 fmin planes)", 51,
                    run_medium);
TABLEGEN_SUBCOMMAND("cmaxf", "CMaxf.txt",
                    "critical values of CMax above mean 54.5 and their asymptotic form", 52,
                    run_main);
// The general interface's lookups take the levels near the whole range from their deficit
// (tables::TableOptions::deficit_levels); its critical values below 54.5 are computed through
// those very lookups. Above 54.5 the levels are not read, so CMaxf.txt serves both.
TABLEGEN_SUBCOMMAND("cmaxflownew-deficit", "deficit/CMaxflowNew.txt",
                    "critical values of CMaxflowNew.txt through the levels near the whole range "
                    "from their deficit (the general interface's lookups)", 54, run_low_deficit);
TABLEGEN_SUBCOMMAND("cmaxflow-deficit", "deficit/CMaxfLow.txt",
                    "critical values of CMaxfLow.txt through the levels near the whole range "
                    "from their deficit (the general interface's lookups)", 55, run_medium_deficit);
TABLEGEN_SUBCOMMAND("cltablesummary", "CLtable.txt",
                    "fills the muval/cmaxval summary of CLtable.txt from the critical values", 53,
                    run_cltable_summary);

}  // namespace tablegen::cmax
