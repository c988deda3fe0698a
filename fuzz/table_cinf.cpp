// Fuzz target: the loader of "ymintable.txt" fed arbitrary bytes, and Cinf on what it loaded.
//
// Properties: the run goes on or stops fatally (status 2) naming the file (counts nf outside
// 2 .. 100 or ntable outside 3 .. 2000 included); every lookup writes a status 0 .. 5, and the
// statuses that follow from the arguments alone hold: 4 with result 1 for fin above 1, 5 with
// result 1 for fin below 1e-10.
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
  fuzz::write_file("ymintable.txt", std::string_view(reinterpret_cast<const char*>(data), size));
  tables::testing::reset_Cinf();
  fuzz::expect_table_outcome(
      [] {
        static const double ys[] = {-1e300, -100.0, -8.0, -1.0, 0.0, 0.5, 6.0, 100.0, 1e300};
        static const double fs[] = {0.0, 1e-11, 1e-10, 0.005, 0.01, 0.37, 0.999, 1.0, 1.5};
        for (double y : ys) {
          for (double f : fs) {
            std::int64_t istat = -1;
            const double c = Cinf(y, f, istat);
            auto call = [&] { return "Cinf(" + std::to_string(y) + ", " + std::to_string(f) + ")"; };
            FUZZ_CHECK(istat >= 0 && istat <= 5, call() + ": status " + std::to_string(istat));
            if (f > 1.0) FUZZ_CHECK(istat == 4 && c == 1.0, call() + ": should be 1 with status 4");
            else if (f < 1e-10) FUZZ_CHECK(istat == 5 && c == 1.0, call() + ": should be 1 with status 5");
            if (istat == 2) FUZZ_CHECK(c == 1.0, call() + ": status 2 without the result 1");
            if (istat == 3) FUZZ_CHECK(c == 0.0, call() + ": status 3 without the result 0");
          }
        }
      },
      {"ymintable.txt"}, false);
  return 0;
}
