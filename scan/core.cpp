// The mass scan: preparation of every mass, then the limits, spread over threads.
#include "scan/core.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/events.h"
#include "common/text.h"
#include "common/work.h"
#include "upperlim/engine.h"
#include "scan/rng.h"

namespace upperlim_scan {
namespace {

// Computes an upper limit per mass, and the spread of limits that background alone would give,
// from event energies with signal curves or from ready-made fractions. A preparation step checks
// the input and reduces each mass to an expected count mu0 and sorted event fractions; RunScan
// then turns these into limits and scales them by sigma0 / mu0 into cross-sections. Preparation
// must succeed first, with the same settings, because the pseudo-experiments draw from the
// background integral and count table it stores. During the parallel part the prepared scan is
// only read, and each task writes result slots of its own.
std::string Num(double v) { return common::MessageReal(v); }

std::string MassName(double mass) { return "mass " + Num(mass); }

// P(N <= n), n = 0 .. ceil(mu + 15 sqrt(mu) + 30), for N ~ Poisson(mu): the tail beyond the
// table is far below one in 2^53.
std::vector<double> PoissonCdf(double mu) {
  std::vector<double> cdf;
  // Without a positive mean the table is the single entry 1, so a uniform below 1 draws 0 events.
  // The negated test sends NaN here too.
  if (!(mu > 0.0)) {
    cdf.push_back(1.0);
    return cdf;
  }
  // The table ends 15 standard deviations plus 30 counts above the mean: for mu = 4 that is 4 + 30
  // + 30 = 64, so 65 entries. The fixed 30 keeps enough tail when mu is small and its square root
  // says little.
  const std::int64_t nmax = static_cast<std::int64_t>(std::ceil(mu + 15.0 * std::sqrt(mu) + 30.0));
  double sum = 0.0;
  for (std::int64_t n = 0; n <= nmax; ++n) {
    const double dn = static_cast<double>(n);
    // Each term is built from logarithms because mu^n and n! would overflow separately for large
    // n, although their ratio is an ordinary number. The terms are not negative, so the running
    // sum never falls, as the binary search in PoissonDraw requires.
    sum += std::exp(dn * std::log(mu) - mu - std::lgamma(dn + 1.0));
    cdf.push_back(sum);
  }
  return cdf;
}

// Smallest n with u < P(N <= n); the table's last n beyond it.
std::int64_t PoissonDraw(const std::vector<double>& cdf, double u) {
  // upper_bound finds the first entry strictly above u. With the table 0.2, 0.6, 1.0, u = 0.1
  // gives 0, u = 0.2 gives 1 and u = 0.7 gives 2.
  const auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
  // Rounding can leave the last sum a little below 1, so u may lie beyond it. An empty table gives
  // -1 here, which DrawPseudoExperiment takes as a sign that no counts were prepared.
  if (it == cdf.end()) return static_cast<std::int64_t>(cdf.size()) - 1;
  return static_cast<std::int64_t>(it - cdf.begin());
}

double Fraction(double part, double total) {
  // A total of 0 or NaN gives 0 instead of a division by zero. The clamp below keeps a ratio that
  // rounding pushed slightly past 1 inside the range of a fraction.
  if (!(total > 0.0)) return 0.0;
  return std::clamp(part / total, 0.0, 1.0);
}

// "the CURVE grid is too coarse from A to B UNIT: the WHAT may be off by about X, above the
// accuracy Y (--grid-accuracy)": X rounded to six decimals.
std::string CoarseGridWarning(const std::string& curve, const GridError& g, double share,
                              const std::string& what, const ScanSettings& settings) {
  std::string where;
  // A NaN lower bound means the error has no known place, and the range is then left out of the
  // text.
  if (!std::isnan(g.low))
    where = " from " + Num(g.low) + " to " + Num(g.high) +
            (settings.energy_unit.empty() ? "" : " " + settings.energy_unit);
  return "the " + curve + " grid" + (curve.find(" and ") != std::string::npos ? "s are" : " is") +
         " too coarse" + where + ": the " + what + " may be off by about " +
         common::ShortestReal(std::round(share * 1e6) / 1e6) + ", above the accuracy " +
         Num(settings.grid_accuracy) + " (--grid-accuracy)";
}

}  // namespace

// Only cl and the index are filled in; the rest of the problem keeps its defaults, so this can be
// asked before there are any events.
upperlim::Status SettingsCheck(const ScanSettings& s) {
  upperlim::Problem p;
  p.cl = s.cl;
  p.fmin_index = s.ifmin;
  return upperlim::check_problem(p).status;
}

namespace {

// Stops at the first setting refused and writes message only then. Both preparations call it
// before they look at their data.
bool CheckSettings(const ScanSettings& s, std::string& message) {
  switch (SettingsCheck(s)) {
    case upperlim::Status::cl_out_of_range:
      message = "confidence level " + Num(s.cl) + " is outside [0.8, 0.995]";
      return false;
    case upperlim::Status::fmin_index_out_of_range:
      message = "minimum-fraction index " + std::to_string(s.ifmin) + " is outside 1 to 7";
      return false;
    // Other statuses, ok among them, go on to the scan's own checks below.
    default: break;
  }
  if (s.expected < 0) {
    message = "the number of pseudo-experiments is negative";
    return false;
  }
  if (s.expected > kMaxExpected) {
    message = "--expected: " + std::to_string(s.expected) + " is above " +
              std::to_string(kMaxExpected) + " pseudo-experiments per mass";
    return false;
  }
  // RunScan starts its loop over k at shard_index, steps by shard_count and also divides by it, so
  // a count of 0 would neither end the loop nor give a quotient. Index 0 of count 1 is the whole
  // set.
  if (s.shard_count < 1 || s.shard_index < 0 || s.shard_index >= s.shard_count) {
    message = "shard " + std::to_string(s.shard_index) + " of " + std::to_string(s.shard_count) +
              " does not exist (shards are numbered 0 to N-1)";
    return false;
  }
  // Written as a negation so that NaN is refused as well.
  if (!(s.grid_accuracy > 0.0)) {
    message = "the grid accuracy must be positive";
    return false;
  }
  return true;
}

}  // namespace

// Checks the settings, then the curves, the window and the events, and only then integrates, as
// each step relies on the one before. out is reset at the start and may be partly filled when this
// returns false, so it is usable only after true.
bool PrepareSpectraScan(const SpectraProblem& p, const ScanSettings& settings,
                        PreparedScan& out, std::string& message) {
  out = PreparedScan{};
  out.from_spectra = true;
  if (!CheckSettings(settings, message)) return false;
  if (p.masses.empty()) {
    message = "no masses: the spectra hold no mass";
    return false;
  }
  if (p.masses.size() != p.spectra.size()) {
    message = "the number of masses and of spectra differ";
    return false;
  }
  if (!(p.sigma0 > 0.0) || !std::isfinite(p.sigma0)) {
    message = "the reference cross-section must be positive, not " + Num(p.sigma0);
    return false;
  }
  if (!(p.exposure > 0.0) || !std::isfinite(p.exposure)) {
    message = "the exposure must be positive, not " + Num(p.exposure);
    return false;
  }
  // Indices are sorted rather than the masses, because masses and spectra are parallel arrays and
  // must stay paired.
  std::vector<std::size_t> order(p.masses.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return p.masses[a] < p.masses[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    const double m = p.masses[order[i]];
    if (!std::isfinite(m) || !(m > 0.0)) {
      message = "mass " + Num(m) + " is not positive";
      return false;
    }
    // Equal masses are neighbours in the sorted order, so one look back finds a duplicate. The
    // mass also selects the random stream in DrawPseudoExperiment, so two equal masses would share
    // their draws.
    if (i > 0 && m == p.masses[order[i - 1]]) {
      message = MassName(m) + " has two spectra";
      return false;
    }
    const Curve& c = p.spectra[order[i]];
    if (c.x.empty()) {
      message = MassName(m) + " has no spectrum";
      return false;
    }
    if (!CheckCurve(c, "spectrum of " + MassName(m), false, message)) return false;
  }
  if (!p.efficiency.empty() && !CheckCurve(p.efficiency, "efficiency curve", true, message))
    return false;
  if (!p.background.empty() && !CheckCurve(p.background, "background spectrum", false, message))
    return false;

  // The window: as given, else the spectra's whole range.
  double lo = p.window_low, hi = p.window_high;
  // Without a given window it spans the union of the spectra's grids: grids of 1 to 10 and 2 to 50
  // give 1 to 50. An event at 20 is then inside the window but off the first grid, which is
  // reported per mass further down.
  if (!p.window_given) {
    lo = p.spectra[0].front();
    hi = p.spectra[0].back();
    for (const Curve& c : p.spectra) {
      lo = std::min(lo, c.front());
      hi = std::max(hi, c.back());
    }
  }
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo >= 0.0 && hi > lo)) {
    message = "the window " + Num(lo) + ":" + Num(hi) + " is not an energy range (0 <= EMIN < EMAX)";
    return false;
  }
  out.window_low = lo;
  out.window_high = hi;
  // An efficiency curve that stops short of the window is refused, unlike a spectrum or background
  // that does so, which counts as 0 beyond its grid and only brings a warning.
  if (!p.efficiency.empty() && (p.efficiency.front() > lo || p.efficiency.back() < hi)) {
    message = "the efficiency curve covers " + Num(p.efficiency.front()) + " to " +
              Num(p.efficiency.back()) + ", not the whole window " + Num(lo) + " to " + Num(hi);
    return false;
  }

