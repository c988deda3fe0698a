// Generation runs of the large-mean tables (see generate.h).
#include "tablegen/brownian/generate.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/work.h"
#include "tablegen/common/progress.h"
#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"

namespace tablegen::brownian {

namespace {

// Runs a block-wise simulation and turns its counts into one of two text tables. run_large_mean
// plans the blocks, computes those the piece store lacks in parallel, and saves each as its own
// piece. gather_blocks then reads all blocks of the plan back from the store, so totals come from
// the pieces and not from worker memory. Both tables share one store, so blocks computed for one
// also serve the other. The table is written only once no block is missing, and the manifest after
// it.
constexpr std::int64_t kMaxTrials = 999'999'999;  // the header's I9 field, read as 32-bit

// The number is 1-based and the trial count is part of the name, so a shortened block and a full
// one with the same index are separate pieces: b = 4 with 1000 trials gives block-000005-1000.
std::string piece_name(const Plan& plan, std::int64_t b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "block-%06" PRId64 "-%" PRId64, b + 1, plan.block_trials(b));
  return buf;
}

// Piece payload: version, block index, first trial, trials, seconds of computation, then the
// counts as 32-bit integers (a block holds fewer than 2^31 trials), column by column.
std::string pack_block(const Plan& plan, std::int64_t b, const Counts& counts, double seconds) {
  Packer p;
  p.put(std::int64_t{kMethodVersion});
  p.put(b);
  p.put(plan.first_trial(b));
  p.put(plan.block_trials(b));
  p.put(seconds);
  std::vector<std::int32_t> h(kRows + 1);
  for (const auto& col : counts.hist) {
    for (std::size_t i = 0; i < col.size(); ++i) h[i] = static_cast<std::int32_t>(col[i]);
    p.put_array(h.data(), h.size());
  }
  return p.bytes();
}

// Adds the block to total and seconds only after every check has passed. Counts are collected in a
// local object first, so a payload rejected halfway leaves both outputs untouched. The fields must
// be read in the order pack_block wrote them.
bool unpack_block(const std::string& payload, const Plan& plan, std::int64_t b, Counts& total,
                  double& seconds) {
  Unpacker u(payload);
  std::int64_t version = 0, index = 0, first = 0, n = 0;
  double secs = 0.0;
  if (!u.get(version) || !u.get(index) || !u.get(first) || !u.get(n) || !u.get(secs)) return false;
  if (version != kMethodVersion || index != b || first != plan.first_trial(b) ||
      n != plan.block_trials(b))
    return false;
  std::vector<std::int32_t> h(kRows + 1);
  std::int64_t sum0 = 0;
  auto counts = make_counts();
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (!u.get_array(h.data(), h.size())) return false;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (h[i] < 0) return false;
      counts->hist[c][i] = h[i];
      sum += h[i];
    }
    if (c == 0) sum0 = sum;
    if (sum != n || sum != sum0) return false;  // every column counts every trial once
  }
  // Leftover bytes mean the payload has another layout, even if all the fields read so far fit.
  if (!u.at_end()) return false;
  counts->trials = n;
  total.add(*counts);
  seconds += secs;
  return true;
}

}  // namespace

const char* file_name(LargeMeanFile f) {
  return f == LargeMeanFile::ymintable ? "ymintable.txt" : "y_vs_CLf.txt";
}

Plan make_plan(const GenOptions& opts) {
  Plan p;
  // A positive trial count in the options overrides the default, also in a quick run; quick still
  // sets the block size.
  p.trials = opts.trials > 0 ? opts.trials : (opts.quick ? kQuickTrials : kDefaultTrials);
  p.block = opts.quick ? kQuickBlockTrials : kBlockTrials;
  // Rounds up so that a remainder gets a block of its own: 25 trials in blocks of 10 give (25 + 9)
  // / 10 = 3 blocks.
  p.blocks = (p.trials + p.block - 1) / p.block;
  p.steps = kSteps;
  return p;
}

