// The scan's core on arrays in memory: the integration rule, the coarse-grid judgement, the
// pseudo-experiments and the band's order statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "scan/core.h"
#include "scan/curves.h"
#include "common/sha256.h"

namespace upperlim_scan {
namespace {

// A line sampled at the given energies: its interpolant is the line itself.
Curve Line(double a, double b, std::vector<double> x) {
  Curve c;
  c.x = std::move(x);
  for (double e : c.x) c.y.push_back(a + b * e);
  return c;
}

// Integral of (a + b E)(c + d E) from lo to hi, in closed form.
double ProductIntegral(double a, double b, double c, double d, double lo, double hi) {
  auto F = [&](double e) {
    return a * c * e + (a * d + b * c) * e * e / 2.0 + b * d * e * e * e / 3.0;
  };
  return F(hi) - F(lo);
}

TEST(Density, IntegratesTheProductOfTwoLinesExactly) {
  // Rate 7 - 0.3 E and efficiency 0.2 + 0.05 E on two different, irregular grids; the window
  // ends and the events fall inside cells of both.
  const Curve rate = Line(7.0, -0.3, {0.0, 0.7, 1.9, 4.0, 4.1, 8.8, 13.0, 20.0});
  const Curve eff = Line(0.2, 0.05, {0.0, 3.3, 5.0, 9.1, 16.0});
  const double exposure = 2.5, lo = 1.3, hi = 15.2;
  const Density d(rate, &eff, exposure, lo, hi);
  const double mu0 = exposure * ProductIntegral(7.0, -0.3, 0.2, 0.05, lo, hi);
  EXPECT_NEAR(d.total(), mu0, 1e-9 * mu0);

  SpectraProblem p;
  p.energies = {14.0, 2.25, 9.1, 0.5, 5.0, 15.9, 6.66};  // 0.5 and 15.9 outside the window
  p.masses = {40.0};
  p.spectra = {rate};
  p.efficiency = eff;
  p.exposure = exposure;
  p.window_given = true;
  p.window_low = lo;
  p.window_high = hi;
  p.sigma0 = 1e-45;
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(p, ScanSettings{}, prepared, message)) << message;
  EXPECT_EQ(prepared.events_outside, 2);
  const PreparedMass& m = prepared.masses[0];
  EXPECT_NEAR(m.mu0, mu0, 1e-9 * mu0);
  const std::vector<double> inside = {2.25, 5.0, 6.66, 9.1, 14.0};
  ASSERT_EQ(m.fs.size(), inside.size());
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const double exact = exposure * ProductIntegral(7.0, -0.3, 0.2, 0.05, lo, inside[i]) / mu0;
    EXPECT_NEAR(m.fs[i], exact, 1e-9 * exact) << "event at " << inside[i];
    EXPECT_EQ(m.energies[i], inside[i]);
  }
}

TEST(Density, TakesTheRateAsZeroOutsideItsGrid) {
  // The rate's grid covers 3 to 8 only; the window 0 to 10.
  const Curve rate = Line(2.0, 0.5, {3.0, 5.5, 8.0});
  const Density d(rate, nullptr, 1.0, 0.0, 10.0);
  const double exact = ProductIntegral(2.0, 0.5, 1.0, 0.0, 3.0, 8.0);
  EXPECT_NEAR(d.total(), exact, 1e-12 * exact);
  EXPECT_EQ(d.cumulative(2.9), 0.0);
  EXPECT_NEAR(d.cumulative(9.0), exact, 1e-12 * exact);
  const double at4 = ProductIntegral(2.0, 0.5, 1.0, 0.0, 3.0, 4.0);
  EXPECT_NEAR(d.cumulative(4.0), at4, 1e-12 * at4);
}

TEST(Density, InverseGivesTheEnergyOfAnIntegral) {
  const Curve rate = Line(5.0, -0.2, {0.0, 1.0, 2.5, 7.0, 12.0, 20.0});
  const Density d(rate, nullptr, 3.0, 0.5, 19.0);
  for (double t : {0.0, 1e-6, 0.1, 0.37, 0.5, 0.9, 0.999999}) {
    const double e = d.inverse(t * d.total());
    EXPECT_NEAR(d.cumulative(e), t * d.total(), 1e-12 * d.total()) << t;
    EXPECT_GE(e, 0.5);
    EXPECT_LE(e, 19.0);
  }
}