  // The events inside the window, sorted.
  out.events_read = static_cast<std::int64_t>(p.energies.size());
  std::vector<double> inside;
  for (std::size_t i = 0; i < p.energies.size(); ++i) {
    const double e = p.energies[i];
    if (!std::isfinite(e) || e < 0.0) {
      message = "event " + std::to_string(i + 1) + " has the energy " + Num(e) +
                " (energies must be finite and not negative)";
      return false;
    }
    // Both window edges belong to the window. An event outside is counted and dropped, yet its
    // energy must still have passed the check above.
    if (e >= lo && e <= hi) inside.push_back(e);
    else ++out.events_outside;
  }
  std::sort(inside.begin(), inside.end());
  // The cap applies after the window cut, so a longer list of events is accepted if few enough of
  // them fall inside.
  if (static_cast<std::int64_t>(inside.size()) > kMaxScanEvents) {
    message = std::to_string(inside.size()) + " events in the window, more than the " +
              std::to_string(kMaxScanEvents) + " the engine takes";
    return false;
  }
  if (settings.expected > 0 && p.background.empty()) {
    message = "--expected needs a background model (--background-spectrum) to draw the "
              "pseudo-experiments from";
    return false;
  }

  // Background.
  std::vector<double> fb_obs;
  if (!p.background.empty()) {
    out.have_background = true;
    // No efficiency and a factor of 1: the background curve already gives expected events, so
    // neither the efficiency nor the exposure is applied to it.
    out.background = Density(p.background, nullptr, 1.0, lo, hi);
    out.mub = out.background.total();
    if (p.background.front() > lo || p.background.back() < hi)
      out.warnings.push_back("the background spectrum covers " + Num(p.background.front()) +
                             " to " + Num(p.background.back()) + " only, not the window " +
                             Num(lo) + " to " + Num(hi) + "; it is taken as 0 outside its grid");
    if (!(out.mub > 0.0))
      out.warnings.push_back("the background spectrum is 0 in the window: no known background");
    // A background that is 0 in the window is not subtracted even when the settings ask for it,
    // since no background fractions could be formed from it. It can still serve
    // pseudo-experiments, which then hold no events.
    out.subtract = settings.subtract_background && out.mub > 0.0;
    if (!std::isfinite(out.mub)) {
      message = "the background spectrum's expected count in the window is not a finite number (" +
                Num(out.mub) + ")";
      return false;
    }
    if (settings.expected > 0) {
      // The count table and the draws cost memory and time in proportion to mu_b, and a
      // pseudo-experiment of more events than the engine takes cannot be computed: refuse a
      // background whose counts reach that limit more than about once in 3 million draws
      // (five standard deviations).
      if (out.mub + 5.0 * std::sqrt(out.mub) > static_cast<double>(kMaxScanEvents)) {
        message = "--expected: the background spectrum expects " + Num(out.mub) +
                  " events in the window; pseudo-experiments of more than " +
                  std::to_string(kMaxScanEvents) +
                  " events cannot be computed, so the expected count plus five standard "
                  "deviations must stay below that";
        return false;
      }
      // One table serves every mass, because the count depends on mub alone.
      out.count_cdf = PoissonCdf(out.mub);
    }
    if (out.mub > 0.0) {
      const GridError& g = out.background.rate_error();
      // The factor 2 allows for an error in both the partial integral and the total that form a
      // fraction. An error of 0.1 on a total of 100 gives 0.002, which is above the default
      // accuracy of 0.001.
      const double share = std::min(1.0, 2.0 * g.error / out.mub);
      if (share > settings.grid_accuracy)
        out.warnings.push_back(CoarseGridWarning("background spectrum's", g, share,
                                                 "background fractions", settings));
    }
    for (double e : inside) fb_obs.push_back(Fraction(out.background.cumulative(e), out.mub));
  }