// The text leaves out the total number of trials, since a block's counts don't depend on it; the
// piece name and payload carry the block's own count. Anything else that changes the counts has to
// show up here or in kMethodVersion.
std::string recipe(const GenOptions& opts, const Plan& plan) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "large-mean window minima of Brownian paths, bridge-corrected; method %d; "
                "seed %" PRIu64 "; grid steps %d; trials per block %" PRId64
                "; rows %d from %.5f to %.5f; columns %d",
                kMethodVersion, opts.seed, plan.steps, plan.block, kRows, kYlow, kYhigh, kColumns);
  return buf;
}

// A block that cannot be loaded and one that unpack_block rejects both count as missing. On false,
// total and cpu_seconds hold the sums of the usable blocks only.
bool gather_blocks(const GenOptions& opts, const Plan& plan, Counts& total, std::int64_t& missing,
                   double& cpu_seconds) {
  const PieceStore store(opts, file_name(LargeMeanFile::ymintable), recipe(opts, plan));
  total.clear();
  missing = 0;
  cpu_seconds = 0.0;
  std::string payload;
  for (std::int64_t b = 0; b < plan.blocks; ++b)
    if (!store.load(piece_name(plan, b), payload) ||
        !unpack_block(payload, plan, b, total, cpu_seconds))
      ++missing;
  return missing == 0;
}

