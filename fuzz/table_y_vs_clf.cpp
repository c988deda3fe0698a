// Fuzz target: the loader of "y_vs_CLf.txt" fed arbitrary bytes, and y_vs_CLf on what it loaded.
//
// Properties: the run goes on or stops fatally (status 2) naming the file; every lookup writes a
// status 0 .. 6, returns -10 exactly for the statuses 3 to 6 (no value), and the statuses follow
// from the arguments alone where they do not depend on the table (3: clin above 0.9999; 4: fin
// above 1; 5: fin from 0.01 to 1 with clin below 0.8; 0: the table region).
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "tables/tables.h"
#include "tables/testing.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_stop_hook();
  fuzz::enter_work_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_file("y_vs_CLf.txt", std::string_view(reinterpret_cast<const char*>(data), size));
  tables::testing::reset_y_vs_CLf();
  fuzz::expect_table_outcome(
      [] {
        static const double cls[] = {0.5, 0.79, 0.8, 0.9, 0.974, 0.975, 0.9751, 0.9999, 0.99995};
        static const double fs[] = {0.0, 1e-12, 0.001, 0.005, 0.0099, 0.01, 0.37, 0.99, 1.0, 1.0001};
        for (double cl : cls) {
          for (double f : fs) {
            std::int64_t istat = -1;
            const double y = y_vs_CLf(cl, f, istat);
            auto call = [&] { return "y_vs_CLf(" + std::to_string(cl) + ", " + std::to_string(f) + ")"; };
            FUZZ_CHECK(istat >= 0 && istat <= 6, call() + ": status " + std::to_string(istat));
            if (istat >= 3) FUZZ_CHECK(y == -10.0, call() + ": status above 2 with a value");
            if (cl > 0.9999) FUZZ_CHECK(istat == 3, call() + ": status should be 3");
            else if (f > 1.0) FUZZ_CHECK(istat == 4, call() + ": status should be 4");
            else if (f >= 0.01 && cl < 0.8) FUZZ_CHECK(istat == 5, call() + ": status should be 5");
            else if (f >= 0.01) FUZZ_CHECK(istat == 0, call() + ": status should be 0");
          }
        }
      },
      {"y_vs_CLf.txt"}, false);
  return 0;
}