// The walked search of increasing energies gives the searched value bit for bit: energies below
// the window, on the grid nodes (where a cell starts) and just beside them, repeated, above the
// window; and a cell kept from a later energy (a smaller one after it is searched afresh).
TEST(Density, CumulativeWalkedOnGivesTheSearchedValue) {
  const Curve rate = Line(5.0, -0.2, {0.0, 1.0, 2.5, 7.0, 12.0, 20.0});
  const Curve eff = Line(0.9, -0.04, {0.0, 3.3, 6.0, 20.0});
  const Density d(rate, &eff, 2.0, 0.5, 19.0);
  std::vector<double> energies = {0.0, 0.5, 0.75, 1.0, 2.5, 2.5, 3.3, 7.0, 18.99, 19.0, 25.0};
  for (const double node : {1.0, 2.5, 3.3, 6.0, 7.0, 12.0}) {
    energies.push_back(std::nextafter(node, 0.0));
    energies.push_back(std::nextafter(node, 30.0));
  }
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(0.0, 20.0);
  for (int i = 0; i < 500; ++i) energies.push_back(u(g));
  std::sort(energies.begin(), energies.end());
  std::size_t cell = 0;
  for (const double e : energies) {
    const double walked = d.cumulative(e, cell);
    ASSERT_EQ(walked, d.cumulative(e)) << e;
  }
  for (const double e : {15.0, 3.0, 0.6, 12.5}) {
    const double walked = d.cumulative(e, cell);
    ASSERT_EQ(walked, d.cumulative(e)) << "after a later energy: " << e;
  }
}

// An exponential rate exp(-E / s) on a uniform grid of step h over [0, 10].
Curve Exponential(double s, double h) {
  Curve c;
  for (int i = 0; i * h <= 10.0 + 1e-12; ++i) {
    c.x.push_back(i * h);
    c.y.push_back(std::exp(-i * h / s));
  }
  return c;
}

