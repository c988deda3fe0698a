// The "cltablenew" and "cltable" subcommands: kept per-n pieces, assembly, file and manifest.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "tablegen/cltables/cltables.h"
#include "common/work.h"
#include "tablegen/common/progress.h"
#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"

namespace tablegen::cltables {
namespace {

// Turns per-n histogram pieces into one finished table file. run() simulates the event counts
// whose pieces are missing or unusable, saving each piece as soon as its last block is added, then
// reloads all pieces from the store and builds the Cdfs, the table and its text from them. Both
// the check for finished pieces and the final load go through unpack_piece, which must read fields
// in the order and with the integer widths pack_piece wrote. The table is written only after its
// text has been read back, and the manifest line only after the table.
std::string piece_name(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%04d", n);
  return buf;
}

// Piece payload: n, mcount, trials, thread-seconds, then per m the nonzero bin range and counts.
std::string pack_piece(const Histograms& h, double seconds) {
  Packer p;
  p.put(std::int64_t{h.n});
  p.put(std::int64_t{h.mcount});
  p.put(h.trials);
  p.put(seconds);
  for (int m = 0; m < h.mcount; ++m) {
    const std::uint32_t* c = h.counts.data() + static_cast<std::size_t>(m) * kBins;
    // Trims empty bins at both ends, so a histogram filled only in bins 100..299 is stored as lo =
    // 100, hi = 300 and 200 counts. An all-zero one ends with lo = hi = kBins and no counts.
    std::int32_t lo = 0, hi = kBins;
    while (lo < kBins && c[lo] == 0) ++lo;
    while (hi > lo && c[hi - 1] == 0) --hi;
    p.put(lo);
    p.put(hi);
    p.put_array(c + lo, static_cast<std::size_t>(hi - lo));
  }
  return p.bytes();
}

// Rebuilds h from a payload and returns true only if it matches the expected n, mcount and trials.
// On false, h and seconds may be partly filled and must not be used.
bool unpack_piece(const std::string& bytes, int n, int mcount, std::int64_t trials, Histograms& h,
                  double& seconds) {
  Unpacker u(bytes);
  std::int64_t pn = 0, pm = 0;
  h = Histograms{};
  if (!u.get(pn) || !u.get(pm) || !u.get(h.trials) || !u.get(seconds)) return false;
  if (pn != n || pm != mcount || h.trials != trials) return false;
  h.n = n;
  h.mcount = mcount;
  h.counts.assign(static_cast<std::size_t>(mcount) * kBins, 0);
  for (int m = 0; m < mcount; ++m) {
    std::int32_t lo = 0, hi = 0;
    // lo and hi come from the stored bytes and are used as offsets into counts, so they are
    // checked before the pointer is formed.
    if (!u.get(lo) || !u.get(hi) || lo < 0 || hi > kBins || lo > hi) return false;
    std::uint32_t* c = h.counts.data() + static_cast<std::size_t>(m) * kBins;
    if (!u.get_array(c + lo, static_cast<std::size_t>(hi - lo))) return false;
    // Each trial falls in exactly one bin for every m, so each histogram must add up to the number
    // of trials. The sum is 64-bit so that damaged counts cannot wrap round to the right total.
    std::uint64_t sum = 0;
    for (int b = lo; b < hi; ++b) sum += c[b];
    if (sum != static_cast<std::uint64_t>(trials)) return false;
  }
  // Leftover bytes mean a different layout, so they also reject the piece.
  return u.at_end();
}

std::string join_levels(const Layout& lay) {
  std::string s;
  for (double c : lay.levels) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%g", s.empty() ? "" : ",", c);
    s += buf;
  }
  return s;
}

}  // namespace

