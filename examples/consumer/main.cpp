// Calls the installed engine: the limit without events (no tables needed), then, when the
// installed tables load, the limit for three events at fractions 0.2, 0.5 and 0.9.
//
//   upperlim_consumer [TABLES_DIR]     (default: the package's installed tables)
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "upperlim/engine.h"

namespace {

// Shortest text that reads back to the same double.
std::string Shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

int main(int argc, char** argv) {
  upperlim::Problem problem;  // cl 0.9, fmin index 1, no background, no events
  upperlim::Workspace workspace;
  upperlim::Result result;

  // No events: the closed form, which reads no table.
  upperlim::compute_limit(upperlim::default_tables(), problem, workspace, result);
  std::printf("n=0 limit=%s iflag=%lld\n", Shortest(result.limit).c_str(),
              static_cast<long long>(result.flags));

  const std::string folder = argc > 1 ? argv[1] : CONSUMER_TABLES_DIR;
  const upperlim::TableSetLoad load = upperlim::TableSet::load(folder);
  if (!load) {
    std::printf("no tables in %s (%s)\n", folder.c_str(), load.error->message().c_str());
    return 0;
  }
  const std::vector<double> events = {0.2, 0.5, 0.9};
  problem.fc = events;
  if (upperlim::compute_limit(*load.tables, problem, workspace, result) != upperlim::Status::ok) {
    std::printf("error: %s\n", result.message.c_str());
    return 1;
  }
  std::printf("n=3 limit=%s iflag=%lld\n", Shortest(result.limit).c_str(),
              static_cast<long long>(result.flags));
  return 0;
}