// The closed-form inverse with its polishing step against the bisection to the last bits (the
// smallest energy whose computed integral reaches the target): within 4 units in the last place
// of the energy, plus the energy that a change of the target by 64 roundings moves the root
// (64 eps want / density), which is what a root of a nearly flat integral is known to. Cases:
// a constant rate (zero slope), rising and falling rates, a rising rate from 0 (density 0 at
// the window's start), a rate that reaches 0 inside the window and stays there for a cell, a
// sloped efficiency (the cubic cell integral), a steep exponential (densities down to e^-190 of
// the first), a rate of 1e-200 on two cells (nearly zero density); targets spread over the whole
// integral, at its ends and on both sides of the cell ends.
TEST(Density, InverseIsWithinAFewUlpsOfTheBisectionsRoot) {
  const Curve constant = Line(3.0, 0.0, {0.0, 2.0, 6.0, 20.0});
  const Curve falling = Line(5.0, -0.2, {0.0, 1.0, 2.5, 7.0, 12.0, 20.0});
  const Curve rising = Line(0.0, 0.7, {0.0, 3.0, 4.0, 20.0});
  Curve to_zero;
  to_zero.x = {0.0, 5.0, 10.0, 20.0};
  to_zero.y = {2.0, 0.0, 0.0, 3.0};
  Curve tiny;
  tiny.x = {0.0, 3.0, 6.0, 8.0, 20.0};
  tiny.y = {1e-200, 1e-200, 2.0, 1e-200, 1e-200};
  const Curve eff = Line(0.9, -0.04, {0.0, 6.0, 20.0});
  const Curve steep = Exponential(0.05, 0.5);
  struct Case {
    const char* what;
    const Curve* rate;
    const Curve* factor;
    double lo;
  };
  const Case cases[] = {{"constant", &constant, nullptr, 0.5}, {"falling", &falling, nullptr, 0.5},
                        {"rising from 0", &rising, nullptr, 0.0}, {"to zero", &to_zero, nullptr, 0.5},
                        {"falling x efficiency", &falling, &eff, 0.5},
                        {"to zero x efficiency", &to_zero, &eff, 0.5},
                        {"steep", &steep, nullptr, 0.5}, {"tiny", &tiny, nullptr, 0.5},
                        {"tiny x efficiency", &tiny, &eff, 0.0}};
  std::mt19937_64 g(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  constexpr double eps = std::numeric_limits<double>::epsilon();
  for (const Case& c : cases) {
    const Density d(*c.rate, c.factor, 2.0, c.lo, 9.5);
    const auto density = [&](double e) { return 2.0 * (*c.rate)(e) * (c.factor ? (*c.factor)(e) : 1.0); };
    std::vector<double> targets = {1e-300, 1e-12, 1.0 - 1e-15, 0.5};
    for (int i = 0; i < 3000; ++i) targets.push_back(u(g));
    for (const double e : {1.0, 2.5, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}) {
      const double f = d.cumulative(e) / d.total();
      targets.push_back(f);
      targets.push_back(std::nextafter(f, 0.0));
      targets.push_back(std::nextafter(f, 1.0));
    }
    double worst = 0.0;  // in units in the last place, where the root is well conditioned
    for (const double t : targets) {
      const double want = t * d.total();
      const double e = d.inverse(want), b = d.inverse_by_bisection(want);
      const double ulp = std::nextafter(b, 1e300) - b;
      const double flat = 64.0 * eps * want / density(b);
      ASSERT_LE(std::fabs(e - b), 4.0 * ulp + flat)
          << c.what << ": target " << t << ", " << (e - b) / ulp << " ulps, density " << density(b);
      ASSERT_GE(e, d.lo());
      ASSERT_LE(e, d.hi());
      if (flat < ulp) worst = std::max(worst, std::fabs(e - b) / ulp);
    }
    EXPECT_LE(worst, 4.0) << c.what;
  }
}

// Energies drawn by the inverse at uniform fractions follow the spectrum: 200,000 draws of a
// falling rate 5 - 0.2 E on [0.5, 19] (fixed seed) in 40 bins of equal probability by the
// closed-form integral; the chi-square statistic has mean 39 and standard deviation
// sqrt(2 x 39) = 8.8 for a correct inverse, so 39 + 5 x 8.8 = 83 is a five-sigma bound (a bin
// moved by 1 % of its content, 50 draws, adds about 5 to it).
TEST(Density, DrawnEnergiesFollowTheSpectrum) {
  const Curve rate = Line(5.0, -0.2, {0.0, 1.0, 2.5, 7.0, 12.0, 20.0});
  const double lo = 0.5, hi = 19.0;
  const Density d(rate, nullptr, 1.0, lo, hi);
  const double total = ProductIntegral(5.0, -0.2, 1.0, 0.0, lo, hi);
  constexpr int kBins = 40, kDraws = 200000;
  // Bin edges: the energies where the closed-form integral reaches k / kBins of the total
  // (5 (E - lo) - 0.1 (E^2 - lo^2) = want, solved as a quadratic).
  std::vector<double> edges;
  for (int k = 0; k <= kBins; ++k) {
    const double want = total * k / kBins;
    const double c = 5.0 * lo - 0.1 * lo * lo + want;  // 0.1 E^2 - 5 E + c = 0
    edges.push_back((5.0 - std::sqrt(25.0 - 0.4 * c)) / 0.2);
  }
  std::vector<int> count(kBins, 0);
  std::mt19937_64 g(20270102);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < kDraws; ++i) {
    const double e = d.inverse(u(g) * d.total());
    const auto it = std::upper_bound(edges.begin(), edges.end(), e);
    const int bin = std::clamp(static_cast<int>(it - edges.begin()) - 1, 0, kBins - 1);
    ++count[static_cast<std::size_t>(bin)];
  }
  const double expect = static_cast<double>(kDraws) / kBins;
  double chi2 = 0.0;
  for (int n : count) chi2 += (n - expect) * (n - expect) / expect;
  EXPECT_LT(chi2, 83.0);
}


