// Loading the interval-table lookups for the simulation, once per process.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "tablegen/cmax/cmax_sim.h"
#include "tablegen/common/work.h"
#include "tables/table_set.h"

namespace tablegen::cmax {

// A relative path is joined to the working directory at the time of the call: "tables" under /work
// gives "/work/tables". Segments such as ".." are kept, and if getcwd fails the path comes back
// unchanged.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

namespace {
// Assigned at most once, after a successful load, so references handed out by interval_tables()
// stay valid afterwards.
std::shared_ptr<const tables::TableSet> g_interval_tables;
}

bool load_interval_lookups(const std::string& dir, bool deficit_levels) {
  static std::mutex mu;
  static std::string loaded_from;
  std::lock_guard lock(mu);
  const std::string abs = absolute_path(dir);
  // The first successful load wins: a later call with another directory or deficit_levels only
  // prints a warning, keeps the old tables and still returns true.
  if (g_interval_tables) {
    if (abs != loaded_from)
      std::fprintf(stderr, "tablegen: interval tables already loaded from %s (not %s)\n",
                   loaded_from.c_str(), abs.c_str());
    if (g_interval_tables->options().deficit_levels != deficit_levels)
      std::fprintf(stderr, "tablegen: interval lookups already loaded with deficit_levels=%d (not %d)\n",
                   g_interval_tables->options().deficit_levels ? 1 : 0, deficit_levels ? 1 : 0);
    return true;
  }
  for (const char* name : {"CLtableNew.txt", "CLtable.txt", "ymintable.txt"})
    if (!file_exists(abs + "/" + name)) {
      std::fprintf(stderr, "tablegen: %s/%s is missing: generate the interval tables first\n",
                   abs.c_str(), name);
      return false;
    }
  tables::TableOptions options;
  options.interval_levels_only = true;
  options.deficit_levels = deficit_levels;
  auto load = tables::TableSet::load(abs, options);
  if (!load) {
    std::fprintf(stderr, "tablegen: %s\n", load.error->message().c_str());
    return false;
  }
  // Reached only on success, so a failed call leaves the pointer null and can be retried.
  g_interval_tables = std::move(load.tables);
  loaded_from = abs;
  return true;
}

// Reads the pointer without the mutex, so loading must finish before other threads call this.
const tables::TableSet& interval_tables() {
  return g_interval_tables ? *g_interval_tables : tables::default_tables();
}

}  // namespace tablegen::cmax
