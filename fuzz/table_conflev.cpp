// Fuzz target: the loader of "CLtable.txt" fed arbitrary bytes, and ConfLev on what it loaded.
//
// Properties: the run goes on or stops fatally (status 2) naming the file (a level count above
// 22 included); every lookup writes icode 0, 1 or 2; icode 2 goes with -1 exactly for a negative
// m or mu; x above 1.00001 mu gives 1 and x <= 0 gives 0 (icode 0) for valid m and mu, whatever
// the table holds.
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
  fuzz::write_file("CLtable.txt", std::string_view(reinterpret_cast<const char*>(data), size));
  tables::testing::reset_ConfLev();
  fuzz::expect_table_outcome(
      [] {
        static const std::int64_t ms[] = {-1, 0, 1, 5, 20, 50, 51};
        static const double mus[] = {-0.5, 0.0, 0.5, 1.0, 1.05, 2.7, 9.9, 30.0, 54.5, 54.598, 60.0};
        static const double xs[] = {-1.0, 0.0, 1e-6, 0.1, 0.5, 0.9, 0.99999, 1.0, 1.00001, 1.1};
        for (std::int64_t m : ms) {
          for (double mu : mus) {
            for (double xf : xs) {
              const double x = xf * mu;
              std::int64_t icode = -1;
              const double c = ConfLev(m, x, mu, icode);
              auto call = [&] { return "ConfLev(" + std::to_string(m) + ", " + std::to_string(x) + ", " +
                                       std::to_string(mu) + ")"; };
              FUZZ_CHECK(icode >= 0 && icode <= 2, call() + ": icode " + std::to_string(icode));
              if (m < 0 || mu < 0.0) {
                FUZZ_CHECK(icode == 2 && c == -1.0, call() + ": should be -1 with icode 2");
              } else if (x > 1.00001 * mu) {
                FUZZ_CHECK(icode == 0 && c == 1.0, call() + ": should be 1");
              } else if (x <= 0.0) {
                FUZZ_CHECK(icode == 0 && c == 0.0, call() + ": should be 0");
              } else {
                FUZZ_CHECK(icode != 2, call() + ": icode 2 for valid arguments");
              }
            }
          }
        }
      },
      {"CLtable.txt"}, false);
  return 0;
}
