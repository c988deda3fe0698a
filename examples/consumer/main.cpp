// Calls the installed engine: the limit without events (no tables needed), then, when the
// installed tables are there, the limit for three events at fractions 0.2, 0.5 and 0.9.
//
//   upperlim_consumer [TABLES_DIR]     (default: the package's installed tables)
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "upperlim/upperlim.h"

namespace {

// Shortest text that reads back to the same double.
std::string Shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool HasTables(const std::string& dir) {
  const char* names[] = {"CMaxf.txt",   "CMaxfLow.txt",   "CMaxflowNew.txt", "y_vs_CLf.txt",
                         "CLtable.txt", "CLtableNew.txt", "ymintable.txt"};
  for (const char* n : names)
    if (::access((dir + "/" + n).c_str(), R_OK) != 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double cl = 0.9;
  const std::int64_t ifmin = 1;
  const double mub = 0.0;
  std::vector<double> fc(kEventCapacity), fb(kEventCapacity);

  std::int64_t iflag = -1;
  std::int64_t n = 0;
  const double none = UpperLim(cl, ifmin, n, fc, mub, fb, iflag);
  std::printf("n=0 limit=%s iflag=%lld\n", Shortest(none).c_str(), static_cast<long long>(iflag));

  const std::string tables = argc > 1 ? argv[1] : CONSUMER_TABLES_DIR;
  if (!HasTables(tables)) {
    std::printf("no tables in %s\n", tables.c_str());
    return 0;
  }
  if (::chdir(tables.c_str()) != 0) return 1;  // the engine opens its tables by bare name
  n = 3;
  fc[1] = 0.2;
  fc[2] = 0.5;
  fc[3] = 0.9;
  const double three = UpperLim(cl, ifmin, n, fc, mub, fb, iflag);
  std::printf("n=3 limit=%s iflag=%lld\n", Shortest(three).c_str(), static_cast<long long>(iflag));
  return 0;
}
