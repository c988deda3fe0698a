// Fuzz target: the loader of "CLtableNew.txt" fed arbitrary bytes, and ConfLevNew on what it
// loaded (with a well-formed "CLtable.txt" fixture for the cases handed to ConfLev).
//
// Properties: the run goes on or stops fatally (status 2) naming "CLtableNew.txt" (a level count
// above 44 included); every lookup writes icode 0, 1 or 2, with the argument rules that do not
// depend on the table (icode 2 and -1 for negative m or mu, 1 above 1.00001 mu, 0 at x <= 0);
// cases outside 1 <= mu <= 12, m <= 5 give exactly ConfLev's result and icode.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "tables/tables.h"
#include "tables/testing.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_stop_hook();
  const std::string dir = fuzz::enter_work_dir();
  tables::testing::write_CLtable_from_function(dir, tables::testing::proportional_level);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_file("CLtableNew.txt", std::string_view(reinterpret_cast<const char*>(data), size));
  tables::testing::reset_ConfLevNew();
  fuzz::expect_table_outcome(
      [] {
        static const std::int64_t ms[] = {-1, 0, 2, 5, 6};
        static const double mus[] = {-1.0, 0.8, 1.0, 1.03, 3.0, 11.99, 12.0, 12.0001, 20.0};
        static const double xs[] = {0.0, 1e-6, 0.1, 0.5, 0.9, 0.99999, 1.0, 1.00002};
        for (std::int64_t m : ms) {
          for (double mu : mus) {
            for (double xf : xs) {
              const double x = xf * mu;
              std::int64_t icode = -1;
              const double c = ConfLevNew(m, x, mu, icode);
              auto call = [&] { return "ConfLevNew(" + std::to_string(m) + ", " + std::to_string(x) + ", " +
                                       std::to_string(mu) + ")"; };
              FUZZ_CHECK(icode >= 0 && icode <= 2, call() + ": icode " + std::to_string(icode));
              if (m < 0 || mu < 0.0) {
                FUZZ_CHECK(icode == 2 && c == -1.0, call() + ": should be -1 with icode 2");
              } else if (x > 1.00001 * mu) {
                FUZZ_CHECK(icode == 0 && c == 1.0, call() + ": should be 1");
              } else if (x <= 0.0) {
                FUZZ_CHECK(icode == 0 && c == 0.0, call() + ": should be 0");
              }
              if (mu > 12.0 || m > 5) {
                std::int64_t icode2 = -1;
                const double c2 = ConfLev(m, x, mu, icode2);
                FUZZ_CHECK(icode2 == icode && std::memcmp(&c, &c2, sizeof c) == 0, call() + ": differs from ConfLev");
              }
            }
          }
        }
      },
      {"CLtableNew.txt"}, false);
  return 0;
}
