// `upperlim scan --config`: the combined curve of two data sets against combine_limit on the
// scan's own fractions, the example's files, and bad configurations (one line, exit status 2).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scan/io.h"
#include "tools/run_process.h"
#include "upperlim/combine.h"

namespace {

using upperlim_tool::testing::ProcessResult;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

// Runs the built tool as a child process in a temporary folder and checks the files, standard
// error and exit status it leaves. The first test scans two data sets through one configuration
// file, scans each of them alone, and calls the library's combination on the fractions those
// single scans wrote; the two routes must agree at each mass. The second feeds broken
// configurations and looks at the shape of the error. Scan and Block supply the command line and
// the YAML that both tests share.
const std::string kRoot = UPPERLIM_SOURCE_ROOT_DIR;

// The subcommand and the table folder go in front of the caller's arguments, so a test names just
// what it varies. The child runs in cwd, which is why relative names such as c.yaml, b.csv and out
// work without a folder.
ProcessResult Scan(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), {"scan", "--tables", kRoot + "/data/tables"});
  return upperlim_tool::testing::RunProcess(UPPERLIM_TOOL_EXE, args, "", cwd);
}

std::string Block(const std::string& name, const std::string& events, double exposure,
                  const std::string& window) {
  // The events path is used as given while spectra and efficiency are absolute, so two blocks
  // differ in name, events, exposure and window alone. std::to_string writes six decimals: 1e4
  // becomes 10000.000000. The indentation is YAML structure; each block is one list item and can
  // be appended to another.
  return "  - name: " + name + "\n    events: " + events + "\n    spectra: " + kRoot +
         "/examples/scan/signal_rates.csv\n    efficiency: " + kRoot +
         "/examples/scan/efficiency.csv\n    exposure: " + std::to_string(exposure) +
         "\n    window: " + window + "\n";
}