  // Masses are stored in increasing order, so the mass index used by RunScan and
  // DrawPseudoExperiment refers to this order and not to the caller's.
  for (std::size_t i : order) {
    PreparedMass pm;
    pm.mass = p.masses[i];
    pm.sigma0 = p.sigma0;
    const Curve& rate = p.spectra[i];
    pm.signal = Density(rate, p.efficiency.empty() ? nullptr : &p.efficiency, p.exposure, lo, hi);
    pm.mu0 = pm.signal.total();
    // Only an overflowing or NaN count stops the scan. A mu0 of 0 is kept with a warning, and
    // RunScan gives that mass a status instead of a limit.
    if (!std::isfinite(pm.mu0)) {
      message = MassName(pm.mass) + ": the expected signal count mu0 is not a finite number (" +
                Num(pm.mu0) + "): the rates times the exposure overflow";
      return false;
    }
    pm.energies = inside;
    // The events are sorted and the integral grows with energy, so fs comes out in increasing
    // order, matching pm.energies index by index. With mu0 = 0 the fractions are all 0.
    for (double e : inside) pm.fs.push_back(Fraction(pm.signal.cumulative(e), pm.mu0));
    if (out.subtract) pm.fb = fb_obs;
    std::int64_t off_grid = 0;
    // These events are kept: with the rate taken as 0 off the grid, one below it gets the fraction
    // 0 and one above it gets 1.
    for (double e : inside)
      if (e < rate.front() || e > rate.back()) ++off_grid;
    if (off_grid > 0)
      pm.warnings.push_back(MassName(pm.mass) + ": " + std::to_string(off_grid) +
                            (off_grid == 1 ? " event lies" : " events lie") +
                            " outside the spectrum's grid (" + Num(rate.front()) + " to " +
                            Num(rate.back()) + "), where its rate is taken as 0");
    pm.grid_judged = pm.signal.judged();
    if (pm.mu0 > 0.0) {
      // A fraction lies in [0, 1]: its error cannot exceed 1, however coarse the grid.
      auto share = [&](const GridError& g) { return std::min(1.0, 2.0 * g.error / pm.mu0); };
      // This estimate covers the spectrum and the efficiency together and decides whether to warn;
      // the separate estimates below only decide which curve the warning names.
      pm.fraction_error = std::min(1.0, 2.0 * pm.signal.error_estimate() / pm.mu0);
      if (!pm.grid_judged)
        pm.warnings.push_back(MassName(pm.mass) +
                              ": fewer than three spectrum grid points in the window; the "
                              "grid's accuracy cannot be judged");
      else if (pm.fraction_error > settings.grid_accuracy) {
        const GridError& r = pm.signal.rate_error();
        const GridError& f = pm.signal.factor_error();
        bool named = false;
        for (const auto& [g, curve] : {std::pair{&r, "spectrum's"}, std::pair{&f, "efficiency's"}})
          if (share(*g) > settings.grid_accuracy) {
            pm.warnings.push_back(MassName(pm.mass) + ": " +
                                  CoarseGridWarning(curve, *g, share(*g), "fractions", settings));
            named = true;
          }
        // With an accuracy of 0.001, two separate shares of 0.0008 name no curve, while a joint
        // estimate of 0.0012 still calls for a warning. It then gives the whole window as the
        // place.
        if (!named)  // neither alone, both together
          pm.warnings.push_back(
              MassName(pm.mass) + ": " +
              CoarseGridWarning("spectrum's and the efficiency's", GridError{0.0, lo, hi},
                                pm.fraction_error, "fractions", settings));
      }
    } else {
      pm.warnings.push_back(MassName(pm.mass) + ": the spectrum is 0 in the window; no limit");
    }
    out.masses.push_back(std::move(pm));
  }
  return true;
}