// Returns 2 for options it cannot accept, 1 when pieces or the table cannot be written or needed
// blocks are missing, and 0 otherwise, including a partial run that leaves the table for later.
int run_large_mean(const GenOptions& opts, LargeMeanFile which) {
  const char* file = file_name(which);
  const double t0 = wall_seconds();
  const Plan plan = make_plan(opts);
  if (plan.trials > kMaxTrials) {
    std::fprintf(stderr, "tablegen %s: at most %" PRId64 " trials\n", file, kMaxTrials);
    return 2;
  }
  const ColumnRange range = column_range(opts, plan.blocks);
  if (!range.ok) {
    std::fprintf(stderr, "tablegen %s: --columns selects blocks 1..%" PRId64 " here\n", file,
                 plan.blocks);
    return 2;
  }
  const PieceStore store(opts, file_name(LargeMeanFile::ymintable), recipe(opts, plan));

  // A kept block counts as done only when it is this recipe's block b and its counts fit.
  auto scratch = make_counts();
  std::int64_t redone = 0;
  // scratch only gives unpack_block somewhere to add to; its sums are not read. A piece that is
  // present but unusable raises redone, while an absent one does not.
  auto done = [&](std::int64_t b) {
    std::string payload;
    double secs = 0.0;
    const auto state = store.check(piece_name(plan, b), payload);
    if (state == PieceStore::State::Ok && unpack_block(payload, plan, b, *scratch, secs)) return true;
    if (state != PieceStore::State::Missing) ++redone;
    return false;
  };
  // report_plan is given 1-based units, hence the u - 1.
  if (opts.plan_only)
    return report_plan(file, plan.blocks, store, [&](std::int64_t u) { return done(u - 1); });

  // Blocks of the range that are not kept yet.
  std::vector<std::int64_t> todo;
  std::int64_t todo_trials = 0;
  if (!opts.merge_only) {
    // The range is 1-based and inclusive, b is 0-based: blocks 3..5 become b = 2, 3, 4.
    for (std::int64_t b = range.first - 1; b < range.last; ++b) {
      if (done(b)) continue;
      todo.push_back(b);
      todo_trials += plan.block_trials(b);
    }
    if (redone > 0)
      std::fprintf(stderr, "tablegen %s: %" PRId64 " kept blocks in %s are not this run's (damaged, "
                   "copied from another block or recipe, or made from modified sources): computed "
                   "again\n", file, redone, store.dir().c_str());
  }
  if (!todo.empty()) {
    Progress progress(std::string(file) + " trials", todo_trials, opts.force_progress);
    std::atomic<bool> failed{false};
    common::parallel_for(static_cast<std::int64_t>(todo.size()), thread_count(opts), [&](std::int64_t i) {
      const std::int64_t b = todo[static_cast<std::size_t>(i)];
      const double start = wall_seconds();
      // Buffers and counts belong to one task, so workers share no histogram and need no lock for
      // it.
      auto buf = make_trial_buffers();
      auto counts = make_counts();
      simulate_block(opts.seed, plan.steps, plan.first_trial(b), plan.block_trials(b), *counts,
                     *buf, &progress);
      // Saving block by block lets a later run skip what this one finished. A failed save sets the
      // flag but does not stop the other blocks.
      if (!store.save(piece_name(plan, b), pack_block(plan, b, *counts, wall_seconds() - start)))
        failed = true;
    });
    progress.finish();
    // Wall time of the runs that computed blocks, summed in a piece of its own, so that the
    // manifest of a file assembled later by --merge still states what the computation took.
    std::string payload;
    double spent = 0.0;
    if (store.load("compute-wall-seconds", payload)) {
      Unpacker u(payload);
      if (!u.get(spent)) spent = 0.0;
    }
    Packer p;
    // The time added runs from the start of this call, so it includes checking the kept blocks.
    p.put(spent + (wall_seconds() - t0));
    store.save("compute-wall-seconds", p.bytes());
    if (failed) {
      std::fprintf(stderr, "tablegen %s: cannot write pieces under %s\n", file, store.dir().c_str());
      return 1;
    }
  }

  auto total = make_counts();
  std::int64_t missing = 0;
  double cpu = 0.0;
  if (!gather_blocks(opts, plan, *total, missing, cpu)) {
    // A merge, or a run over every block, that ends without the file has failed; a run over
    // part of the blocks has done its share.
    if (opts.merge_only || range.full) {
      std::fprintf(stderr, "tablegen %s: %" PRId64 " of %" PRId64 " blocks are not kept in %s\n",
                   file, missing, plan.blocks, store.dir().c_str());
      return 1;
    }
    std::fprintf(stderr,
                 "tablegen %s: %" PRId64 " of %" PRId64
                 " blocks kept; the file is written once all are (then --merge)\n",
                 file, plan.blocks - missing, plan.blocks);
    return 0;
  }

  std::vector<Column> cols(kColumns);
  // finish_column takes 1-based column numbers, while cols is indexed from 0.
  for (int c = 1; c <= kColumns; ++c) finish_column(*total, c, cols[static_cast<std::size_t>(c - 1)]);
  const std::span<const Column, kColumns> view(cols.data(), kColumns);
  const std::string text = which == LargeMeanFile::ymintable ? ymintable_text(view, total->trials)
                                                             : y_vs_clf_text(view, total->trials);
  const std::string path = opts.out_dir + "/" + file;
  if (!write_file_atomic(path, text)) {
    std::fprintf(stderr, "tablegen %s: cannot write %s\n", file, path.c_str());
    return 1;
  }
  const double wall = wall_seconds() - t0;
  double compute_wall = 0.0;
  {
    std::string payload;
    if (store.load("compute-wall-seconds", payload)) {
      Unpacker u(payload);
      if (!u.get(compute_wall)) compute_wall = 0.0;
    }
  }
  char num[64];
  // Each call reuses num but returns a copy, so several results can stand in the one manifest list
  // below.
  const auto fmt = [&num](const char* f, double v) {
    std::snprintf(num, sizeof num, f, v);
    return std::string(num);
  };
  // cpu_s sums the elapsed time of each block, compute_wall_s the runs that computed blocks, and
  // wall_s this run alone. Four blocks of 10 s run side by side add 40 to the first but only about
  // 10 to the second.
  update_manifest(opts.out_dir, file,
                  {{"seed", std::to_string(opts.seed)},
                   {"trials", std::to_string(plan.trials)},
                   {"method", "window-minima-of-Brownian-paths,bridge-corrected"},
                   {"grid_steps", std::to_string(plan.steps)},
                   {"trials_per_block", std::to_string(plan.block)},
                   {"rows", std::to_string(kRows)},
                   {"ylow", fmt("%.2f", kYlow)},
                   {"yhigh", fmt("%.2f", kYhigh)},
                   {"tails", "fitted-below-" + std::to_string(kModelCount) + "-trials"},
                   {"cpu_s", fmt("%.0f", cpu)},
                   {"compute_wall_s", fmt("%.0f", compute_wall)},
                   {"wall_s", fmt("%.1f", wall)}});
  std::fprintf(stderr, "tablegen %s: %" PRId64 " trials in %" PRId64 " blocks (%zu computed now), %.1f s\n",
               file, plan.trials, plan.blocks, todo.size(), wall);
  return 0;
}

}  // namespace tablegen::brownian