TEST(ScanConfig, CombinesTwoDataSetsPerMassAndEachDataSetsOwnCurve) {
  TempDir dir;
  // The four energies all lie inside B's window of 5 to 60, so none is dropped and B enters the
  // combination with four events.
  WriteFile(dir / "b.csv", "energy_keV\n6.2\n9.8\n17.5\n33.0\n");
  const std::string config = "sigma0: 1e-45\nmethod: concatenate\ndatasets:\n" +
                             Block("A", kRoot + "/examples/scan/events.csv", 1e4, "[2, 50]") +
                             Block("B", "b.csv", 5e3, "[5, 60]");
  WriteFile(dir / "c.yaml", config);
  const ProcessResult r = Scan({"--config", "c.yaml", "--out", "out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(ReadFile(dir / "out.json"));
  ASSERT_EQ(j["masses"].size(), 30u);
  // The record must hold the configuration byte for byte, which is why the text is kept in a
  // variable and not written inline.
  EXPECT_EQ(j["provenance"]["config"]["text"], config);
  EXPECT_EQ(j["provenance"]["config"]["sha256"].get<std::string>().size(), 64u);
  // Each data set's one-data-set scan, with its fractions written out: its limits are the own
  // curve, and combine_limit on its fractions and mu0 per mass gives the combined curve.
  auto single = [&](const std::string& events, const std::string& exposure,
                    const std::string& window, const std::string& out) {
    const ProcessResult one = upperlim_tool::testing::RunProcess(
        UPPERLIM_TOOL_EXE,
        {"scan", "--tables", kRoot + "/data/tables", "--events", events, "--spectra",
         kRoot + "/examples/scan/signal_rates.csv", "--sigma0", "1e-45", "--efficiency",
         kRoot + "/examples/scan/efficiency.csv", "--exposure", exposure, "--window", window,
         "--compare", "none", "--no-plot", "--no-progress", "--out", out, "--fractions-out",
         out + ".fractions.csv"},
        "", dir.path());
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns a pair.
    EXPECT_EQ(one.status, 0) << one.err;
    std::vector<upperlim_scan::FractionsMass> masses;
    std::string message;
    EXPECT_TRUE(upperlim_scan::ParseFractions(
        out, ReadFile(dir / (out + ".fractions.csv")), masses, message)) << message;
    return std::make_pair(nlohmann::json::parse(ReadFile(dir / (out + ".json"))), masses);
  };
  const auto [ja, fa] = single(kRoot + "/examples/scan/events.csv", "1e4", "2:50", "single_a");
  const auto [jb, fb] = single("b.csv", "5e3", "5:60", "single_b");
  const auto load = upperlim::TableSet::load(kRoot + "/data/tables");
  // The loop below dereferences load.tables and indexes fa and fb up to 29, so a failed load or a
  // short list has to end the test here.
  ASSERT_TRUE(load);
  ASSERT_EQ(fa.size(), 30u);
  ASSERT_EQ(fb.size(), 30u);
  for (std::size_t m = 0; m < 30; ++m) {
    const auto& row = j["masses"][m];
    EXPECT_EQ(row["status"], "ok");
    // sigma0 x (mu / mu0) here, sigma0 x mu / mu0 in the one-data-set scan: a rounding apart.
    EXPECT_DOUBLE_EQ(row["datasets"][0]["sigma_limit"].get<double>(), ja["masses"][m]["sigma_limit"].get<double>()) << m;
    EXPECT_DOUBLE_EQ(row["datasets"][1]["sigma_limit"].get<double>(), jb["masses"][m]["sigma_limit"].get<double>()) << m;
    std::vector<upperlim::DataSet> sets = {{"A", fa[m].fs, {}, fa[m].mu0, 0.0},
                                           {"B", fb[m].fs, {}, fb[m].mu0, 0.0}};
    upperlim::CombineProblem p;
    p.datasets = sets;
    const upperlim::CombineResult c = upperlim::combine_limit(*load.tables, p);
    ASSERT_EQ(c.status, upperlim::CombineStatus::ok) << c.message;
    // The combined limit is a multiple of the reference signal, because each set carries its own
    // mu0 from the fractions file; multiplying by sigma0 = 1e-45 turns it into the cross-section
    // in the record.
    EXPECT_DOUBLE_EQ(row["sigma_limit"].get<double>(), 1e-45 * c.limit) << m;
  }
  for (const char* ext : {".csv", ".yaml"}) EXPECT_FALSE(ReadFile(dir / (std::string("out") + ext)).empty());
  EXPECT_NE(ReadFile(dir / "out.yaml").find("B alone"), std::string::npos);
}

TEST(ScanConfig, BadConfigurationsAreOneLineAndExitStatusTwo) {
  TempDir dir;
  const std::string a = Block("A", kRoot + "/examples/scan/events.csv", 1e4, "[2, 50]");
  const std::vector<std::string> configs = {
      "method: concatenate\ndatasets:\n" + a,                        // no sigma0
      "sigma0: 1e-45\nmethod: maximum\ndatasets:\n" + a,             // unknown method
      "sigma0: 1e-45\ncolour: red\ndatasets:\n" + a,                 // unknown setting
      "sigma0: 1e-45\ndatasets:\n" + a + a,                          // the same name twice
      "sigma0: 1e-45\ntrials: 10\nmethod: minimum\ndatasets:\n" + a, // too few trials
      "sigma0: 1e-45\ndatasets: []\n",                               // no data set
      "sigma0: [1\n",                                                // not YAML
      "sigma0: 1e-45\ndatasets:\n  - name: A\n    events: missing.csv\n    spectra: x.csv\n",
  };
  for (const std::string& c : configs) {
    WriteFile(dir / "c.yaml", c);
    const ProcessResult r = Scan({"--config", "c.yaml", "--out", "out"}, dir.path());
    EXPECT_EQ(r.status, 2) << c;
    // Must come before the next check: on an empty string size() - 1 wraps around to npos, which
    // is also what find returns, so silence would pass as one line.
    ASSERT_FALSE(r.err.empty()) << c;
    // The first line feed has to be the last character, which proves both that the line is ended
    // and that there is just one.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
