// The scan's tables: a table set loaded once and shared by every thread.
#include "scan/tables.h"

#include "common/text.h"
#include "tables/table_folder.h"
#include "upperlim/engine.h"

namespace upperlim_scan {

std::shared_ptr<const upperlim::TableSet> OpenScanTables(const std::string& table_folder,
                                                         std::string& message) {
  if (!tables::CheckTableFolder(table_folder, message)) return nullptr;
  auto load = upperlim::TableSet::load(table_folder);
  if (!load) {
    message = "cannot load the tables: " + load.error->message();
    return nullptr;
  }
  return std::move(load.tables);
}

bool CheckCoverage(const upperlim::TableSet& tables, double cl, std::int64_t ifmin,
                   std::string& message) {
  // One event in the middle: the root search reads the critical values of these settings.
  const double fc[1] = {0.5};
  upperlim::Problem problem;
  problem.fc = fc;
  problem.cl = cl;
  problem.fmin_index = ifmin;
  const upperlim::Result r = upperlim::compute_limit(tables, problem);
  if (r.status == upperlim::Status::ok) return true;
  message = "the tables in \"" + tables.folder() + "\" do not serve --cl " +
            common::ShortestReal(cl) + " with --fmin-index " + std::to_string(ifmin) + ": " +
            r.message;
  return false;
}

}  // namespace upperlim_scan
