// The scan core's door to the engine (tools/scan_engine.h) over the re-entrant engine, for the
// Python module: the limits run on a loaded table set with one workspace per thread, and nothing
// changes the working directory or can end the process. (The command line's own door,
// tools/scan_engine.cpp, goes through the serial interface.)
//
// A call the engine refuses (it cannot happen after the scan's own checks) gives limit NaN and
// the search-failed flag, and its message is kept for the caller: see TakeDoorFailure.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "python/src/scan_door.h"
#include "tools/report.h"
#include "tools/scan_engine.h"
#include "upperlim/engine.h"

namespace upperlim_scan {

class LimitEngine {
 public:
  explicit LimitEngine(std::shared_ptr<const upperlim::TableSet> tables) : tables_(std::move(tables)) {}
  const upperlim::TableSet& tables() const { return *tables_; }

 private:
  std::shared_ptr<const upperlim::TableSet> tables_;
};

namespace {
std::mutex g_failure_lock;
std::string g_failure;  // first refusal since the last TakeDoorFailure
}  // namespace

std::shared_ptr<const LimitEngine> OpenLimitEngine(const std::string& table_folder,
                                                   std::string& message) {
  auto load = upperlim::TableSet::load(table_folder);
  if (!load) {
    message = load.error ? load.error->message() : "cannot load the tables in \"" + table_folder + "\"";
    return nullptr;
  }
  return std::make_shared<const LimitEngine>(load.tables);
}

std::shared_ptr<const LimitEngine> LimitEngineOn(std::shared_ptr<const upperlim::TableSet> tables) {
  return std::make_shared<const LimitEngine>(std::move(tables));
}

bool EngineIsParallel(const LimitEngine&) { return true; }

LimitResult ComputeLimit(const LimitEngine& engine, std::span<const double> fs,
                         std::span<const double> fb, const LimitSettings& settings,
                         LimitWorkspace&) {
  // One engine workspace and result per thread, reused from call to call.
  thread_local upperlim::Workspace workspace;
  thread_local upperlim::Result result;
  upperlim::Problem problem;
  problem.fc = fs;
  if (settings.mub != 0.0) problem.fb = fb;
  problem.cl = settings.cl;
  problem.fmin_index = settings.ifmin;
  problem.mub = settings.mub;
  upperlim::compute_limit(engine.tables(), problem, workspace, result);

  LimitResult r;
  if (result.status != upperlim::Status::ok) {
    r.limit = std::numeric_limits<double>::quiet_NaN();
    r.iflag = 64;
    std::lock_guard lock(g_failure_lock);
    if (g_failure.empty()) g_failure = result.message;
    return r;
  }
  r.limit = result.limit;
  r.iflag = result.flags;
  const upperlim::OptimumInterval& o = result.optimum;
  if (o.valid) {
    r.low_index = o.low_index;
    r.high_index = o.high_index;
    r.low_fraction = o.low_fraction;
    r.high_fraction = o.high_fraction;
    r.events_inside = o.events_inside;
  } else {
    // No optimum interval (the background alone excluded): as the command line's scan reports
    // it, end points 0 and 0 with the default fractions 0 and 1.
    r.low_index = r.high_index = 0;
    r.low_fraction = 0.0;
    r.high_fraction = 1.0;
    r.events_inside = 0;
  }
  if (!result.excluded.empty()) {
    r.has_excluded = true;
    r.excluded_low = result.excluded.front().low;
    r.excluded_high = result.excluded.front().high;
  }
  return r;
}

std::string TakeDoorFailure() {
  std::lock_guard lock(g_failure_lock);
  std::string s;
  s.swap(g_failure);
  return s;
}

std::vector<std::string> FlagWords(std::int64_t iflag) {
  upperlim_tool::FlagInfo flags[upperlim_tool::kMaxFlagInfos];
  const std::size_t n = upperlim_tool::DecodeFlags(iflag, flags);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < n; ++i) words.push_back(flags[i].word);
  return words;
}

bool SearchFailed(std::int64_t iflag) { return upperlim_tool::SearchFailed(iflag); }

}  // namespace upperlim_scan
