// The scan's door to the engine: a table set loaded once and shared by every thread, one engine
// workspace per thread.
#include "scan/engine.h"

#include "common/text.h"
#include "upperlim/result_fields.h"
#include "tables/table_folder.h"
#include "upperlim/engine.h"

namespace upperlim_scan {

// Turns sorted fractions and settings into a limit by calling the engine library and copying its
// answer into the scan's own types. One const table set, loaded by OpenLimitEngine, is held here
// and lent to each computation, while the buffers that change live in the caller's LimitWorkspace.
// CheckCoverage goes through the same ComputeLimit, so its probe takes the path of real work.
class LimitEngine {
 public:
  explicit LimitEngine(std::shared_ptr<const upperlim::TableSet> tables)
      : tables_(std::move(tables)) {}
  const upperlim::TableSet& tables() const { return *tables_; }

 private:
  std::shared_ptr<const upperlim::TableSet> tables_;
};

namespace {

struct WorkspaceState {
  upperlim::Workspace engine;
  upperlim::Result result;
};

// The pointer is void so that the header need not know WorkspaceState. The cast holds only while
// this function alone fills state. A copied LimitWorkspace shares the same object, so a copy does
// not give a second thread its own scratch.
WorkspaceState& StateOf(LimitWorkspace& ws) {
  if (!ws.state) ws.state = std::make_shared<WorkspaceState>();
  return *static_cast<WorkspaceState*>(ws.state.get());
}

}  // namespace

std::shared_ptr<const LimitEngine> OpenLimitEngine(const std::string& table_folder,
                                                   std::string& message) {
  if (!tables::CheckTableFolder(table_folder, message)) return nullptr;
  auto load = upperlim::TableSet::load(table_folder);
  if (!load) {
    message = "cannot load the tables: " + load.error->message();
    return nullptr;
  }
  return std::make_shared<const LimitEngine>(std::move(load.tables));
}

bool CheckCoverage(const LimitEngine& engine, const LimitSettings& settings,
                   std::string& message) {
  // One event in the middle: the root search reads the critical values of these settings.
  const double fc[1] = {0.5};
  const double fb[1] = {0.5};
  LimitWorkspace ws;
  const LimitResult r = ComputeLimit(engine, fc, fb, settings, ws);
  if (r.ok) return true;
  message = "the tables in \"" + engine.tables().folder() + "\" do not serve --cl " +
            common::ShortestReal(settings.cl) + " with --fmin-index " +
            std::to_string(settings.ifmin) + ": " + r.message;
  return false;
}

std::vector<EngineTableFile> EngineTableFiles(const LimitEngine& engine) {
  std::vector<EngineTableFile> out;
  for (const auto& f : engine.tables().files()) out.push_back({f.name, f.path, f.sha256});
  return out;
}

LimitResult ComputeLimit(const LimitEngine& engine, std::span<const double> fs,
                         std::span<const double> fb, const LimitSettings& settings,
                         LimitWorkspace& ws) {
  upperlim::Problem problem;
  problem.fc = fs;
  // With mub 0 fb is never passed on, so a caller may hand over an empty span.
  if (settings.mub != 0.0) problem.fb = fb;
  problem.cl = settings.cl;
  problem.fmin_index = settings.ifmin;
  problem.mub = settings.mub;
  WorkspaceState& st = StateOf(ws);
  upperlim::Result& r = st.result;
  upperlim::compute_limit(engine.tables(), problem, st.engine, r);

  LimitResult out;
  out.ok = r.status == upperlim::Status::ok;
  // On failure the fields other than ok and message keep their defaults, so a limit of 0 there is
  // no result.
  if (!out.ok) {
    out.message = r.message;
    return out;
  }
  out.limit = r.limit;
  out.iflag = r.flags;
  upperlim::CopyOptimumAndExcluded(r, out);
  if (!r.messages.empty()) out.messages = r.messages;
  return out;
}

}  // namespace upperlim_scan