TEST(Density, CoarseGridEstimateBoundsTheTrueErrorsOfMu0AndTheFractions) {
  // The interpolant of a smooth rate differs from the rate. The estimate 2 E / mu0 must be at
  // least the true relative error of mu0 (which goes straight into sigma_limit) and the true
  // largest error of a cumulative fraction, and within a small factor of the mu0 error (for an
  // exponential the fractions' errors largely cancel between numerator and denominator, so they
  // can lie far below it), for coarse and fine grids alike.
  const double s = 1.5, lo = 0.5, hi = 9.0;
  for (double h : {0.5, 0.2, 0.05, 0.01}) {
    const Density d(Exponential(s, h), nullptr, 1.0, lo, hi);
    auto exact_cum = [&](double e) { return s * (std::exp(-lo / s) - std::exp(-e / s)); };
    const double mu0 = exact_cum(hi);
    double worst = 0.0;
    for (double e = lo; e <= hi; e += 0.0137)
      worst = std::max(worst, std::fabs(d.cumulative(e) / d.total() - exact_cum(e) / mu0));
    const double mu0_error = std::fabs(d.total() / mu0 - 1.0);
    const double estimate = 2.0 * d.error_estimate() / d.total();
    EXPECT_GE(estimate, worst) << "h " << h;
    EXPECT_GE(estimate, mu0_error) << "h " << h;
    EXPECT_LE(estimate, 4.0 * mu0_error) << "h " << h;
  }
}

TEST(PrepareSpectraScan, WarnsAboutACoarseGridAndEventsOffTheGrid) {
  SpectraProblem p;
  p.energies = {1.0, 2.0, 9.995};
  p.masses = {10.0, 20.0};
  p.spectra = {Exponential(1.0, 0.5), Exponential(1.0, 0.01)};
  p.spectra[1].x.pop_back();  // the fine grid ends just below 10
  p.spectra[1].y.pop_back();
  for (auto& c : p.spectra) {  // both start at 1
    c.x.erase(c.x.begin());
    c.y.erase(c.y.begin());
  }
  p.window_given = true;
  p.window_low = 0.0;
  p.window_high = 10.0;
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(p, ScanSettings{}, prepared, message)) << message;
  auto has = [](const PreparedMass& m, const std::string& part) {
    for (const auto& w : m.warnings)
      if (w.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(prepared.masses[0], "too coarse"));
  EXPECT_FALSE(has(prepared.masses[1], "too coarse"));
  // 0.5 step: the grid starts at 0.5 (event 1.0 inside); fine grid: 0.01 .. 9.99.
  EXPECT_FALSE(has(prepared.masses[0], "outside the spectrum's grid"));
  EXPECT_TRUE(has(prepared.masses[1], "1 event lies outside the spectrum's grid"));
}

// The warnings of a prepared scan that contain `part` (per mass and for the whole scan).
int CountWarnings(const PreparedScan& prepared, const std::string& part) {
  int count = 0;
  for (const auto& w : prepared.warnings) count += w.find(part) != std::string::npos;
  for (const auto& m : prepared.masses)
    for (const auto& w : m.warnings) count += w.find(part) != std::string::npos;
  return count;
}

// A falling recoil spectrum on a fine grid (step 0.1 from 0 to 100): its own estimate is far
// below 1e-3, so any warning comes from the other curves.
Curve FineRecoilSpectrum(double scale) {
  Curve c;
  for (int i = 0; i <= 1000; ++i) {
    c.x.push_back(0.1 * i);
    c.y.push_back(std::exp(-0.1 * i / scale));
  }
  return c;
}