// Brings ready-made fractions into the same form as the spectra path, but with no energies, window
// or count table. That is why pseudo-experiments are refused here and the interval's energies stay
// NaN in the result.
bool PrepareFractionsScan(const std::vector<FractionsMass>& masses, const ScanSettings& settings,
                          PreparedScan& out, std::string& message) {
  out = PreparedScan{};
  out.from_spectra = false;
  if (!CheckSettings(settings, message)) return false;
  if (masses.empty()) {
    message = "no masses: the fractions file holds no row";
    return false;
  }
  if (settings.expected > 0) {
    message = "--expected needs the spectra (--events and --spectra): a fractions file holds "
              "no energies to draw pseudo-experiments from";
    return false;
  }
  if (!(settings.mub >= 0.0) || !std::isfinite(settings.mub)) {
    message = "the known background must be 0 or positive";
    return false;
  }
  out.mub = settings.mub;
  // Here the background count alone switches the subtraction on; subtract_background is not
  // consulted.
  out.subtract = settings.mub > 0.0;
  std::vector<std::size_t> order(masses.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return masses[a].mass < masses[b].mass; });
  for (std::size_t j = 0; j < order.size(); ++j) {
    const FractionsMass& fm = masses[order[j]];
    if (j > 0 && fm.mass == masses[order[j - 1]].mass) {
      message = MassName(fm.mass) + " appears twice";
      return false;
    }
    if (!(fm.sigma0 > 0.0) || !(fm.mu0 >= 0.0)) {
      message = MassName(fm.mass) + ": sigma0 must be positive and mu0 not negative";
      return false;
    }
    if (static_cast<std::int64_t>(fm.fs.size()) > kMaxScanEvents) {
      message = MassName(fm.mass) + ": more than " + std::to_string(kMaxScanEvents) + " events";
      return false;
    }
    const bool need_fb = out.subtract;
    if (need_fb && fm.fb.size() != fm.fs.size()) {
      message = MassName(fm.mass) +
                ": every event needs a background fraction (fb) when --background is not 0";
      return false;
    }
    // Each signal fraction is tied to its background fraction in one record, so that sorting
    // cannot separate the pair.
    std::vector<common::Event> events(fm.fs.size());
    for (std::size_t i = 0; i < fm.fs.size(); ++i) {
      events[i].fc = fm.fs[i];
      if (need_fb) {
        events[i].fb = fm.fb[i];
        events[i].has_fb = true;
      }
      const bool bad_fs = !(fm.fs[i] >= 0.0 && fm.fs[i] <= 1.0);
      const bool bad_fb = need_fb && !(fm.fb[i] >= 0.0 && fm.fb[i] <= 1.0);
      if (bad_fs || bad_fb) {
        message = MassName(fm.mass) + ": " + (bad_fs ? "signal" : "background") + " fraction " +
                  Num(bad_fs ? fm.fs[i] : fm.fb[i]) + " is outside [0, 1]";
        return false;
      }
    }
    if (!common::SortEvents(events, need_fb, message)) {
      message = MassName(fm.mass) + ": " + message;
      return false;
    }
    PreparedMass pm;
    pm.mass = fm.mass;
    pm.sigma0 = fm.sigma0;
    pm.mu0 = fm.mu0;
    for (const auto& e : events) {
      pm.fs.push_back(e.fc);
      if (need_fb) pm.fb.push_back(e.fb);
    }
    if (!(pm.mu0 > 0.0))
      pm.warnings.push_back(MassName(pm.mass) + ": mu0 is 0; no limit");
    // The test for an empty list makes this appear once however many masses carry fb, as nothing
    // else in this function adds a warning about the whole scan.
    if (!need_fb && !fm.fb.empty() && out.warnings.empty())
      out.warnings.push_back("the fractions file gives background fractions (fb) but --background "
                             "is 0: they are not used");
    out.masses.push_back(std::move(pm));
  }
  return true;
}

