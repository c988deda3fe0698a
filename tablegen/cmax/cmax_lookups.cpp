// Loading the interval-table lookups for the simulation, once per process.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "cmax_sim.h"
#include "common/work.h"
#include "tables/tables.h"

namespace tablegen::cmax {

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

bool load_interval_lookups(const std::string& dir) {
  static std::mutex mu;
  static bool loaded = false;
  static std::string loaded_from;
  std::lock_guard lock(mu);
  const std::string abs = absolute_path(dir);
  if (loaded) {
    if (abs != loaded_from)
      std::fprintf(stderr, "tablegen: interval tables already loaded from %s (not %s)\n",
                   loaded_from.c_str(), abs.c_str());
    return true;
  }
  for (const char* name : {"CLtableNew.txt", "CLtable.txt", "ymintable.txt"})
    if (!file_exists(abs + "/" + name)) {
      std::fprintf(stderr, "tablegen: %s/%s is missing: generate the interval tables first\n",
                   abs.c_str(), name);
      return false;
    }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(abs.c_str()) != 0) {
    std::fprintf(stderr, "tablegen: cannot enter %s\n", abs.c_str());
    return false;
  }
  // One call of each lookup loads its table (ConfLevNew hands this case to ConfLev, but the
  // direct call makes the order explicit).
  std::int64_t istat = 0;
  const std::int64_t m0 = 0;
  const double x = 1.0, mu_small = 2.0, mu_large = 20.0, y = 0.0, f = 0.5;
  (void)ConfLevNew(m0, x, mu_small, istat);
  (void)ConfLev(m0, x, mu_large, istat);
  (void)Cinf(y, f, istat);
  if (chdir(cwd) != 0) std::fprintf(stderr, "tablegen: cannot return to %s\n", cwd);
  loaded = true;
  loaded_from = abs;
  return true;
}

}  // namespace tablegen::cmax
