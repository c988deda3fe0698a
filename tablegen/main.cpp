// tablegen: computes the statistical table files of the upper-limit program.
//
//   tablegen <subcommand> [options]     one table file (see "tablegen --help" for the list)
//   tablegen all [options]              every table file, in dependency order
//
// Every subcommand takes the same options (GenOptions). A run computes the selected columns,
// keeping each finished piece under --work; the table file is written to --out once every
// column's piece exists. --merge only assembles the file from kept pieces. Pieces are kept under
// --work, by default beside --out (<out>-work). A run from generator sources that differ from
// their commit is refused unless --allow-dirty (the MANIFEST line then says so).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tablegen/common/options.h"
#include "tablegen/common/registry.h"
#include "tablegen/common/work.h"
#include "records/records.h"

namespace {

void add_options(CLI::App* cmd, tablegen::GenOptions& o, std::string& columns) {
  cmd->add_option("--seed", o.seed, "master seed")->capture_default_str();
  cmd->add_option("--trials", o.trials, "trials (0: the table's default, or its quick default)")
      ->capture_default_str();
  cmd->add_option("--threads", o.threads, "worker threads (0: all hardware threads)")
      ->capture_default_str();
  cmd->add_option("--columns", columns, "columns FIRST-LAST (1-based) or one column N");
  cmd->add_flag("--quick", o.quick, "few trials, for CI");
  cmd->add_flag("--merge", o.merge_only, "assemble the file from kept pieces, compute nothing");
  cmd->add_flag("--plan", o.plan_only,
                "print the file's work units and which are kept (one line), compute nothing");
  cmd->add_flag("--progress", o.force_progress, "progress on standard error even if not a terminal");
  cmd->add_option("--out", o.out_dir, "directory of the finished table file")->capture_default_str();
  cmd->add_option("--work", o.work_dir, "directory of kept pieces (default: beside --out, <out>-work)");
  cmd->add_flag("--allow-dirty", o.allow_dirty,
                "build even from generator sources that differ from their commit (marked in MANIFEST)");
  cmd->add_option("--tables", o.tables_dir, "directory of the tables this one depends on")
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  // Closed descriptors 0-2 are opened on /dev/null, so no table or piece takes their numbers.
  records::open_standard_descriptors();
  CLI::App app{"tablegen: computes the statistical table files of the upper-limit program"};
  app.require_subcommand(1, 1);

  tablegen::GenOptions opts;
  std::string columns;
  const auto cmds = tablegen::subcommands();
  std::vector<CLI::App*> apps;
  for (const auto& c : cmds) {
    auto* sub = app.add_subcommand(c.name, c.help + " (writes " + c.file + ")");
    add_options(sub, opts, columns);
    apps.push_back(sub);
  }
  auto* all = app.add_subcommand("all", "every table file, in dependency order");
  add_options(all, opts, columns);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (!columns.empty() &&
      !tablegen::parse_column_range(columns, opts.first_column, opts.last_column)) {
    std::fprintf(stderr, "tablegen: --columns wants FIRST-LAST or N (1-based), got \"%s\"\n",
                 columns.c_str());
    return 2;
  }
  if (opts.threads < 0 || opts.trials < 0) {
    std::fprintf(stderr, "tablegen: --threads and --trials must not be negative\n");
    return 2;
  }
  opts.work_dir = tablegen::work_dir_of(opts);
  // A table must be traceable to the commit it was built from: refuse modified sources unless
  // asked, and then say so here and in the MANIFEST line.
  opts.commit = tablegen::generator_commit();
  if (tablegen::is_modified_tree(opts.commit) && !opts.plan_only) {
    if (!opts.allow_dirty) {
      std::fprintf(stderr,
                   "tablegen: the generator's sources differ from commit %s (tracked files under "
                   "tablegen, records, special, tables or upperlim are modified), so a table built "
                   "now could not be traced to a commit. Commit or stash the changes, or give "
                   "--allow-dirty: the MANIFEST line then records commit=%s tree=modified\n",
                   opts.commit.substr(0, opts.commit.size() - 6).c_str(), opts.commit.c_str());
      return 2;
    }
    std::fprintf(stderr,
                 "tablegen: WARNING: building from modified sources (commit=%s); the MANIFEST line "
                 "says tree=modified, and pieces made now are recomputed by a run from committed "
                 "sources\n",
                 opts.commit.c_str());
  }
  if (!tablegen::make_dirs(opts.out_dir) || !tablegen::make_dirs(opts.work_dir)) {
    std::fprintf(stderr, "tablegen: cannot create %s or %s\n", opts.out_dir.c_str(),
                 opts.work_dir.c_str());
    return 2;
  }

  for (std::size_t k = 0; k < cmds.size(); ++k)
    if (apps[k]->parsed()) {
      if (opts.plan_only && cmds[k].name == "cltablesummary") return 0;  // no pieces of its own
      return cmds[k].run(opts);
    }

  // all: each in order; a table that the next ones depend on must be complete first, so stop at
  // the first failure. Later tables read earlier ones from --tables, which defaults to --out here.
  if (!columns.empty()) {
    std::fprintf(stderr, "tablegen all: --columns selects columns of one file; give a subcommand\n");
    return 2;
  }
  tablegen::GenOptions each = opts;
  if (all->count("--tables") == 0) each.tables_dir = opts.out_dir;
  int worst = 0;
  for (const auto& c : cmds) {
    if (each.plan_only && c.name == "cltablesummary") continue;  // no pieces of its own
    if (!each.plan_only) std::fprintf(stderr, "tablegen all: %s (%s)\n", c.name.c_str(), c.file.c_str());
    const int rc = c.run(each);
    if (rc != 0 && !each.plan_only) return rc;
    worst = std::max(worst, rc);
  }
  return worst;
}
