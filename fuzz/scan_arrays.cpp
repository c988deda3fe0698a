// Fuzz target: the scan's preparation of arrays handed in by a caller (PrepareSpectraScan), as
// Python hands them in: curves whose energies and values may differ in length and hold NaN,
// infinities or any magnitude, and pseudo-experiments drawn from the prepared background.
//
// Input: byte 0 holds flags (efficiency, background, window, pseudo-experiments); then counts
// and values, each value two bytes (a special value NaN, inf, -inf, 0, -0, 1e308, 1e-308 or a
// denormal when the first byte's top bit is set, else the 15 bits / 100). Properties:
// - preparation ends with true, or false and a one-line message; twice the same;
// - accepted: every mu0 finite and not negative, every fraction in [0, 1] and non-decreasing,
//   background fractions one per event when the limit uses them, the window finite;
// - a pseudo-experiment drawn from an accepted scan lies in the window with fractions in [0, 1].
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"
#include "scan/core.h"

namespace {

using namespace upperlim_scan;

class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  double value() {
    const std::uint8_t a = byte(), b = byte();
    if (a & 0x80) {
      static const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1e308,
                                       1e-308, std::numeric_limits<double>::denorm_min()};
      return special[b % 8];
    }
    return static_cast<double>((a << 8) | b) / 100.0;
  }
  std::vector<double> values(std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = value();
    return v;
  }
  Curve curve() {
    Curve c;
    const std::uint8_t sizes = byte();
    c.x = values(sizes & 7);
    c.y = values((sizes >> 3) & 7);
    return c;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, i_ = 0;
};

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const std::uint8_t flags = in.byte();
  SpectraProblem p;
  p.energies = in.values(in.byte() % 8);
  const std::size_t masses = 1 + in.byte() % 3;
  for (std::size_t m = 0; m < masses; ++m) {
    p.masses.push_back(in.value());
    p.spectra.push_back(in.curve());
  }
  if (flags & 1) p.efficiency = in.curve();
  if (flags & 2) p.background = in.curve();
  if (flags & 4) {
    p.window_given = true;
    p.window_low = in.value();
    p.window_high = in.value();
  }
  if (flags & 8) p.exposure = in.value();
  if (flags & 16) p.sigma0 = in.value();
  ScanSettings s;
  s.expected = (flags >> 5) & 3;
  s.subtract_background = (flags & 0x80) == 0;

  PreparedScan a, b;
  std::string ma, mb;
  const bool ok = PrepareSpectraScan(p, s, a, ma);
  FUZZ_CHECK(ok == PrepareSpectraScan(p, s, b, mb) && ma == mb, "prepared twice differently");
  if (!ok) {
    FUZZ_CHECK(!ma.empty() && ma.find('\n') == std::string::npos, "refused without a one-line message: " + ma);
    return 0;
  }
  FUZZ_CHECK(std::isfinite(a.window_low) && std::isfinite(a.window_high) && a.window_low < a.window_high,
             "an accepted window that is not a range");
  FUZZ_CHECK(std::isfinite(a.mub) && a.mub >= 0.0, "a background count that is not finite");
  FUZZ_CHECK(a.masses.size() == b.masses.size(), "prepared twice differently");
  for (std::size_t m = 0; m < a.masses.size(); ++m) {
    const PreparedMass& pm = a.masses[m];
    FUZZ_CHECK(same(pm.fs, b.masses[m].fs) && same(pm.fb, b.masses[m].fb), "prepared twice differently");
    FUZZ_CHECK(std::isfinite(pm.mu0) && pm.mu0 >= 0.0, "an accepted mu0 that is not finite");
    for (std::size_t i = 0; i < pm.fs.size(); ++i) {
      FUZZ_CHECK(pm.fs[i] >= 0.0 && pm.fs[i] <= 1.0, "a signal fraction outside [0, 1]");
      if (i > 0) FUZZ_CHECK(pm.fs[i - 1] <= pm.fs[i], "signal fractions decrease");
    }
    if (a.subtract) FUZZ_CHECK(pm.fb.size() == pm.fs.size(), "background fractions not one per event");
    for (double f : pm.fb) FUZZ_CHECK(f >= 0.0 && f <= 1.0, "a background fraction outside [0, 1]");
    if (s.expected > 0) {
      std::vector<double> energies, fs, fb;
      if (DrawPseudoExperiment(a, m, 7, 0, energies, fs, fb)) {
        FUZZ_CHECK(fs.size() == energies.size(), "a pseudo-experiment's fractions not one per event");
        for (std::size_t i = 0; i < energies.size(); ++i) {
          FUZZ_CHECK(energies[i] >= a.window_low && energies[i] <= a.window_high,
                     "a pseudo-experiment's event outside the window");
          FUZZ_CHECK(fs[i] >= 0.0 && fs[i] <= 1.0, "a pseudo-experiment's fraction outside [0, 1]");
        }
      }
    }
  }
  return 0;
}
