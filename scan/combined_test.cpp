// The combined scan's core: which data sets take part at a mass, and its refusals.

#include "scan/combined.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

const std::string kTables = std::string(UPPERLIM_SOURCE_ROOT_DIR) + "/data/tables";

// A flat spectrum on [lo, hi] (rate per keV), zero elsewhere in [0, 20].
upperlim_scan::Curve Flat(double lo, double hi, double rate) {
  upperlim_scan::Curve c;
  for (double e = 0.0; e <= 20.0 + 1e-9; e += 0.25) {
    c.x.push_back(e);
    c.y.push_back(e >= lo && e <= hi ? rate : 0.0);
  }
  return c;
}

// Data set A (window [0, 20]) sees the signal at both masses; B (window [0, 4]) sees mass 2's
// signal, which lies in [10, 20], not at all.
std::vector<upperlim_scan::CombinedDataSet> TwoSets() {
  upperlim_scan::CombinedDataSet a, b;
  a.name = "A";
  a.problem.energies = {1.5, 7.0, 12.0};
  a.problem.masses = {1.0, 2.0};
  a.problem.spectra = {Flat(0.0, 20.0, 0.5), Flat(10.0, 20.0, 0.5)};
  a.problem.window_given = true;
  a.problem.window_low = 0.0;
  a.problem.window_high = 20.0;
  b = a;
  b.name = "B";
  b.problem.energies = {0.5, 3.5};
  b.problem.window_high = 4.0;
  return {a, b};
}

upperlim_scan::CombinedSettings Settings() {
  upperlim_scan::CombinedSettings s;
  s.sigma0 = 1e-45;
  return s;
}

TEST(CombinedScan, ADataSetWithoutSignalInItsWindowTakesNoPartAtThatMass) {
  auto load = upperlim::TableSet::load(kTables);
  ASSERT_TRUE(load.tables) << load.error->message();
  auto sets = TwoSets();
  std::vector<upperlim_scan::PreparedDataSet> prepared;
  std::string message;
  ASSERT_TRUE(upperlim_scan::PrepareCombinedScan(sets, Settings(), prepared, message)) << message;
  const auto rows = upperlim_scan::RunCombinedScan(*load.tables, prepared, Settings());
  ASSERT_EQ(rows.size(), 2u);
  // Mass 1: both take part, each with its own finite limit, and the combination is finite.
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_TRUE(std::isfinite(rows[0].sigma_limit));
  EXPECT_TRUE(std::isfinite(rows[0].datasets[0].sigma_limit));
  EXPECT_TRUE(std::isfinite(rows[0].datasets[1].sigma_limit));
  EXPECT_EQ(rows[0].datasets[1].events, 2);
  // Mass 2: B has no signal in its window; the combination is A's own limit.
  EXPECT_EQ(rows[1].status, "ok");
  EXPECT_EQ(rows[1].datasets[1].mu0, 0.0);
  EXPECT_TRUE(std::isnan(rows[1].datasets[1].sigma_limit));
  EXPECT_DOUBLE_EQ(rows[1].sigma_limit, rows[1].datasets[0].sigma_limit);
  // No data set with signal at a mass: no limit there, the row says why.
  sets = TwoSets();
  sets.erase(sets.begin());
  ASSERT_TRUE(upperlim_scan::PrepareCombinedScan(sets, Settings(), prepared, message)) << message;
  const auto alone = upperlim_scan::RunCombinedScan(*load.tables, prepared, Settings());
  EXPECT_EQ(alone[1].status, "no-signal-in-window");
  EXPECT_TRUE(std::isnan(alone[1].sigma_limit));
}

TEST(CombinedScan, RefusesBadDataSetsWithAMessageNamingThem) {
  struct Case {
    const char* what;
    void (*change)(std::vector<upperlim_scan::CombinedDataSet>&, upperlim_scan::CombinedSettings&);
    const char* message;
  };
  const Case cases[] = {
      {"twice the same name", [](auto& s, auto&) { s[1].name = "A"; }, "name \"A\" is given twice"},
      {"other masses", [](auto& s, auto&) { s[1].problem.masses[1] = 3.0; },
       "B: its spectra do not hold the masses of A's"},
      {"no data set", [](auto& s, auto&) { s.clear(); }, "no data set given"},
      {"sigma0", [](auto&, auto& st) { st.sigma0 = -1.0; }, "sigma0 is not a positive number"},
      {"cl", [](auto&, auto& st) { st.combine.cl = 1.5; }, "A: confidence level 1.5 is outside"},
      {"trials", [](auto&, auto& st) { st.combine.trials = 10; }, "trials 10 is below 1000"},
      {"window", [](auto& s, auto&) { s[1].problem.window_low = 5.0; },
       "B: "},
  };
  for (const Case& c : cases) {
    auto sets = TwoSets();
    auto settings = Settings();
    c.change(sets, settings);
    std::vector<upperlim_scan::PreparedDataSet> prepared;
    std::string message;
    EXPECT_FALSE(upperlim_scan::PrepareCombinedScan(sets, settings, prepared, message)) << c.what;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
  }
}

}  // namespace