TEST(PrepareSpectraScan, TakesAThresholdStepOrAKinkAtGridNodesAsExact) {
  // The interpolant of an efficiency that is 0 up to 2.999 and 0.5 from 3.0 on is that step
  // itself (up to the 0.001 wide ramp the user chose): the fractions are exact, no warning. The
  // same for a linear turn-on (kinks at 2 and 4) and a spectrum that ends at an endpoint kink.
  struct Case {
    const char* name;
    Curve efficiency;
  };
  const Case cases[] = {
      {"threshold step", Curve{{0.0, 2.999, 3.0, 100.0}, {0.0, 0.0, 0.5, 0.5}}},
      {"linear turn-on", Curve{{0.0, 2.0, 4.0, 100.0}, {0.0, 0.0, 0.5, 0.5}}},
      {"step and plateau", Curve{{0.0, 2.999, 3.0, 50.0, 50.001, 100.0}, {0, 0, 0.5, 0.5, 0.9, 0.9}}},
  };
  for (const Case& c : cases) {
    SpectraProblem p;
    p.energies = {3.5, 4.2, 7.7, 12.0, 30.0};
    p.masses = {5.0, 50.0};
    p.spectra = {FineRecoilSpectrum(2.0), FineRecoilSpectrum(20.0)};
    p.efficiency = c.efficiency;
    PreparedScan prepared;
    std::string message;
    ASSERT_TRUE(PrepareSpectraScan(p, ScanSettings{}, prepared, message)) << message;
    EXPECT_EQ(CountWarnings(prepared, "too coarse"), 0) << c.name;
    for (const PreparedMass& m : prepared.masses) EXPECT_LT(m.fraction_error, 1e-3) << c.name;
  }
  // A spectrum that falls linearly to 0 at 40 and stays 0 (a kinematic endpoint at a node).
  SpectraProblem p;
  p.energies = {1.0, 2.0};
  p.masses = {10.0};
  Curve endpoint;
  for (int i = 0; i <= 100; ++i) {
    endpoint.x.push_back(i);
    endpoint.y.push_back(std::max(0.0, 40.0 - i));
  }
  p.spectra = {endpoint};
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(p, ScanSettings{}, prepared, message)) << message;
  EXPECT_EQ(prepared.masses[0].fraction_error, 0.0);
}

TEST(PrepareSpectraScan, NamesTheCoarseCurveAndItsEnergiesAndNeverEstimatesAFractionErrorAboveOne) {
  // Each curve in turn is smooth but sampled every 10 keV below 30 keV and every 1 keV above;
  // the warning must name that curve and the energies whose cells carry the estimate.
  auto coarse_then_fine = [](auto f) {
    Curve c;
    for (double e : {0.0, 10.0, 20.0}) {
      c.x.push_back(e);
      c.y.push_back(f(e));
    }
    for (int e = 30; e <= 100; ++e) {
      c.x.push_back(e);
      c.y.push_back(f(e));
    }
    return c;
  };
  const Curve coarse_spectrum = coarse_then_fine([](double e) { return std::exp(-e / 20.0); });
  const Curve coarse_efficiency =
      coarse_then_fine([](double e) { return 1.0 - std::exp(-e / 10.0); });
  const Curve coarse_background = coarse_spectrum;
  struct Case {
    const char* name;
    bool spectrum, efficiency, background;
    const char* words;
  };
  const Case cases[] = {
      {"spectrum", true, false, false, "the spectrum's grid is too coarse"},
      {"efficiency", false, true, false, "the efficiency's grid is too coarse"},
      {"background", false, false, true, "the background spectrum's grid is too coarse"},
  };
  for (const Case& c : cases) {
    SpectraProblem p;
    p.energies = {1.0, 5.0, 12.0};
    p.masses = {10.0};
    p.spectra = {c.spectrum ? coarse_spectrum : FineRecoilSpectrum(20.0)};
    if (c.efficiency) p.efficiency = coarse_efficiency;
    if (c.background) p.background = coarse_background;
    ScanSettings settings;
    settings.energy_unit = "keV";
    PreparedScan prepared;
    std::string message;
    ASSERT_TRUE(PrepareSpectraScan(p, settings, prepared, message)) << message;
    EXPECT_EQ(CountWarnings(prepared, "too coarse"), 1) << c.name;
    EXPECT_EQ(CountWarnings(prepared, c.words), 1) << c.name;
    // The cells that carry the estimate are the coarse ones, below 30.
    EXPECT_EQ(CountWarnings(prepared, "from 0 to 20 keV:") + CountWarnings(prepared, "from 0 to 30 keV:"), 1)
        << c.name;
  }
  // A three-point efficiency has one second difference, which cannot be told from curvature; a
  // jump of 1 in its last unit of energy then gives an estimate far above 1 (about 6000 before
  // the bound), and a fraction cannot be off by more than 1.
  SpectraProblem p;
  p.energies = {1.0, 99.5};
  p.masses = {10.0};
  p.spectra = {FineRecoilSpectrum(20.0)};
  p.efficiency = Curve{{0.0, 99.0, 100.0}, {0.0, 0.0, 1.0}};
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(p, ScanSettings{}, prepared, message)) << message;
  EXPECT_EQ(prepared.masses[0].fraction_error, 1.0);
  EXPECT_EQ(CountWarnings(prepared, "may be off by about 1, above"), 1);
}

