// Fuzz target: the loaders of "CMaxf.txt", "CMaxfLow.txt" and "CMaxflowNew.txt" and the CMaxinf
// lookups on whatever they loaded.
//
// Input: byte 0 picks the file that gets the remaining bytes (mod 3) and, with bit 2, switches
// the low-mean table off (usenewcmax(false)) before the first lookup; the two other files are
// well-formed fixtures (40 levels, 7 planes; 4 main columns with coefficients, and the medium and
// low-mean columns the lookups read: 723 and 834). Each input reloads the module from the working folder. Properties:
// - the run goes on, or stops fatally (status 2) naming a CMax file, or normally (status 0) after
//   a range message (the file's level count or planes can make cl or ifmin out of range);
// - a lookup's result is never below cl, except the medium road's explicit 0 (NaN from a damaged
//   table passes: nothing is promised for the values, only that no table is read out of bounds).
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "tables/grids.h"
#include "tables/tables.h"
#include "tables/testing.h"

namespace {

constexpr const char* kNames[3] = {"CMaxf.txt", "CMaxfLow.txt", "CMaxflowNew.txt"};
std::string g_fixture[3];
int g_dirty = -1;  // the file that holds fuzz bytes, or -1

void make_fixtures() {
  const std::string dir = fuzz::enter_work_dir();
  namespace tt = tables::testing;
  tt::CMaxfContent c;
  c.mus = {54.6, 100.0, 400.0, 2000.0};
  c.value = [](int i, int j, int k) { return tt::cmax_cl(i) + 0.001 * j + 0.0001 * k; };
  c.with_coefficients = true;
  c.a = [](int i, int) { return tt::cmax_cl(i) + 0.002; };
  c.b = [](int, int) { return 0.05; };
  tt::write_CMaxf(dir, c);
  tt::write_CMaxfLow(dir, 40, 7, tables::grids::kMediumColumnsNeeded,
                     [](int i, int j, int k) { return tt::cmax_cl(i) + 0.001 * j + 0.00001 * k; });
  tt::write_CMaxflowNew(dir, tables::grids::kLowColumnsNeeded,
                        [](int i, int k) { return tt::cmax_low_cl(i) + 0.00001 * k; });
  for (int f = 0; f < 3; ++f) g_fixture[f] = fuzz::read_file(kNames[f]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_stop_hook();
  make_fixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int target = data[0] % 3;
  const bool low_off = (data[0] & 4) != 0;
  if (g_dirty >= 0 && g_dirty != target) fuzz::write_file(kNames[g_dirty], g_fixture[g_dirty]);
  fuzz::write_file(kNames[target], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  g_dirty = target;

  tables::testing::reset_CMaxinf();
  if (low_off) usenewcmax(false);
  fuzz::expect_table_outcome(
      [] {
        static const double mus[] = {-1.0, 0.0, 1.0,  1.6,   1.61, 2.9875, 5.99, 6.0,   11.99, 12.0,
                                     12.0001, 30.0, 54.5, 54.6, 99.0, 1999.0, 2500.0, 1e7, 1e300};
        static const double cls[] = {0.9, 0.8, 0.797, 0.9974, 0.99};
        for (double cl : cls) {
          for (double mu : mus) {
            const double v = CMaxinf(cl, 1, mu);
            FUZZ_CHECK(!(v < cl) || v == 0.0,
                       "CMaxinf(" + std::to_string(cl) + ", 1, " + std::to_string(mu) + ") = " + std::to_string(v) +
                           " is below cl");
          }
        }
        CMaxinf(0.9, 7, 20.0);  // the last plane; a file with fewer planes stops here (status 0)
        CMaxinf(0.9, 8, 20.0);  // always out of range: the normal stop
        FUZZ_CHECK(false, "ifmin 8 did not stop the run");
      },
      {"CMaxf"}, true);
  return 0;
}