// Status 2 means the request itself is unusable, 1 a failed write, read-back or incomplete table,
// and 0 success, including a partial range that has done its share.
int run(const Layout& lay, const GenOptions& opts) {
  const double start = wall_seconds();
  const std::int64_t trials =
      opts.trials > 0 ? opts.trials : (opts.quick ? lay.quick_trials : lay.default_trials);
  // A single bin can receive every trial, so this bound also keeps the 32-bit bin counts from
  // overflowing.
  if (trials > 0x7fffffff) {
    std::fprintf(stderr, "%s: at most 2147483647 trials per event count\n", lay.file);
    return 2;
  }
  const int nmax = nmax_for(lay);
  const ColumnRange range = column_range(opts, nmax);
  if (!range.ok) {
    std::fprintf(stderr, "%s: the columns of this table's work are the event counts 1..%d\n",
                 lay.file, nmax);
    return 2;
  }
  // Holds the settings that determine the counts. The thread number is left out because each trial
  // has its own random stream and adding blocks gives the same sums in any order.
  char recipe[512];
  std::snprintf(recipe, sizeof recipe,
                "file=%s method=conditional-histograms-v1 seed=%llu trials_per_n=%lld bins=%d "
                "mmax=%d nmax=%d block=%lld",
                lay.file, static_cast<unsigned long long>(opts.seed),
                static_cast<long long>(trials), kBins, lay.mmax, nmax,
                static_cast<long long>(kBlock));
  const PieceStore store(opts, lay.file, recipe);
  auto mcount_of = [&](int n) { return std::min(lay.mmax + 1, n); };
  const int threads = thread_count(opts);

  // A kept piece counts as done only when it is this file's, recipe's and event count's piece
  // and its content fits (copied or edited work folders are computed again).
  int redone = 0;
  // Also counts in redone the pieces that exist but cannot be used, so calling it twice for one n
  // would count that piece twice.
  auto done = [&](int n) {
    std::string bytes;
    Histograms h;
    double seconds = 0;
    const auto state = store.check(piece_name(n), bytes);
    if (state == PieceStore::State::Ok && unpack_piece(bytes, n, mcount_of(n), trials, h, seconds))
      return true;
    if (state != PieceStore::State::Missing) ++redone;
    return false;
  };
  if (opts.plan_only)
    return report_plan(lay.file, nmax, store, [&](std::int64_t n) { return done(static_cast<int>(n)); });

  if (!opts.merge_only) {
    // Tasks: blocks of trials of every missing n in the range, largest n first (the costliest)
    // and each n's blocks together, so that few pieces are in flight when a run is stopped.
    std::vector<int> todo;
    for (int n = static_cast<int>(range.last); n >= range.first; --n)
      if (!done(n)) todo.push_back(n);
    if (redone > 0)
      std::fprintf(stderr, "%s: %d kept pieces in %s are not this run's (damaged, copied from "
                   "another piece or recipe, or made from modified sources): computed again\n",
                   lay.file, redone, store.dir().c_str());
    // Rounds up: 100000 trials give 2 blocks, the second covering trials 65536..99999.
    const std::int64_t nblocks = (trials + kBlock - 1) / kBlock;
    // Running sum for one event count, shared by the tasks of its blocks; mu guards the other
    // fields once the loop starts.
    struct Pending {
      std::mutex mu;
      Histograms h;
      std::int64_t left = 0;
      double seconds = 0;
    };
    std::vector<std::unique_ptr<Pending>> pending(nmax + 1);
    for (int n : todo) {
      auto& p = pending[n] = std::make_unique<Pending>();
      p->h.n = n;
      p->h.mcount = mcount_of(n);
      p->left = nblocks;
    }
    // Progress counts work in units of n * (m count) per block, roughly the cost.
    std::int64_t total_cost = 0;
    for (int n : todo) total_cost += nblocks * n * mcount_of(n);
    Progress progress(lay.file, total_cost, opts.force_progress);
    bool save_failed = false;
    std::mutex fail_mu;
    common::parallel_for(static_cast<std::int64_t>(todo.size()) * nblocks, threads, [&](std::int64_t k) {
      const int n = todo[k / nblocks];
      const std::int64_t b = k % nblocks;
      const double t0 = wall_seconds();
      // Simulating into a private histogram keeps the lock below down to the addition and, for the
      // last block, the save.
      Histograms local;
      local.n = n;
      local.mcount = mcount_of(n);
      local.counts.assign(static_cast<std::size_t>(local.mcount) * kBins, 0);
      simulate_block(lay, opts.seed, b * kBlock, std::min(trials, (b + 1) * kBlock), local);
      Pending& p = *pending[n];
      std::lock_guard lock(p.mu);
      // Allocated when the first block arrives, since 51 histograms of 16384 counts take about 3.3
      // MB per event count.
      if (p.h.counts.empty()) p.h.counts.assign(local.counts.size(), 0);
      for (std::size_t q = 0; q < local.counts.size(); ++q) p.h.counts[q] += local.counts[q];
      p.h.trials += local.trials;
      p.seconds += wall_seconds() - t0;
      // Blocks finish in any order; whichever brings left to 0 holds the complete sum and saves
      // it, exactly once. A failed save is only recorded, so the remaining pieces still get their
      // chance.
      if (--p.left == 0) {
        if (!store.save(piece_name(n), pack_piece(p.h, p.seconds))) {
          std::lock_guard fl(fail_mu);
          save_failed = true;
        }
        // Frees the counts now rather than when pending is destroyed.
        p.h.counts = {};
      }
      progress.add(n * local.mcount);
    });
    progress.finish();
    if (save_failed) {
      std::fprintf(stderr, "%s: cannot write pieces under %s\n", lay.file, store.dir().c_str());
      return 1;
    }
  }

  // Assemble once every piece exists.
  std::vector<std::vector<Cdf>> cdfs(nmax + 1);
  int missing = 0;
  double cpu = 0;
  for (int n = 1; n <= nmax; ++n) {
    std::string bytes;
    Histograms h;
    double seconds = 0;
    if (!store.load(piece_name(n), bytes) ||
        !unpack_piece(bytes, n, mcount_of(n), trials, h, seconds)) {
      ++missing;
      continue;
    }
    // Adds the times stored in the pieces, so it includes simulation done by earlier runs, while
    // wall covers this run alone.
    cpu += seconds;
    for (int m = 0; m < h.mcount; ++m) cdfs[n].push_back(make_cdf(h, m));
  }
  if (missing > 0) {
    // A run over part of the event counts has done its share; a merge, or a run over all of
    // them, that ends without the file has failed.
    const bool share = !opts.merge_only && !range.full;
    std::fprintf(stderr, "%s: %d of %d event counts still to compute (pieces in %s); %s\n",
                 lay.file, missing, nmax, store.dir().c_str(),
                 share ? "the file is written once all exist" : "nothing written");
    return share ? 0 : 1;
  }
  int nudges = 0;
  const Table table = assemble(lay, cdfs, &nudges);
  const std::string text = format_table(lay, table);

  // Read the text back as the loader does: every value must come back exactly.
  Table back;
  std::string why;
  // Exact comparison works because assemble returns values already rounded as the loader reads
  // them.
  if (!parse_table(lay, text, back, &why) || back.levels != table.levels ||
      back.means != table.means || back.nxcl != table.nxcl || back.xcl != table.xcl) {
    std::fprintf(stderr, "%s: the written text does not read back (%s)\n", lay.file, why.c_str());
    return 1;
  }
  // The m = 0 raw values against the closed form: a check of the whole machinery.
  double worst = 0;
  for (int i = 1; i <= table.nmean; ++i)
    for (int j = 1; j <= table.count(0, i); ++j) {
      // Only reported, in the manifest and the closing message; a large deviation does not stop
      // the write. Points where the closed form is not finite are skipped.
      const double c = c0_closed_form(table.x(0, j, i), table.means[i - 1]);
      if (std::isfinite(c)) worst = std::max(worst, std::fabs(c - table.levels[j - 1]));
    }

  const std::string out = opts.out_dir + "/" + lay.file;
  if (!write_file_atomic(out, text)) {
    std::fprintf(stderr, "%s: cannot write %s\n", lay.file, out.c_str());
    return 1;
  }
  const double wall = wall_seconds() - start;
  char buf[64];
  // Returns a copy because the next call overwrites buf.
  auto num = [&](double v, const char* f) {
    std::snprintf(buf, sizeof buf, f, v);
    return std::string(buf);
  };
  // Must follow the write, as the manifest line records the SHA-256 of the file on disk.
  update_manifest(opts.out_dir, lay.file,
                  {{"commit", generator_commit({"tablegen/common", "tablegen/main.cpp",
                                                "tablegen/CMakeLists.txt", "tablegen/cltables",
                                                "records"})},
                   {"seed", std::to_string(opts.seed)},
                   {"trials_per_n", std::to_string(trials)},
                   {"method", "poisson-mix-of-conditional-histograms"},
                   {"n", "1.." + std::to_string(nmax)},
                   {"bins", std::to_string(kBins)},
                   {"levels", join_levels(lay)},
                   {"nudged", std::to_string(nudges)},
                   {"max_err_m0", num(worst, "%.2e")},
                   {"cpu_s", num(cpu, "%.1f")},
                   {"wall_s", num(wall, "%.1f")},
                   {"threads", std::to_string(threads)}});
  std::fprintf(stderr,
               "%s: written to %s (%lld trials per n, n = 1..%d, %d values nudged, m = 0 max "
               "|C - cl| = %.2e, %.1f s wall, %.1f s in simulation)\n",
               lay.file, out.c_str(), static_cast<long long>(trials), nmax, nudges, worst, wall,
               cpu);
  return 0;
}

namespace {
// Binds the layout, so that the registered function takes only the options.
int run_new(const GenOptions& o) { return run(cltablenew_layout(), o); }
int run_old(const GenOptions& o) { return run(cltable_layout(), o); }
}  // namespace

TABLEGEN_SUBCOMMAND("cltablenew", "CLtableNew.txt",
                    "interval confidence levels, m = 0..5, means 1..12.18 (--columns: event counts)",
                    10, &run_new);
TABLEGEN_SUBCOMMAND("cltable", "CLtable.txt",
                    "interval confidence levels, m = 0..50, means 1..54.6 (--columns: event counts)",
                    20, &run_old);

}  // namespace tablegen::cltables