TEST(CheckCurve, RefusesEnergiesAndValuesOfDifferentLengthsBeforeReadingThem) {
  // 4000 energies and one value: every check past the first point would read beyond the values.
  Curve c;
  for (int i = 0; i < 4000; ++i) c.x.push_back(i);
  c.y = {1.0};
  std::string message;
  EXPECT_FALSE(CheckCurve(c, "spectrum of mass 10", false, message));
  EXPECT_EQ(message, "spectrum of mass 10: 4000 energies but 1 values (one value per energy is needed)");
  c.y.assign(4001, 1.0);
  EXPECT_FALSE(CheckCurve(c, "efficiency curve", true, message));
  EXPECT_EQ(message, "efficiency curve: 4000 energies but 4001 values (one value per energy is needed)");
}

TEST(CheckCurve, RefusesNaNAndInfinitiesNamingThePoint) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> x, y;
    bool efficiency;
    const char* message;
  };
  const Case cases[] = {
      {{0, 1, 2}, {1, nan, 1}, false, "rate: point 1: value nan is not a finite number"},
      {{0, 1, 2}, {1, 1, inf}, false, "rate: point 2: value inf is not a finite number"},
      {{0, 1, 2}, {nan, 0.5, 0.5}, true, "rate: point 0: efficiency nan is not a finite number"},
      {{0, 1, inf}, {1, 1, 1}, false, "rate: point 2: energy inf is not a finite number"},
      {{nan, 1, 2}, {1, 1, 1}, false, "rate: point 0: energy nan is not a finite number"},
      {{0, 1, 2}, {1, -inf, 1}, false, "rate: point 1: value -inf is not a finite number"},
  };
  for (const Case& k : cases) {
    Curve c;
    c.x = k.x;
    c.y = k.y;
    std::string message;
    EXPECT_FALSE(CheckCurve(c, "rate", k.efficiency, message)) << k.message;
    EXPECT_EQ(message, k.message);
  }
}

// One mass on a flat spectrum 0 .. 10, events at 2 and 5.
SpectraProblem Flat(double rate) {
  SpectraProblem p;
  p.energies = {2.0, 5.0};
  p.masses = {10.0};
  p.spectra = {Line(rate, 0.0, {0.0, 5.0, 10.0})};
  p.sigma0 = 1e-45;
  return p;
}

TEST(PrepareSpectraScan, RefusesAnOverflowingMu0) {
  struct Case {
    double rate, exposure;
  };
  for (const Case k : {Case{1.0, 1e308}, Case{1e308, 1.0}, Case{1e300, 1e10}}) {
    SpectraProblem p = Flat(k.rate);
    p.exposure = k.exposure;
    PreparedScan prepared;
    std::string message;
    EXPECT_FALSE(PrepareSpectraScan(p, ScanSettings{}, prepared, message)) << k.rate << " " << k.exposure;
    // inf, or nan where an infinite rate meets a cell's zero width.
    EXPECT_EQ(message.rfind("mass 10: the expected signal count mu0 is not a finite number (", 0), 0u)
        << message;
    EXPECT_NE(message.find("): the rates times the exposure overflow"), std::string::npos) << message;
  }
}