bool DrawPseudoExperiment(const PreparedScan& prepared, std::size_t m, std::uint64_t seed,
                          std::uint64_t k, std::vector<double>& energies, std::vector<double>& fs,
                          std::vector<double>& fb) {
  const PreparedMass& pm = prepared.masses[m];
  // The stream depends on the seed, the mass and k, not on thread or shard, so a given
  // pseudo-experiment can be repeated anywhere. The order of draws is part of that: the count
  // takes the first uniform, the energies the following ones.
  PseudoStream stream(seed, pm.mass, k);
  const std::int64_t n = PoissonDraw(prepared.count_cdf, stream.uniform());
  fs.clear();
  fb.clear();
  energies.clear();
  // The count is tested before any energy is drawn: more events than the engine takes would
  // only cost memory and time for a limit that cannot be computed.
  if (n < 0 || n > kMaxScanEvents) return false;  // n < 0: no count table (expected was 0)
  energies.resize(static_cast<std::size_t>(n));
  // Scaling the uniform by mub picks a point on the background's running integral: with mub = 8, a
  // uniform of 0.25 gives the energy at which the integral reaches 2.
  for (double& e : energies) e = prepared.background.inverse(stream.uniform() * prepared.mub);
  std::sort(energies.begin(), energies.end());
  fs.reserve(energies.size());
  // The cells are carried from one event to the next, which relies on the energies having been
  // sorted above. Signal and background have separate grids and so need a cell each.
  std::size_t signal_cell = 0, background_cell = 0;  // the sorted energies' cells walked on
  for (double e : energies) {
    fs.push_back(Fraction(pm.signal.cumulative(e, signal_cell), pm.mu0));
    if (prepared.subtract)
      fb.push_back(Fraction(prepared.background.cumulative(e, background_cell), prepared.mub));
  }
  return true;
}

