// The combined mass scan (see combined.h).

#include "scan/combined.h"

#include <cmath>
#include <set>
#include <span>

namespace upperlim_scan {

namespace {

// Builds the settings under which each data set is prepared alone. The comparisons are all
// switched off here. A model-only data set has background subtraction off, so RunCombinedScan
// later passes it on with an empty background and a background of 0.
ScanSettings OwnSettings(const CombinedSettings& s, bool model_only) {
  ScanSettings st;
  st.cl = s.combine.cl;
  st.ifmin = s.combine.fmin_index;
  st.compare = upperlim::ComparisonChoice{false, false, false};
  st.expected = s.expected;
  st.seed = s.expected_seed;
  st.subtract_background = !model_only;
  return st;
}

}  // namespace

bool PrepareCombinedDataSet(CombinedDataSet& set, const CombinedSettings& settings,
                            PreparedDataSet& prepared, std::string& message) {
  // This writes into the caller's data set, and must come before PrepareSpectraScan, which is
  // handed the problem with its sigma0.
  set.problem.sigma0 = settings.sigma0;
  prepared.name = set.name;
  if (!PrepareSpectraScan(set.problem, OwnSettings(settings, set.background_model_only),
                          prepared.prepared, message)) {
    message = set.name + ": " + message;
    return false;
  }
  return true;
}

bool CheckCombinedMasses(const std::vector<PreparedDataSet>& sets, std::string& message) {
  if (sets.empty()) {
    message = "no data set given";
    return false;
  }
  if (sets.size() > upperlim::kMaxDataSets) {
    message = "at most " + std::to_string(upperlim::kMaxDataSets) + " data sets";
    return false;
  }
  const std::size_t nmass = sets[0].prepared.masses.size();
  for (const PreparedDataSet& b : sets) {
    // The size test comes first and the loop stops once same is false, so a shorter list is never
    // indexed past its end. Masses must be equal bit for bit: 0.1 + 0.2 against 0.3 is refused.
    bool same = b.prepared.masses.size() == nmass;
    for (std::size_t m = 0; same && m < nmass; ++m)
      same = b.prepared.masses[m].mass == sets[0].prepared.masses[m].mass;
    if (!same) {
      message = b.name + ": its spectra do not hold the masses of " + sets[0].name + "'s";
      return false;
    }
  }
  return true;
}

bool CheckCombinedSettings(const CombinedSettings& settings, std::string& message) {
  // The combination's checks of the settings, one empty data set standing in for all.
  const std::vector<double> none;
  // probe and none must outlive the check, because p only holds a span over them. p is a copy, so
  // the caller's settings keep their own data sets.
  const upperlim::DataSet probe{"probe", none, {}, 1.0, 0.0};
  upperlim::CombineProblem p = settings.combine;
  p.datasets = std::span<const upperlim::DataSet>(&probe, 1);
  return upperlim::check_combine_problem(p, message) == upperlim::CombineStatus::ok;
}

bool PrepareCombinedScan(std::vector<CombinedDataSet>& sets, const CombinedSettings& settings,
                         std::vector<PreparedDataSet>& prepared, std::string& message) {
  // Written as a negated test so that NaN, which fails every comparison, is refused along with
  // zero, negative and infinite values.
  if (!(settings.sigma0 > 0.0 && std::isfinite(settings.sigma0))) {
    message = "sigma0 is not a positive number";
    return false;
  }
  if (settings.expected < 0 || settings.expected > kMaxExpected) {
    message = "expected is not a count from 0 to " + std::to_string(kMaxExpected);
    return false;
  }
  std::set<std::string> names;
  for (const CombinedDataSet& s : sets)
    if (!names.insert(s.name).second) {
      message = "name \"" + s.name + "\" is given twice";
      return false;
    }
  // Drops whatever an earlier call left, so the caller may reuse the vector. After a failure the
  // later entries stay empty.
  prepared.assign(sets.size(), {});
  for (std::size_t k = 0; k < sets.size(); ++k)
    if (!PrepareCombinedDataSet(sets[k], settings, prepared[k], message)) return false;
  // An empty list passes through both loops above and is refused here. A bad cl is reported
  // earlier, under the first data set's name, while too few trials are found only by this last
  // check.
  return CheckCombinedMasses(prepared, message) && CheckCombinedSettings(settings, message);
}

// Needs blocks that passed PrepareCombinedScan: masses[m] is read in every block without a check,
// on the strength of the first block's count.
std::vector<CombinedRow> RunCombinedScan(const upperlim::TableSet& tables,
                                         const std::vector<PreparedDataSet>& blocks,
                                         const CombinedSettings& settings) {
  const upperlim::CombineProblem& common = settings.combine;
  const double sigma0 = settings.sigma0;
  std::vector<CombinedRow> rows;
  if (blocks.empty()) return rows;
  upperlim::Calibration cal;  // serves every mass whose shares repeat
  const std::size_t nmass = blocks[0].prepared.masses.size();
  for (std::size_t m = 0; m < nmass; ++m) {
    std::vector<upperlim::DataSet> sets;
    // Maps a position in sets back to its block. If only the second of two blocks has signal,
    // which is {1} and r.datasets[0] belongs to blocks[1].
    std::vector<std::size_t> which;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const PreparedMass& pm = blocks[k].prepared.masses[m];
      if (!(pm.mu0 > 0.0)) continue;
      const bool subtract = blocks[k].prepared.subtract;
      sets.push_back({blocks[k].name, pm.fs, subtract ? std::span<const double>(pm.fb) : std::span<const double>(),
                      pm.mu0, subtract ? blocks[k].prepared.mub : 0.0});
      which.push_back(k);
    }
    CombinedRow row;
    row.mass = blocks[0].prepared.masses[m].mass;
    upperlim::CombineResult r;
    row.status = "ok";
    if (sets.empty()) {
      row.status = "no-signal-in-window";
    } else {
      upperlim::CombineProblem p = common;
      p.datasets = sets;
      // A refusal marks this mass alone; the loop goes on to the next one.
      if (upperlim::combine_limit(tables, p, r, &cal) != upperlim::CombineStatus::ok) {
        row.status = "refused";
        row.message = r.message;
      }
    }
    const bool ok = row.status == "ok";
    // The combination's limit is a multiple of sigma0: with sigma0 = 1e-45, a limit of 2.5 gives
    // 2.5e-45.
    row.sigma_limit = ok ? sigma0 * r.limit : NAN;
    row.sigma_uncertainty = ok ? sigma0 * r.uncertainty : NAN;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const PreparedMass& pm = blocks[k].prepared.masses[m];
      CombinedDataSetRow d;
      d.mu0 = pm.mu0;
      d.events = static_cast<std::int64_t>(pm.fs.size());
      d.sigma_limit = NAN;
      // ok in the condition keeps r.datasets from being read when nothing was combined. A block
      // absent from which keeps its NaN, but still reports mu0 and events.
      for (std::size_t i = 0; ok && i < which.size(); ++i)
        if (which[i] == k) d.sigma_limit = sigma0 * r.datasets[i].limit;
      row.datasets.push_back(d);
    }
    if (ok && settings.expected > 0) {
      std::vector<double> limits;
      // One buffer per participating data set, since all of them are in use at once when the
      // pseudo-experiment is combined. They are refilled for each k.
      std::vector<std::vector<double>> e(which.size()), fs(which.size()), fb(which.size());
      for (std::int64_t k = 0; k < settings.expected; ++k) {
        bool drawn = true;
        std::vector<upperlim::DataSet> pseudo = sets;
        for (std::size_t i = 0; i < which.size(); ++i) {
          // After one failed draw the && skips the remaining draws, and the whole
          // pseudo-experiment is dropped below, so stale buffers are never combined.
          drawn = drawn && DrawPseudoExperiment(blocks[which[i]].prepared, m, settings.expected_seed,
                                                static_cast<std::uint64_t>(k), e[i], fs[i], fb[i]);
          // Set after the draw, which may resize the vectors and so invalidate views taken
          // earlier. The name, mu0 and background stay those of the observed data set.
          pseudo[i].fc = fs[i];
          pseudo[i].fb = pseudo[i].background != 0.0 ? std::span<const double>(fb[i]) : std::span<const double>();
        }
        if (!drawn) continue;
        upperlim::CombineProblem p = common;
        p.datasets = pseudo;
        p.compare = upperlim::ComparisonChoice{false, false, false};  // the band needs none
        upperlim::CombineResult pr;
        if (upperlim::combine_limit(tables, p, pr, &cal) == upperlim::CombineStatus::ok)
          limits.push_back(sigma0 * pr.limit);
      }
      // Failed draws and refused combinations add nothing, so limits can hold fewer than expected
      // entries, or none.
      row.band = BandOf(limits);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace upperlim_scan