TEST(PrepareSpectraScan, RefusesPseudoExperimentsOfABackgroundTooLargeForTheEngine) {
  // mu_b = 10 x 5e4 = 5e5 expected events: every pseudo-experiment would hold more than the
  // engine's 149,999.
  SpectraProblem p = Flat(1.0);
  p.background = Line(5e4, 0.0, {0.0, 10.0});
  ScanSettings s;
  s.expected = 10;
  PreparedScan prepared;
  std::string message;
  EXPECT_FALSE(PrepareSpectraScan(p, s, prepared, message));
  EXPECT_NE(message.find("--expected: the background spectrum expects 5e+05 events"),
            std::string::npos) << message;
  // 1.49e5 + 5 sqrt(1.49e5) = 150,930 is over the limit too; 1.4e5 + 1,871 is not.
  p.background = Line(1.49e4, 0.0, {0.0, 10.0});
  EXPECT_FALSE(PrepareSpectraScan(p, s, prepared, message));
  p.background = Line(1.4e4, 0.0, {0.0, 10.0});
  EXPECT_TRUE(PrepareSpectraScan(p, s, prepared, message)) << message;
  EXPECT_FALSE(prepared.count_cdf.empty());
  // Without pseudo-experiments a background of 5e8 events is only the known background: no
  // table of its count is built (5e8 entries, 4 GB).
  p.background = Line(5e7, 0.0, {0.0, 10.0});
  s.expected = 0;
  ASSERT_TRUE(PrepareSpectraScan(p, s, prepared, message)) << message;
  EXPECT_EQ(prepared.mub, 5e8);
  EXPECT_TRUE(prepared.count_cdf.empty());
}

TEST(DrawPseudoExperiment, DrawsNoEnergyForACountAboveTheEnginesLimit) {
  SpectraProblem p = Flat(1.0);
  p.background = Line(1.0, 0.0, {0.0, 10.0});
  ScanSettings s;
  s.expected = 1;
  PreparedScan prepared;
  std::string message;
  ASSERT_TRUE(PrepareSpectraScan(p, s, prepared, message)) << message;
  // A count table whose every draw is 200,000 events.
  prepared.count_cdf.assign(200001, 0.0);
  prepared.count_cdf.back() = 1.0;
  std::vector<double> energies{1.0}, fs{0.1}, fb{0.1};
  EXPECT_FALSE(DrawPseudoExperiment(prepared, 0, 1, 0, energies, fs, fb));
  EXPECT_TRUE(energies.empty());
  EXPECT_TRUE(fs.empty());
  EXPECT_TRUE(fb.empty());
}

TEST(OrderQuantile, IsTheSmallestValueWithEnoughValuesAtOrBelowIt) {
  // Definition check on many random sets: Q has #{x <= Q} >= qN and #{x < Q} < qN.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int n : {1, 2, 3, 7, 10, 99, 100, 1000}) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) x = std::floor(u(rng) * 20.0);  // ties
    std::sort(v.begin(), v.end());
    for (double q : {0.025, 0.16, 0.5, 0.84, 0.975}) {
      const double qv = OrderQuantile(v, q);
      const auto at_or_below = std::count_if(v.begin(), v.end(), [&](double x) { return x <= qv; });
      const auto below = std::count_if(v.begin(), v.end(), [&](double x) { return x < qv; });
      EXPECT_GE(static_cast<double>(at_or_below), q * n - 1e-9) << n << " " << q;
      EXPECT_LT(static_cast<double>(below), q * n - 1e-9) << n << " " << q;
    }
  }
  // Ten values 1 .. 10: the ceil(qN)-th.
  const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(OrderQuantile(ten, 0.5), 5);
  EXPECT_EQ(OrderQuantile(ten, 0.16), 2);
  EXPECT_EQ(OrderQuantile(ten, 0.84), 9);
  EXPECT_EQ(OrderQuantile(ten, 0.025), 1);
  EXPECT_EQ(OrderQuantile(ten, 0.975), 10);
}

TEST(Sha256, MatchesThePublishedTestVectors) {
  // FIPS 180-2 examples.
  EXPECT_EQ(common::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(common::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace upperlim_scan