double OrderQuantile(const std::vector<double>& sorted, double q) {
  const double n = static_cast<double>(sorted.size());
  // ceil(q N) computed with a guard against q N landing a rounding error above an integer.
  double k = std::ceil(q * n - 1e-9);
  if (k < 1.0) k = 1.0;
  if (k > n) k = n;
  return sorted[static_cast<std::size_t>(k) - 1];
}

// Works on its own copy, which it filters and sorts. For the limits 1 to 5 the ranks are 3 for the
// median, 1 and 5 for the 68 % band and again 1 and 5 for the 95 % band, so the two bands coincide
// when there are few limits.
ExpectedBand BandOf(std::vector<double> limits) {
  ExpectedBand b;
  // NaN has to go before the sort, because it has no place in an ordering and would make the
  // result of std::sort undefined.
  limits.erase(std::remove_if(limits.begin(), limits.end(), [](double v) { return std::isnan(v); }),
               limits.end());
  b.count = static_cast<std::int64_t>(limits.size());
  // With nothing left, the count is 0 and the quantiles keep their NaN defaults; OrderQuantile
  // needs at least one value.
  if (limits.empty()) return b;
  std::sort(limits.begin(), limits.end());
  b.median = OrderQuantile(limits, 0.5);
  b.low68 = OrderQuantile(limits, 0.16);
  b.high68 = OrderQuantile(limits, 0.84);
  b.low95 = OrderQuantile(limits, 0.025);
  b.high95 = OrderQuantile(limits, 0.975);
  return b;
}

upperlim::OptimumInterval ReportedInterval(const upperlim::Result& limit) {
  if (limit.optimum.valid) return limit.optimum;
  // The values are given by position, so they must follow the field order of OptimumInterval. In
  // RunScan, end point 0 becomes the window's lower edge and end point 1 the first event, or the
  // upper edge if there is none.
  return {false, 0, 1, 0.0, 1.0, 0};
}

// Rebuilds the band from scratch, so it can run again once pseudo_mu has been completed. It needs
// a nonzero mu0 whenever pseudo_mu holds a limit. With sigma0 = 2, a limit of 3 and mu0 = 12 the
// sigma limit is 0.5.
void FillBand(MassResult& r) {
  std::vector<double> sigma;
  std::int64_t failed = 0;
  for (std::size_t k = 0; k < r.pseudo_mu.size(); ++k) {
    if (std::isnan(r.pseudo_mu[k])) continue;
    sigma.push_back(r.sigma0 * r.pseudo_mu[k] / r.mu0);
    // A limit whose root search failed still enters the band and is only counted. The size test
    // allows a flag list shorter than the list of limits.
    if (k < r.pseudo_iflag.size() && upperlim::has_flag(r.pseudo_iflag[k], upperlim::Flag::RootSearchFailed)) ++failed;
  }
  r.expected = BandOf(std::move(sigma));
  r.expected.failed = failed;
}

