// The scan's output files as text: the plot script's ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "scan/output.h"

namespace upperlim_scan {
namespace {

// The y range of a plot script, from its "set yrange [A:B]" line.
bool YRange(const std::string& script, double& low, double& high) {
  const std::size_t at = script.find("set yrange [");
  return at != std::string::npos &&
         std::sscanf(script.c_str() + at, "set yrange [%lf:%lf]", &low, &high) == 2;
}

// A result with the observed limits `sigma` and, when `band`, expected bands around them.
ScanResult Result(const std::vector<double>& sigma, bool band) {
  ScanResult r;
  for (std::size_t i = 0; i < sigma.size(); ++i) {
    MassResult m;
    m.mass = 10.0 * static_cast<double>(i + 1);
    m.status = "ok";
    m.sigma_limit = sigma[i];
    if (band) {
      m.expected.count = 100;
      m.expected.median = 0.8 * sigma[i];
      m.expected.low68 = 0.6 * sigma[i];
      m.expected.high68 = 1.3 * sigma[i];
      m.expected.low95 = 0.5 * sigma[i];
      m.expected.high95 = 2.0 * sigma[i];
    }
    r.masses.push_back(m);
  }
  return r;
}

TEST(PlotScript, FitsItsYRangeToTheCurvesAndBands) {
  // Curves spanning a fraction of a decade, one decade and several; the range holds every value
  // drawn, with a margin of at most a fifth of a decade beyond the lowest and highest (the range
  // once ran to whole decades and one more above, up to two empty decades), and spans at least
  // one decade so that a labelled power of ten lies inside.
  struct Case {
    std::vector<double> sigma;
    bool band;
    double lowest, highest;  // of everything drawn
  };
  const Case cases[] = {
      {{1.8e-43, 6.5e-44, 3.1e-44, 5.0e-44, 2.0e-43}, true, 0.5 * 3.1e-44, 2.0 * 2.0e-43},
      {{1.8e-43, 6.5e-44, 3.1e-44, 5.0e-44, 2.0e-43}, false, 3.1e-44, 2.0e-43},
      {{7e-41, 1e-45, 3e-46, 8e-46, 9e-44}, true, 0.5 * 3e-46, 2.0 * 7e-41},
      {{2.0e-40, 2.1e-40}, false, 2.0e-40, 2.1e-40},
  };
  for (const Case& c : cases) {
    ScanSettings settings;
    settings.expected = c.band ? 100 : 0;
    const std::string script = PlotScript(settings, Result(c.sigma, c.band), ScanMeta{}, "a.png", "a.svg");
    double low = 0, high = 0;
    ASSERT_TRUE(YRange(script, low, high)) << script;
    EXPECT_LE(low, c.lowest);
    EXPECT_GE(high, c.highest);
    EXPECT_GE(std::log10(high / low), 1.0 - 1e-12);
    const double span = std::log10(c.highest / c.lowest);
    if (span >= 1.0) {
      EXPECT_LE(std::log10(high / c.highest), 0.2) << high;
      EXPECT_LE(std::log10(c.lowest / low), 0.2) << low;
    }
    // The key lies outside the curves' area, so the range needs no room for it.
    EXPECT_NE(script.find("set key outside"), std::string::npos);
  }
}

}  // namespace
}  // namespace upperlim_scan