// Works in three stages: it lists the tasks on one thread, computes them in parallel, then
// converts counts to cross-sections and adds warnings in mass order.
ScanResult RunScan(const PreparedScan& prepared, const ScanSettings& settings,
                   const upperlim::TableSet& tables, const ProgressFn& progress) {
  ScanResult result;
  const std::size_t nm = prepared.masses.size();
  result.masses.resize(nm);
  // The problem every limit of the scan shares; each task sets its fractions.
  upperlim::Problem shared;
  shared.cl = settings.cl;
  shared.fmin_index = settings.ifmin;
  shared.mub = prepared.subtract ? prepared.mub : 0.0;
  const auto problem_of = [&shared](std::span<const double> fc, std::span<const double> fb) {
    upperlim::Problem p = shared;
    p.fc = fc;
    // fb is passed only with a nonzero background. The problem holds spans, not copies, so the
    // vectors behind them must stay unchanged until the engine returns.
    if (p.mub != 0.0) p.fb = fb;
    return p;
  };

  // Tasks: (mass, -1) the observed limit, (mass, k) pseudo-experiment k of this shard.
  struct Task {
    std::size_t m;
    std::int64_t k;
  };
  std::vector<Task> tasks;
  for (std::size_t m = 0; m < nm; ++m) {
    const PreparedMass& pm = prepared.masses[m];
    MassResult& r = result.masses[m];
    r.mass = pm.mass;
    r.sigma0 = pm.sigma0;
    r.mu0 = pm.mu0;
    r.n_events = static_cast<std::int64_t>(pm.fs.size());
    r.warnings = pm.warnings;
    const bool usable = pm.mu0 > 0.0;
    r.status = usable ? "ok" : "no-signal-in-window";
    if (!usable) continue;
    tasks.push_back({m, -1});
    if (settings.expected > 0) {
      // Sized in full before the threads start, so workers store into separate elements and
      // nothing is reallocated under them. NaN marks what this shard does not compute, and the
      // full length keeps index k the same in every shard.
      r.pseudo_mu.assign(static_cast<std::size_t>(settings.expected), kNaN);
      r.pseudo_iflag.assign(static_cast<std::size_t>(settings.expected), 0);
      // With 10 pseudo-experiments, shard 1 of 3 takes k = 1, 4 and 7. The observed limit is
      // queued in every shard.
      for (std::int64_t k = settings.shard_index; k < settings.expected; k += settings.shard_count)
        tasks.push_back({m, k});
    }
  }

  const std::int64_t total = static_cast<std::int64_t>(tasks.size());
  common::WorkCounter next(total);
  std::atomic<std::int64_t> done{0};
  auto worker = [&](int) {
    // The workspace, result and vectors belong to one thread and are reused from task to task,
    // which avoids sharing them and allocating them anew for each limit.
    upperlim::Workspace ws;
    upperlim::Result pseudo;  // reused by this thread's pseudo-experiments
    std::vector<double> energies, fs, fb;
    for (std::int64_t t; next.next(t);) {
      const Task task = tasks[static_cast<std::size_t>(t)];
      const PreparedMass& pm = prepared.masses[task.m];
      MassResult& r = result.masses[task.m];
      if (task.k < 0) {
        const upperlim::Problem problem = problem_of(pm.fs, pm.fb);
        upperlim::compute_limit(tables, problem, ws, r.limit);
        r.comparison = upperlim::compare_limits(problem, settings.compare);
      } else {
        // A pseudo-experiment with too many events, or refused by the engine (never for
        // settings the tables serve), stays out of the band.
        if (DrawPseudoExperiment(prepared, task.m, settings.seed,
                                 static_cast<std::uint64_t>(task.k), energies, fs, fb)) {
          const bool ok = upperlim::compute_limit(tables, problem_of(fs, fb), ws, pseudo) ==
                          upperlim::Status::ok;
          r.pseudo_mu[static_cast<std::size_t>(task.k)] = ok ? pseudo.limit : kNaN;
          r.pseudo_iflag[static_cast<std::size_t>(task.k)] = ok ? pseudo.flags : 0;
        }
      }
      // Counts finished tasks, while next counts those handed out. The callback runs on the
      // worker's own thread, so calls may overlap and a larger count can arrive before a smaller
      // one.
      const std::int64_t d = done.fetch_add(1) + 1;
      if (progress) progress(d, total);
    }
  };
  int threads = std::max(1, settings.threads);
  // More threads than tasks would find nothing to do. The inner maximum keeps one thread when no
  // mass is usable and the list is empty.
  if (static_cast<std::int64_t>(threads) > total) threads = static_cast<int>(std::max<std::int64_t>(1, total));
  // The workers take tasks until none is left, so the results are the same on any number of
  // threads (and when a thread cannot be created).
  common::run_workers(threads, worker);

  for (std::size_t m = 0; m < nm; ++m) {
    const PreparedMass& pm = prepared.masses[m];
    MassResult& r = result.masses[m];
    if (r.status != "ok") continue;
    // A refused mass skips the rest of the loop, so its cross-sections, interval and band keep
    // their NaN defaults.
    if (r.limit.status != upperlim::Status::ok) {
      r.status = "refused";
      r.warnings.push_back(MassName(pm.mass) + ": no limit: " + r.limit.message);
      continue;
    }
    for (const std::string& text : r.limit.messages)
      r.warnings.push_back(MassName(pm.mass) + ": " + text);
    // The limit on the signal count is scaled by the cross-section per expected event: sigma0 = 1,
    // a limit of 2.3 and mu0 = 4.6 give 0.5.
    r.sigma_limit = pm.sigma0 * r.limit.limit / pm.mu0;
    // sigma0 / mu0 far out of range (--sigma0 1e308, a tiny mu0) overflows or underflows: such
    // a limit is no number to report (a limit of 0, the background alone excluded, stays 0).
    if (!std::isfinite(r.sigma_limit) || (r.limit.limit > 0.0 && !(r.sigma_limit > 0.0))) {
      r.status = "refused";
      r.warnings.push_back(MassName(pm.mass) + ": no limit: the cross-section limit sigma0 x " +
                           Num(r.limit.limit) + " / mu0 = " + Num(pm.sigma0) + " x " +
                           Num(r.limit.limit) + " / " + Num(pm.mu0) +
                           " is not a finite positive number");
      r.sigma_limit = kNaN;
      continue;
    }
    const auto sigma_of = [&](const upperlim::ComparisonLimit& c) {
      return c.status == upperlim::ComparisonStatus::ok ? pm.sigma0 * c.limit / pm.mu0 : kNaN;
    };
    r.sigma_poisson = sigma_of(r.comparison.poisson);
    r.sigma_maximum_gap = sigma_of(r.comparison.maximum_gap);
    r.sigma_feldman_cousins = sigma_of(r.comparison.feldman_cousins);
    // Only the first excluded range is converted to cross-sections.
    if (!r.limit.excluded.empty()) {
      r.excluded_sigma_low = pm.sigma0 * r.limit.excluded.front().low / pm.mu0;
      r.excluded_sigma_high = pm.sigma0 * r.limit.excluded.front().high / pm.mu0;
    }
    if (prepared.from_spectra) {
      const std::int64_t n = r.n_events;
      // Index 0 is the window's lower edge, 1 to n are the sorted events and anything above n is
      // the upper edge. With 3 events, end points 1 and 4 run from the first event to the top of
      // the window.
      auto energy = [&](std::int64_t i) {
        if (i <= 0) return prepared.window_low;
        if (i > n) return prepared.window_high;
        return pm.energies[static_cast<std::size_t>(i - 1)];
      };
      const upperlim::OptimumInterval interval = ReportedInterval(r.limit);
      r.interval_low_energy = energy(interval.low_index);
      r.interval_high_energy = energy(interval.high_index);
    }
    if (settings.expected > 0) {
      FillBand(r);
      // This shard's share, rounded up: for 10 pseudo-experiments and shard 1 of 3, (10 - 1 + 2) /
      // 3 = 3, matching k = 1, 4, 7. A shard index beyond the last k gives 0.
      const std::int64_t mine =
          (settings.expected - settings.shard_index + settings.shard_count - 1) / settings.shard_count;
      std::int64_t computed = 0;
      // Visits only this shard's entries, since NaN elsewhere means not computed here rather than
      // failed.
      for (std::int64_t k = settings.shard_index; k < settings.expected; k += settings.shard_count)
        if (!std::isnan(r.pseudo_mu[static_cast<std::size_t>(k)])) ++computed;
      if (computed < mine)
        r.warnings.push_back(MassName(pm.mass) + ": " + std::to_string(mine - computed) + " of " +
                             std::to_string(mine) +
                             " pseudo-experiments could not be computed (more than " +
                             std::to_string(kMaxScanEvents) +
                             " events, or refused) and are left out of the band");
    }
  }
  return result;
}

// result is assigned only after a successful preparation, so a refused input leaves it as it was.
// The prepared scan ends with this call; a caller who needs its window, event counts or scan-wide
// warnings has to run the two steps itself.
bool ScanSpectra(const SpectraProblem& problem, const ScanSettings& settings,
                 const upperlim::TableSet& tables, ScanResult& result, std::string& message,
                 const ProgressFn& progress) {
  PreparedScan prepared;
  if (!PrepareSpectraScan(problem, settings, prepared, message)) return false;
  result = RunScan(prepared, settings, tables, progress);
  return true;
}

bool ScanFractions(const std::vector<FractionsMass>& masses, const ScanSettings& settings,
                   const upperlim::TableSet& tables, ScanResult& result, std::string& message,
                   const ProgressFn& progress) {
  PreparedScan prepared;
  if (!PrepareFractionsScan(masses, settings, prepared, message)) return false;
  result = RunScan(prepared, settings, tables, progress);
  return true;
}

}  // namespace upperlim_scan
