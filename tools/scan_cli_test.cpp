// `upperlim scan` end to end: its limits against the one-list form of the same program, the
// fractions file read back, the HEPData record, provenance, large numbers, the bad-input table
// and that failures leave no file behind. Uses the shipped tables (skipped when missing).
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/scan_main.h"
#include "common/sha256.h"
#include "tools/run_process.h"

namespace {

using upperlim_tool::testing::ProcessResult;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

// Built from the source root because the tool runs inside a temporary folder, where a path
// relative to the test's own working folder would not resolve.
const std::string kTables = std::string(UPPERLIM_SOURCE_ROOT_DIR) + "/data/tables";

// Runs the built tool with empty standard input. A status of 126 or 127 can also mean that the
// child could not be set up or started, and -1 that it did not exit normally, so the status checks
// in the tests catch those cases too.
ProcessResult Tool(const std::vector<std::string>& args, const std::string& cwd) {
  return upperlim_tool::testing::RunProcess(UPPERLIM_TOOL_EXE, args, "", cwd);
}

// Parses a cell in full and without regard to the locale. Trailing characters or an empty cell
// fail the expectation; when nothing could be parsed the result stays NaN, which equals no number,
// so a comparison with it fails as well.
double Real(const std::string& s) {
  double v = std::nan("");
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << "not a number: " << s;
  return v;
}

// A CSV file as rows of named cells.
std::vector<std::map<std::string, std::string>> ReadCsv(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> header;
  // Splits at plain commas without any quoting, which is enough for the files read here.
  auto split = [](const std::string& l) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream s(l);
    while (std::getline(s, cell, ',')) cells.push_back(cell);
    // getline reports no cell after a final comma: "a,b," would give two cells instead of three.
    // The missing one is added here, so a row whose last column is empty still matches its header.
    if (!l.empty() && l.back() == ',') cells.push_back("");
    return cells;
  };
  while (std::getline(in, line)) {
    if (header.empty()) {
      header = split(line);
      continue;
    }
    const auto cells = split(line);
    // A wrong cell count is recorded but does not stop the reading, so the loop below is bounded
    // by both sizes.
    EXPECT_EQ(cells.size(), header.size()) << line;
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
    rows.push_back(row);
  }
  return rows;
}

// Gives the names in a folder, subfolders included, as a set, so that two snapshots can be
// compared directly. A folder that cannot be opened gives an empty set.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// GoogleTest builds a fresh fixture for each test, so a test starts with just the three input
// files written below and can count on finding no output of another one.
class ScanCli : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    // A skip raised in SetUp also skips the test body, so the tests need no check of their own for
    // the tables.
    if (::stat((kTables + "/CMaxf.txt").c_str(), &st) != 0) GTEST_SKIP() << "no shipped tables";
    // Events: id, energy, run; one event outside the window.
    WriteFile(dir_ / "events.csv",
              "# observed events\nid,energy_keV,run\n1,3.1,7\n2,4.7,7\n3,9.9,8\n4,17.2,8\n"
              "5,30.5,9\n6,0.4,9\n");
    // Long-form spectra: four masses, exponential slopes; mass 1000 too.
    std::string spectra = "mass,energy,rate\n";
    for (double m : {10.0, 50.0, 200.0, 1000.0}) {
      // The slope grows with the mass and levels off below 30: about 4.3 at mass 10 and 28.3 at
      // mass 1000. The four masses thus get clearly different spectra, and a mix-up between them
      // changes the limits.
      const double slope = 30.0 * m / (m + 60.0);
      for (int i = 0; i <= 300; ++i) {
        // 301 points from exactly 1 to exactly 40, the ends of the window that Base passes, so the
        // spectrum covers the window without a gap.
        const double e = 1.0 + 39.0 * i / 300.0;
        char line[128];
        // 17 significant digits are enough to read back the same double. The area under the curve
        // from 1 to 40 is 20 x (exp(-1/slope) - exp(-40/slope)), about 15.8 for mass 10.
        std::snprintf(line, sizeof line, "%g,%.17g,%.17g\n", m, e, 20.0 * std::exp(-e / slope) / slope);
        spectra += line;
      }
    }
    WriteFile(dir_ / "signal_rates.csv", spectra);
    std::string bg = "energy,rate\n";
    // The background runs from 0 to 50, beyond both ends of the window, and falls from 0.33
    // towards the constant 0.03, so it stays positive throughout.
    for (int i = 0; i <= 50; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "%d,%.17g\n", i, 0.3 * std::exp(-i / 10.0) + 0.03);
      bg += line;
    }
    WriteFile(dir_ / "background.csv", bg);
  }

  // The options shared by most scans here, with paths relative to the temporary folder except for
  // the tables. Tests rely on the positions: element 4 is the value of --spectra and the last
  // element is --no-plot. Others look an option up by name and overwrite the element after it.
  std::vector<std::string> Base(const std::string& out) const {
    return {"scan", "--events", "events.csv", "--spectra", "signal_rates.csv", "--sigma0", "1e-45",
            "--window", "1:40", "--tables", kTables, "--threads", "2", "--out", out, "--no-plot"};
  }

  TempDir dir_;
};

// Computes each limit by two routes, once by the scan from spectra and events and once by the
// one-list form from the fractions the scan wrote, then by a third: the scan reading its own
// fractions file.
TEST_F(ScanCli, EachMassLimitEqualsTheOneListToolOnTheSameFractions) {
  // Both forms of the event list are covered: signal fractions alone, and signal with background
  // fractions.
  for (const bool known_background : {false, true}) {
    std::vector<std::string> args = Base("r");
    args.insert(args.end(), {"--fractions-out", "fractions.csv", "--cl", "0.95", "--fmin-index", "3"});
    if (known_background) args.insert(args.end(), {"--background-spectrum", "background.csv"});
    const ProcessResult run = Tool(args, dir_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = ReadCsv(ReadFile(dir_ / "r.csv"));
    ASSERT_EQ(rows.size(), 4u);
    const auto fractions = ReadCsv(ReadFile(dir_ / "fractions.csv"));
    for (const auto& row : rows) {
      // This mass's events, one per line, for the one-list form.
      std::string list;
      // Masses are matched as text, which works because both files must write a given mass the
      // same way. A line is "fs" alone, or "fs fb" when the background is known.
      for (const auto& f : fractions)
        if (f.at("mass") == row.at("mass_GeV"))
          list += f.at("fs") + (known_background ? " " + f.at("fb") : std::string()) + "\n";
      WriteFile(dir_ / "one.txt", list);
      std::vector<std::string> one = {"--json", "--cl", "0.95", "--fmin-index", "3", "--tables",
                                      kTables, "one.txt"};
      // The mub cell is handed over as written. Any rounding in the CSV would give the one-list
      // run another background and show up in the exact comparisons below.
      if (known_background) one.insert(one.end(), {"--background", row.at("mub")});
      const ProcessResult ref = Tool(one, dir_.path());
      ASSERT_EQ(ref.status, 0) << ref.err;
      const auto j = nlohmann::json::parse(ref.out);
      // Exact equality of doubles, not closeness: both programs must run the same computation and
      // both outputs must keep the full value.
      EXPECT_EQ(Real(row.at("mu_limit")), j.at("limit").get<double>()) << "mass " << row.at("mass_GeV");
      EXPECT_EQ(std::stoll(row.at("iflag")), j.at("iflag").get<long long>());
      EXPECT_EQ(std::stoll(row.at("n_events")), j.at("n").get<long long>());
      EXPECT_EQ(std::stoll(row.at("events_inside")), j.at("interval").at("events_inside").get<long long>());
      // Computed as sigma0 x limit / mu0 in this order. Multiplying and dividing in another order
      // can change the last bit, which the exact comparison would report.
      EXPECT_EQ(Real(row.at("sigma_limit_cm^2")),
                1e-45 * j.at("limit").get<double>() / Real(row.at("mu0")));
    }
    // Six events are in the file, but the one at 0.4 lies below the window's lower end of 1, so 5
    // remain.
    EXPECT_EQ(std::stoll(rows[0].at("n_events")), 5);

    // The same fractions read back through --fractions give the same limits.
    std::vector<std::string> back = {"scan", "--fractions", "fractions.csv", "--cl", "0.95",
                                     "--fmin-index", "3", "--tables", kTables, "--out", "back",
                                     "--no-plot"};
    // A fractions file is given a single background for the whole run. The first row's value
    // serves for every mass because the expected background in the window does not depend on the
    // mass.
    if (known_background) back.insert(back.end(), {"--background", rows[0].at("mub")});
    const ProcessResult again = Tool(back, dir_.path());
    ASSERT_EQ(again.status, 0) << again.err;
    const auto rows2 = ReadCsv(ReadFile(dir_ / "back.csv"));
    ASSERT_EQ(rows2.size(), rows.size());
    // The cells are compared as text, so writing the fractions and reading them back must not
    // change even the last digit.
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (const char* key : {"mass_GeV", "sigma_limit_cm^2", "mu_limit", "mu0", "iflag", "n_events"})
        EXPECT_EQ(rows2[i].at(key), rows[i].at(key)) << key;
  }
}

// --compare: each compared column is the one-list tool's limit of that method on the same
// fractions, in sigma; --compare none leaves exactly the columns and values of the optimum
// interval's scan; a bad list is refused.
TEST_F(ScanCli, ComparesTheOtherMethodsOnTheSameFractionsAndLeavesTheRestAlone) {
  std::vector<std::string> all = Base("c");
  // The option spells the method maximum-gap with a hyphen, while the JSON keys and column names
  // below use underscores.
  all.insert(all.end(), {"--background-spectrum", "background.csv", "--fractions-out", "f.csv",
                         "--compare", "poisson,maximum-gap,feldman-cousins"});
  ASSERT_EQ(Tool(all, dir_.path()).status, 0);
  std::vector<std::string> none = Base("n");
  // "none" has to be asked for: without --compare the scan adds Poisson and the maximum gap by
  // default.
  none.insert(none.end(), {"--background-spectrum", "background.csv", "--compare", "none"});
  ASSERT_EQ(Tool(none, dir_.path()).status, 0);
  const auto rows = ReadCsv(ReadFile(dir_ / "c.csv"));
  const auto plain = ReadCsv(ReadFile(dir_ / "n.csv"));
  ASSERT_EQ(rows.size(), plain.size());
  const auto fractions = ReadCsv(ReadFile(dir_ / "f.csv"));
  // Pairs the one-list report's JSON key with the scan's CSV column for the same method.
  const char* methods[][2] = {{"poisson", "sigma_poisson_cm^2"},
                              {"maximum_gap", "sigma_maximum_gap_cm^2"},
                              {"feldman_cousins", "sigma_feldman_cousins_cm^2"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Exactly three more columns, and each of the plain scan's columns must be there with the same
    // text, so comparing methods cannot alter the main result.
    EXPECT_EQ(plain[i].size() + 3, rows[i].size());
    for (const auto& [key, value] : plain[i]) EXPECT_EQ(rows[i].at(key), value) << key;
    std::string list;
    for (const auto& f : fractions)
      if (f.at("mass") == rows[i].at("mass_GeV")) list += f.at("fs") + " " + f.at("fb") + "\n";
    WriteFile(dir_ / "one.txt", list);
    // Neither program is given --cl or --fmin-index here, so the test also holds their defaults
    // together: if one changed alone, the limits would no longer agree.
    const ProcessResult ref = Tool({"--json", "--tables", kTables, "--background",
                                    rows[i].at("mub"), "one.txt"}, dir_.path());
    ASSERT_EQ(ref.status, 0) << ref.err;
    const auto j = nlohmann::json::parse(ref.out).at("comparison");
    for (const auto& m : methods) {
      // Checked before the limit is read, because a method that is not ok has a null limit in the
      // report.
      ASSERT_EQ(j.at(m[0]).at("status"), "ok") << m[0];
      EXPECT_EQ(Real(rows[i].at(m[1])), 1e-45 * j.at(m[0]).at("limit").get<double>() / Real(rows[i].at("mu0")))
          << m[0] << " mass " << rows[i].at("mass_GeV");
    }
  }
  const auto record = nlohmann::json::parse(ReadFile(dir_ / "c.json"));
  // The record stores the list under the JSON keys and in the order given on the command line.
  EXPECT_EQ(record.at("settings").at("compare"),
            nlohmann::json::parse(R"(["poisson","maximum_gap","feldman_cousins"])"));
  EXPECT_EQ(record.at("masses")[0].at("comparison").at("poisson").at("status"), "ok");
  // Without compared methods the key is absent from a mass, not empty or null.
  EXPECT_FALSE(nlohmann::json::parse(ReadFile(dir_ / "n.json")).at("masses")[0].contains("comparison"));

  std::vector<std::string> bad = Base("b");
  // A method named twice would ask for the same column twice, so the list is refused.
  bad.insert(bad.end(), {"--compare", "poisson,poisson"});
  const ProcessResult refused = Tool(bad, dir_.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--compare"), std::string::npos) << refused.err;
}

TEST_F(ScanCli, WritesAHepdataRecordWithTheRequiredKeys) {
  // A fifth mass whose spectrum lies wholly above the window: no limit, a missing value.
  std::string spectra = ReadFile(dir_ / "signal_rates.csv") + "77,45,1\n77,50,2\n";
  // The two extra rows have energies 45 and 50 while the window ends at 40, so mass 77 has a valid
  // spectrum that contributes nothing inside the window.
  WriteFile(dir_ / "signal_rates.csv", spectra);
  std::vector<std::string> args = Base("h");
  args.insert(args.end(), {"--background-spectrum", "background.csv", "--expected", "20",
                           "--seed", "3", "--mass-unit", "TeV", "--sigma-unit", "pb"});
  const ProcessResult run = Tool(args, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // A mass without signal is a warning and not a failure: the run still ends with status 0 and the
  // other masses keep their limits.
  EXPECT_NE(run.err.find("mass 77: the spectrum is 0 in the window"), std::string::npos) << run.err;

  const YAML::Node table = YAML::LoadFile(dir_ / "h.yaml");
  const YAML::Node indep = table["independent_variables"];
  ASSERT_TRUE(indep.IsSequence());
  ASSERT_EQ(indep.size(), 1u);
  EXPECT_EQ(indep[0]["header"]["name"].as<std::string>(), "Mass");
  EXPECT_EQ(indep[0]["header"]["units"].as<std::string>(), "TeV");
  const YAML::Node masses = indep[0]["values"];
  ASSERT_EQ(masses.size(), 5u);
  // The masses are expected in increasing order: 77 stands between 50 and 200 although its rows
  // are the last in the file. TeV is only a label, as the numbers are not converted.
  const std::vector<double> want = {10, 50, 77, 200, 1000};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(masses[i]["value"].as<double>(), want[i]);
  const YAML::Node dep = table["dependent_variables"];
  ASSERT_TRUE(dep.IsSequence());
  // Observed, median, four band edges, then the default compared methods (Poisson, maximum gap).
  ASSERT_EQ(dep.size(), 8u);
  std::set<std::string> types;
  // The first six variables belong to the optimum interval; the compared methods, whose qualifiers
  // differ, are checked further down.
  for (std::size_t k = 0; k < 6; ++k) {
    const YAML::Node& v = dep[k];
    EXPECT_EQ(v["header"]["units"].as<std::string>(), "pb");
    EXPECT_FALSE(v["header"]["name"].as<std::string>().empty());
    std::map<std::string, std::string> q;
    for (const YAML::Node& qual : v["qualifiers"])
      q[qual["name"].as<std::string>()] = qual["value"].as<std::string>();
    // Base passes no --cl, so this is the default level.
    EXPECT_EQ(q["CL"], "0.9");
    EXPECT_NE(q["Method"].find("optimum interval"), std::string::npos);
    EXPECT_NE(q["Tables"].find("CMaxf.txt="), std::string::npos);
    types.insert(q["Exclusion type"]);
    ASSERT_EQ(v["values"].size(), 5u);
    // Mass 77 is third in the sorted list. It keeps its place with the value "-", so the values
    // still line up with the list of masses.
    EXPECT_EQ(v["values"][2]["value"].as<std::string>(), "-");  // mass 77
    // Band edges may be 0 (pseudo-experiments whose background alone is excluded).
    for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_GE(v["values"][i]["value"].as<double>(), 0.0);
  }
  // Six variables and six distinct types: the set is complete only if none occurs twice.
  EXPECT_EQ(types, (std::set<std::string>{"Observed", "Expected median", "Expected -1 sigma",
                                          "Expected +1 sigma", "Expected -2 sigma",
                                          "Expected +2 sigma"}));
  // The observed values are the CSV's limits, whose column names carry the units given.
  const auto rows = ReadCsv(ReadFile(dir_ / "h.csv"));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Real(rows[i].at("mass_TeV")), want[i]);
    // The mass without a limit has an empty cell in the CSV and was checked above.
    if (rows[i].at("sigma_limit_pb").empty()) continue;
    EXPECT_EQ(dep[0]["values"][i]["value"].as<double>(), Real(rows[i].at("sigma_limit_pb")));
    EXPECT_EQ(rows[i].count("expected_median_pb"), 1u);
  }
  // The compared methods: their own names and method qualifiers, the CSV's sigma columns.
  const char* compared[][3] = {{"Cross-section upper limit, Poisson", "Poisson", "sigma_poisson_pb"},
                               {"Cross-section upper limit, Maximum gap", "maximum gap",
                                "sigma_maximum_gap_pb"}};
  for (std::size_t k = 0; k < 2; ++k) {
    // The compared methods follow the observed limit, the median and the four band edges, hence
    // the offset 6.
    const YAML::Node& v = dep[6 + k];
    EXPECT_EQ(v["header"]["name"].as<std::string>(), compared[k][0]);
    std::map<std::string, std::string> q;
    for (const YAML::Node& qual : v["qualifiers"])
      q[qual["name"].as<std::string>()] = qual["value"].as<std::string>();
    EXPECT_NE(q["Method"].find(compared[k][1]), std::string::npos) << q["Method"];
    EXPECT_EQ(q["Exclusion type"], "Observed");
    for (std::size_t i = 0; i < 5; ++i) {
      const std::string cell = rows[i].at(compared[k][2]);
      // An empty CSV cell and a "-" in the HEPData table must go together; a limit of 0 is a
      // number and is written as such.
      if (cell.empty()) {
        EXPECT_EQ(v["values"][i]["value"].as<std::string>(), "-");
        continue;
      }
      EXPECT_EQ(v["values"][i]["value"].as<double>(), Real(cell));
      EXPECT_GE(Real(cell), 0.0);
    }
  }
  EXPECT_EQ(rows[2].at("status"), "no-signal-in-window");

  // The submission: a comment document, then the table's document pointing at the data file.
  const std::vector<YAML::Node> docs = YAML::LoadAllFromFile(dir_ / "h.submission.yaml");
  // The submission is a stream of two YAML documents, so it needs LoadAllFromFile; LoadFile would
  // return just the first.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs[0]["comment"].IsScalar());
  const YAML::Node t = docs[1];
  // Table names are held to 64 characters, the bound of HEPData's submission schema.
  EXPECT_LE(t["name"].as<std::string>().size(), 64u);
  EXPECT_FALSE(t["description"].as<std::string>().empty());
  ASSERT_TRUE(t["keywords"].IsSequence());
  for (const YAML::Node& k : t["keywords"]) {
    EXPECT_TRUE(k["name"].IsScalar());
    EXPECT_TRUE(k["values"].IsSequence());
  }
  // A bare file name without a folder: the submission finds its data file beside itself, so the
  // two must be moved together.
  EXPECT_EQ(t["data_file"].as<std::string>(), "h.yaml");
}

TEST_F(ScanCli, RecordsTheDigestsOfEveryInputAndTableFile) {
  std::vector<std::string> args = Base("p");
  args.insert(args.end(), {"--background-spectrum", "background.csv"});
  const ProcessResult run = Tool(args, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto j = nlohmann::json::parse(ReadFile(dir_ / "p.json"));
  // Keyed by role, so the checks below do not depend on the order of the inputs in the record.
  std::map<std::string, std::string> by_role;
  for (const auto& f : j.at("provenance").at("inputs"))
    by_role[f.at("role").get<std::string>()] = f.at("sha256").get<std::string>();
  // Events, spectra and background are the three inputs of this run; a missing file or one with an
  // extra role fails here.
  ASSERT_EQ(by_role.size(), 3u);
  EXPECT_EQ(by_role["events"], common::sha256_hex(ReadFile(dir_ / "events.csv")));
  EXPECT_EQ(by_role["spectra"], common::sha256_hex(ReadFile(dir_ / "signal_rates.csv")));
  EXPECT_EQ(by_role["background-spectrum"],
            common::sha256_hex(ReadFile(dir_ / "background.csv")));
  // The shipped tables: each digest as MANIFEST lists it.
  const auto& files = j.at("provenance").at("tables").at("files");
  ASSERT_EQ(files.size(), 7u);
  const std::string manifest = ReadFile(kTables + "/MANIFEST");
  for (const auto& f : files) {
    const std::string name = f.at("name").get<std::string>();
    const std::string sha = f.at("sha256").get<std::string>();
    // The digest is checked against the file on disk and then against the MANIFEST text, so a
    // table changed without its MANIFEST entry, or the reverse, fails the test.
    EXPECT_EQ(sha, common::sha256_hex(ReadFile(kTables + "/" + name))) << name;
    // An entry is the file name, a blank and "sha256=" followed by the digest.
    EXPECT_NE(manifest.find(name + " sha256=" + sha), std::string::npos) << name;
    EXPECT_TRUE(f.at("matches_manifest").get<bool>()) << name;
  }
  EXPECT_FALSE(j.at("program").at("version").get<std::string>().empty());
  // The event at 0.4 is dropped from the limits but still counted in the record.
  EXPECT_EQ(j.at("events").at("outside_window").get<int>(), 1);
}

TEST_F(ScanCli, WritesLargeAndSmallNumbersWithoutLoss) {
  // Masses up to 1e7 and a reference cross-section of 1e-300: every cell reads back exactly.
  WriteFile(dir_ / "wide.csv",
            "energy,1000,123456.789,10000000\n1,5,4,3\n10,4,4,3\n20,2,3,3\n40,1,2,3\n");
  // wide.csv is the wide form of the spectra: the header holds the masses, and each column below
  // is the spectrum of one mass on a shared list of energies.
  const ProcessResult run =
      Tool({"scan", "--events", "events.csv", "--spectra", "wide.csv", "--sigma0", "1e-300",
            "--window", "1:40", "--tables", kTables, "--out", "big", "--no-plot",
            "--grid-accuracy", "1"},
           dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = ReadCsv(ReadFile(dir_ / "big.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Real(rows[0].at("mass_GeV")), 1000.0);
  // All nine digits of the mass must survive; six significant digits would give 123457.
  EXPECT_EQ(Real(rows[1].at("mass_GeV")), 123456.789);
  EXPECT_EQ(Real(rows[2].at("mass_GeV")), 1e7);
  const auto j = nlohmann::json::parse(ReadFile(dir_ / "big.json"));
  const YAML::Node y = YAML::LoadFile(dir_ / "big.yaml");
  for (std::size_t i = 0; i < 3; ++i) {
    const double sigma = Real(rows[i].at("sigma_limit_cm^2"));
    // Bounded on both sides: a value written with a fixed number of decimals would read back as 0,
    // while one above 1e-298 would not fit a sigma0 of 1e-300.
    EXPECT_GT(sigma, 0.0);
    EXPECT_LT(sigma, 1e-298);
    // The CSV, the JSON record and the HEPData table must hold the very same double, though three
    // different writers produce them.
    EXPECT_EQ(j.at("masses")[i].at("sigma_limit").get<double>(), sigma);
    EXPECT_EQ(y["dependent_variables"][0]["values"][i]["value"].as<double>(), sigma);
    EXPECT_EQ(y["independent_variables"][0]["values"][i]["value"].as<double>(),
              Real(rows[i].at("mass_GeV")));
    // Asterisks are what fixed-width formatting in the Fortran style leaves when a number is too
    // wide for its field.
    EXPECT_EQ(rows[i].at("mass_GeV").find('*'), std::string::npos);
  }
}

TEST_F(ScanCli, RejectsEveryBadInputWithOneLineAndStatusTwoAndWritesNothing) {
  WriteFile(dir_ / "empty.csv", "");
  // Two numbers and no names: the first row must be recognised as data instead of being taken for
  // a header and silently lost.
  WriteFile(dir_ / "noheader.csv", "1.5\n2.5\n");
  // With a single column, "4,7" is to be reported as one bad cell and not as a cell too many; the
  // file after it covers a row that really is too long.
  WriteFile(dir_ / "badcell.csv", "energy\n3.1\n4,7\n");
  WriteFile(dir_ / "toolong.csv", "id,energy\n1,3.1\n2,4.7,9\n");
  WriteFile(dir_ / "badcell2.csv", "id,energy\n1,3.1\n2,abc\n");
  WriteFile(dir_ / "unsorted.csv", "energy,10,20\n1,1,1\n5,1,1\n4,1,1\n");
  WriteFile(dir_ / "negenergy.csv", "mass,energy,rate\n10,-1,1\n10,5,1\n");
  WriteFile(dir_ / "negrate.csv", "mass,energy,rate\n10,1,1\n10,5,-0.5\n");
  // The column of mass 20 exists, but its cells are empty, which leaves that mass without a single
  // point.
  WriteFile(dir_ / "nospectrum.csv", "energy,10,20\n1,1,\n5,1,\n");
  // Mass 10 is complete here, so the message has to name mass 20, whose one point gives no
  // interval to integrate over.
  WriteFile(dir_ / "onepoint.csv", "mass,energy,rate\n10,1,1\n10,5,1\n20,3,1\n");
  WriteFile(dir_ / "twice.csv", "energy,10,10\n1,1,1\n5,1,1\n");
  WriteFile(dir_ / "badmass.csv", "energy,10,heavy\n1,1,1\n5,1,1\n");
  WriteFile(dir_ / "eff.csv", "energy,eff\n0,0.5\n10,1.2\n");
  // The curve stops at 5 and 10. No --window is passed in that case, yet the message names 1 to
  // 40, which is the range of signal_rates.csv.
  WriteFile(dir_ / "effshort.csv", "energy,eff\n5,0.5\n10,0.6\n");
  WriteFile(dir_ / "frac.csv", "mass,sigma0,mu0,fs\n10,1e-45,3,0.5\n10,1e-45,3,1.5\n");
  WriteFile(dir_ / "fracmix.csv", "mass,sigma0,mu0,fs\n10,1e-45,3,\n10,1e-45,3,0.2\n");
  WriteFile(dir_ / "fraccols.csv", "mass,mu0,fs\n10,3,0.5\n");
  // Held as name and value pairs, which the lambda below walks in steps of two; an option without
  // a value would shift the pairs.
  const std::vector<std::string> spectra = {"--events", "events.csv", "--sigma0", "1e-45",
                                            "--tables", kTables};
  // The base options, with those that `extra` gives again replaced by its values.
  auto with = [&](std::vector<std::string> extra, bool base = true) {
    // --no-plot is not among these, so the cases also show that no picture is left behind when a
    // run is refused.
    std::vector<std::string> a = {"scan", "--out", "bad"};
    if (base)
      for (std::size_t i = 0; i + 1 < spectra.size(); i += 2)
        if (std::find(extra.begin(), extra.end(), spectra[i]) == extra.end())
          a.insert(a.end(), {spectra[i], spectra[i + 1]});
    // Added last and after the filter above, so an option appears once with the value of the case
    // and the tool never sees it twice.
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The message is a fragment to be found in the error line; the prefix and the rest of the line
  // are checked separately.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Two cases give a count at the far end: 9223372036854775807 is the largest 64-bit signed
  // integer, so it parses and must then be stopped by the bound of 1000000. Shards are numbered
  // from 0, which makes 3/3 the first invalid one, and the last outputs clash although one is
  // written "./bad.csv" and the other "bad.csv".
  const Case cases[] = {
      {with({"--spectra", "signal_rates.csv", "--events", "empty.csv"}),
       "empty.csv is empty (a header row is needed)"},
      {with({"--spectra", "signal_rates.csv", "--events", "noheader.csv"}),
       "noheader.csv: line 1: the first row holds numbers, not column names"},
      {with({"--spectra", "signal_rates.csv", "--events", "badcell.csv"}),
       "badcell.csv: line 3, column 1 (energy): \"4,7\" is not a number"},  // decimal comma
      {with({"--spectra", "signal_rates.csv", "--events", "toolong.csv"}),
       "toolong.csv: line 3 has 3 cells, the header has 2"},
      {with({"--spectra", "signal_rates.csv", "--events", "badcell2.csv"}),
       "badcell2.csv: line 3, column 2 (energy): \"abc\" is not a number"},
      {with({"--spectra", "unsorted.csv"}), "unsorted.csv: line 4: energies not increasing (5 then 4)"},
      {with({"--spectra", "negenergy.csv"}), "spectrum of mass 10: negative energy -1"},
      {with({"--spectra", "negrate.csv"}), "spectrum of mass 10: negative rate -0.5 at energy 5"},
      {with({"--spectra", "nospectrum.csv"}), "mass 20 has no spectrum"},
      {with({"--spectra", "onepoint.csv"}),
       "spectrum of mass 20: only one point (at least two are needed)"},
      {with({"--spectra", "badmass.csv"}), "badmass.csv: line 1, column 3: header \"heavy\" is not a mass"},
      {with({"--spectra", "signal_rates.csv", "--efficiency", "eff.csv"}),
       "efficiency curve: efficiency 1.2 above 1 at energy 10"},
      {with({"--spectra", "signal_rates.csv", "--efficiency", "effshort.csv"}),
       "the efficiency curve covers 5 to 10, not the whole window 1 to 40"},
      {with({"--spectra", "twice.csv"}), "mass 10 has two spectra"},
      {with({"--spectra", "signal_rates.csv", "--energy-column", "nope"}),
       "events.csv: no column named \"nope\" (--energy-column)"},
      {with({"--spectra", "signal_rates.csv", "--exposure", "0"}), "--exposure: 0 is not positive"},
      {with({"--spectra", "signal_rates.csv", "--merge", "x.json"}), "--merge takes only the shard files"},
      {with({"--spectra", "signal_rates.csv", "--window", "5:2"}), "--window: 5:2 is not a range"},
      {with({"--spectra", "signal_rates.csv", "--window", "5"}), "--window: \"5\" is not EMIN:EMAX"},
      {with({"--spectra", "signal_rates.csv", "--sigma0", "-1"}), "--sigma0: -1 is not positive"},
      {with({"--spectra", "signal_rates.csv", "--cl", "0.5"}), "--cl: 0.5 is outside [0.8, 0.995]"},
      {with({"--spectra", "signal_rates.csv", "--fmin-index", "9"}), "--fmin-index: 9 is outside 1 to 7"},
      {with({"--spectra", "signal_rates.csv", "--expected", "10"}),
       "--expected needs a background model (--background-spectrum)"},
      {with({"--spectra", "signal_rates.csv", "--expected", "-3"}), "--expected: -3 is below 0"},
      {with({"--spectra", "signal_rates.csv", "--background-spectrum", "background.csv",
             "--expected", "9223372036854775807"}),
       "--expected: 9223372036854775807 is above 1000000 pseudo-experiments per mass"},
      {with({"--spectra", "signal_rates.csv", "--background-spectrum", "background.csv",
             "--expected", "1000000000"}),
       "--expected: 1000000000 is above 1000000 pseudo-experiments per mass"},
      {with({"--spectra", "signal_rates.csv", "--expected", "10", "--expected-shard", "3/3"}),
       "--expected-shard: \"3/3\" is not I/N with 0 <= I < N"},
      {with({"--spectra", "signal_rates.csv", "--threads", "0"}), "--threads: 0 is below 1"},
      {with({"--spectra", "missing.csv"}), "cannot open \"missing.csv\""},
      {with({"--spectra", "signal_rates.csv", "--tables", "nowhere"}),
       "table folder \"nowhere\" does not exist"},
      {with({"--events", "events.csv"}, false), "--events, --spectra and --sigma0 are needed"},
      {with({"--fractions", "frac.csv", "--tables", kTables}, false),
       "mass 10: signal fraction 1.5 is outside [0, 1]"},
      {with({"--fractions", "fracmix.csv", "--tables", kTables}, false),
       "fracmix.csv: line 3: mass 10 was given as a mass without events"},
      {with({"--fractions", "fraccols.csv", "--tables", kTables}, false),
       "fraccols.csv: a fractions file needs the columns mass, sigma0, mu0 and fs"},
      {with({"--fractions", "frac.csv", "--spectra", "signal_rates.csv"}, false),
       "--fractions replaces --events"},
      {{"scan", "--events", "events.csv", "--spectra", "signal_rates.csv", "--sigma0", "1e-45",
        "--tables", kTables, "--out", "no/such/folder/x"},
       "cannot write \"no/such/folder/x.json\""},
      {{"scan", "--events", "events.csv", "--spectra", "signal_rates.csv", "--sigma0", "1e-45",
        "--tables", kTables, "--out", "./signal_rates"},
       "the output \"./signal_rates.csv\" would overwrite the input file \"signal_rates.csv\""},
      {{"scan", "--events", "events.csv", "--spectra", "signal_rates.csv", "--sigma0", "1e-45",
        "--tables", kTables, "--out", "x", "--fractions-out", "events.csv"},
       "the output \"events.csv\" would overwrite the input file \"events.csv\""},
      {{"scan", "--events", "events.csv", "--spectra", "signal_rates.csv", "--sigma0", "1e-45",
        "--tables", kTables, "--out", "bad", "--fractions-out", "./bad.csv"},
       "the output \"./bad.csv\" is also the output \"bad.csv\" of this run"},
      {{"scan", "--events", "events.csv", "--spectra", "signal_rates.csv", "--sigma0", "1e-45",
        "--tables", kTables, "--out", "bad", "--no-plot"},
       "cannot write \"bad.csv\": it is a folder"},
      // Endless inputs end at the line bound of `upperlim`'s reader, whichever file they are.
      {with({"--spectra", "signal_rates.csv", "--events", "/dev/zero"}),
       "/dev/zero: line 1: line longer than 1048576 characters"},
      {with({"--spectra", "/dev/zero"}), "/dev/zero: line 1: line longer than 1048576 characters"},
      {with({"--spectra", "signal_rates.csv", "--efficiency", "/dev/zero"}),
       "/dev/zero: line 1: line longer than 1048576 characters"},
      {{"scan", "--merge", "/dev/zero", "--out", "bad", "--no-plot"},
       "/dev/zero: line 1: line longer than 1048576 characters"},
      // Bytes that are not UTF-8 are refused before any work (the JSON record holds them).
      {with({"--spectra", "signal_rates.csv", "--mass-unit", "G\xE9V"}),
       "upperlim scan: --mass-unit: \"G\\xe9V\" is not UTF-8 text"},
      {{"scan", "--events", "events.csv", "--spectra", "signal_rates.csv", "--sigma0", "1e-45",
        "--tables", kTables, "--out", "caf\xE9"},
       "upperlim scan: --out: \"caf\\xe9\" is not UTF-8 text"},
      {with({"--spectra", "signal_rates.csv", "--events", "\xC0\xAF.csv"}),
       "upperlim scan: --events: \"\\xc0\\xaf.csv\" is not UTF-8 text"},  // an overlong '/'
      {with({"--spectra", "signal_rates.csv", "--exposure", "1e308"}),
       "mass 10: the expected signal count mu0 is not a finite number ("},
  };
  // Most cases share the prefix "bad", so their own message has to come before any complaint about
  // this folder.
  ASSERT_EQ(::mkdir((dir_ / "bad.csv").c_str(), 0755), 0);  // a folder where an output goes
  // Taken once the input files and the folder exist, so a difference later can only be something a
  // run added or removed.
  const std::set<std::string> before = FilesIn(dir_.path());
  for (const Case& c : cases) {
    // The whole command line, printed with a failed check to tell which case it belongs to.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const ProcessResult r = Tool(c.args, dir_.path());
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
    // rfind with position 0 looks at the start of the text only, which makes it a prefix test.
    EXPECT_EQ(r.err.rfind("upperlim scan: ", 0), 0u) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    // One line feed in all, so an error is neither split over several lines nor followed by a
    // second message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
    // Compared after each case and not once at the end, so a leftover file is reported with the
    // case that made it.
    EXPECT_EQ(FilesIn(dir_.path()), before) << shown;
  }
}

TEST_F(ScanCli, RefusesACrossSectionLimitThatOverflows) {
  // sigma0 = 1e308: sigma0 x mu_limit / mu0 is infinite at every mass. No mass may say "ok".
  std::vector<std::string> args = Base("huge");
  *(std::find(args.begin(), args.end(), "--sigma0") + 1) = "1e308";
  // The largest double is about 1.8e308, so with sigma0 at 1e308 a factor of 1.8 is already enough
  // to overflow.
  const ProcessResult r = Tool(args, dir_.path());
  // The overflow concerns the masses and not the run, so the outputs are written and the exit
  // status stays 0.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = ReadCsv(ReadFile(dir_ / "huge.csv"));
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("status"), "refused");
    // The cell is left empty; "inf" in it would be read as a limit by a program that accepts the
    // word.
    EXPECT_EQ(row.at("sigma_limit_cm^2"), "");
  }
  const auto j = nlohmann::json::parse(ReadFile(dir_ / "huge.json"));
  for (const auto& m : j.at("masses")) {
    EXPECT_EQ(m.at("status"), "refused");
    EXPECT_TRUE(m.at("sigma_limit").is_null());
    ASSERT_FALSE(m.at("warnings").empty());
    // The reason is the last warning of the mass, so warnings that came earlier do not disturb the
    // check.
    EXPECT_NE(m.at("warnings").back().get<std::string>().find(
                  ": no limit: the cross-section limit sigma0 x "),
              std::string::npos);
  }
}

TEST_F(ScanCli, RefusesAFractionsFileThatWouldOverwriteATable) {
  // Works on a copy, because a run that did overwrite its tables would otherwise destroy the
  // shipped ones for the tests after it.
  ASSERT_EQ(std::system(("cp -r '" + kTables + "' '" + dir_.path() + "/tables'").c_str()), 0);
  const std::string table = ReadFile(dir_ / "tables/CMaxf.txt");
  std::vector<std::string> args = Base("x");
  *(std::find(args.begin(), args.end(), "--tables") + 1) = "tables";
  // The MANIFEST is covered too: it holds no table itself, but the digests of the tables are
  // checked against it.
  for (const char* name : {"tables/CMaxf.txt", "tables/MANIFEST"}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--fractions-out", name});
    const ProcessResult r = Tool(a, dir_.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("the output \"") + name + "\" would overwrite the table file"),
              std::string::npos) << r.err;
  }
  // A refusal that came after the file was opened for writing would leave it empty or changed, so
  // its content is compared as well.
  EXPECT_EQ(ReadFile(dir_ / "tables/CMaxf.txt"), table);
  EXPECT_EQ(FilesIn(dir_.path()).count("x.json"), 0u);
}

TEST_F(ScanCli, WarnsAboutATableThatDiffersFromItsManifest) {
  ASSERT_EQ(std::system(("cp -r '" + kTables + "' '" + dir_.path() + "/tables'").c_str()), 0);
  // The MANIFEST's digest of CMaxf.txt altered (the file is as shipped).
  std::string manifest = ReadFile(dir_ / "tables/MANIFEST");
  const std::size_t at = manifest.find("CMaxf.txt sha256=");
  ASSERT_NE(at, std::string::npos);
  // "CMaxf.txt sha256=" has 17 characters, 9 for the name, 1 for the blank and 7 for "sha256=", so
  // this is the first digit of the digest.
  char& digit = manifest[at + 17];
  // The digit becomes 0, or 1 if it was 0 already. It therefore differs in every case and stays a
  // valid hexadecimal digit, so the entry can still be read.
  digit = digit == '0' ? '1' : '0';
  WriteFile(dir_ / "tables/MANIFEST", manifest);
  std::vector<std::string> args = Base("m");
  *(std::find(args.begin(), args.end(), "--tables") + 1) = "tables";
  const ProcessResult r = Tool(args, dir_.path());
  // A table that differs is still used; the user gets a warning and the limits.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("upperlim scan: warning: the table CMaxf.txt in \"tables\" differs from "
                       "its MANIFEST entry"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("CMaxfLow.txt in"), std::string::npos) << r.err;  // the others match
}

TEST_F(ScanCli, RefusesAPrefixThatAnotherRunHolds) {
  // The test holds PREFIX.lock as a running scan does.
  const int fd = ::open((dir_ / "held.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file and not to the name or the process. The tool opens
  // held.lock anew and so meets this lock as it would meet that of another run.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const ProcessResult r = Tool(Base("held"), dir_.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("upperlim scan: another run is writing the outputs \"held.*\" (it holds "
                       "\"held.lock\")"),
            std::string::npos) << r.err;
  // The run must stop before it writes, since the holder of the lock may be writing the same
  // names.
  EXPECT_EQ(FilesIn(dir_.path()).count("held.json"), 0u);
  ::close(fd);
  // After the close the file is still there but unlocked. The scan must succeed: the lock decides,
  // not the presence of the file.
  EXPECT_EQ(Tool(Base("held"), dir_.path()).status, 0);
  EXPECT_EQ(FilesIn(dir_.path()).count("held.lock"), 0u);  // removed by the run that held it
}

TEST_F(ScanCli, AStoppedRunLeavesNoTemporaryFileAndTheNextRemovesOldOnes) {
  // Killed while computing pseudo-experiments: no output file exists yet. The run is killed once
  // its lock file shows that it has opened its outputs, and reaped here, so that it is wholly
  // gone (its lock released) before the next run starts; `timeout -s KILL` would not do: it
  // kills itself with its process group and returns while the run may still be exiting.
  std::vector<std::string> args = Base("stop");
  *(std::find(args.begin(), args.end(), "--threads") + 1) = "1";
  // 100000 pseudo-experiments per mass on one thread keep the run busy far longer than the short
  // wait before the kill.
  args.insert(args.end(), {"--background-spectrum", "background.csv", "--expected", "100000"});
  // These strings own the text that argv points into, so the vector must not change once the
  // pointers are taken.
  std::vector<std::string> argv_store{UPPERLIM_TOOL_EXE};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // Forked by hand because RunProcess returns only when the child has ended, while this test has
  // to act during the run.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened before the check below, so a child that could not silence its output ends with 126
    // and never starts the scan.
    const int null = ::open("/dev/null", O_WRONLY);
    if (::chdir(dir_.path().c_str()) != 0 || null < 0) ::_exit(126);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Waits for the lock (at most a minute: a loaded or sanitizer build starts slowly).
  struct stat st {};
  // 6000 waits of 10 ms make the minute. The further 0.1 s after the loop lets the run get from
  // its lock into the computation.
  for (int i = 0; i < 6000 && ::stat((dir_ / "stop.lock").c_str(), &st) != 0; ++i) ::usleep(10000);
  ::usleep(100000);
  EXPECT_EQ(::stat((dir_ / "stop.lock").c_str(), &st), 0) << "the run never opened its outputs";
  ::kill(pid, SIGKILL);
  int ws = 0;
  // SIGKILL cannot be caught, so the run has no chance to clean up. Waiting here also removes the
  // zombie and makes sure that the process has ended.
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  // A run that finished by itself would have written its outputs, and the checks below would then
  // say nothing about an interrupted one.
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << "the run ended before it was killed";
  // Only its lock file stays (no process holds it: the next run takes it).
  for (const std::string& name : FilesIn(dir_.path())) {
    // A name with "stop." in it is an output or a temporary file of this prefix; the input files
    // do not contain it.
    if (name != "stop.lock") {
      EXPECT_EQ(name.find("stop."), std::string::npos) << name;
    }
  }
  // What a run killed while writing left is removed by the next run of that prefix.
  WriteFile(dir_ / "stop.csv.tmp-a1B2c3", "");
  // Empty files named like an output plus ".tmp-" and six characters stand for what a run leaves
  // when killed in the middle of writing.
  WriteFile(dir_ / "stop.json.tmp-XyZ789", "");
  const ProcessResult next = Tool(Base("stop"), dir_.path());
  ASSERT_EQ(next.status, 0) << next.err;
  for (const std::string& name : FilesIn(dir_.path())) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    // The lock file of the killed run was taken over by this one and must be removed at its end.
    EXPECT_NE(name, "stop.lock");
  }
}

TEST_F(ScanCli, KeepsEarlierOutputsWhenARunFails) {
  ASSERT_EQ(Tool(Base("keep"), dir_.path()).status, 0);
  const std::string csv = ReadFile(dir_ / "keep.csv");
  WriteFile(dir_ / "negrate.csv", "mass,energy,rate\n10,1,1\n10,5,-0.5\n");
  std::vector<std::string> args = Base("keep");
  // Element 4 is the value of --spectra in Base, here replaced by a spectrum with a negative rate
  // under the same output prefix.
  args[4] = "negrate.csv";
  EXPECT_EQ(Tool(args, dir_.path()).status, 2);
  // Byte for byte the earlier result, so a failed run neither empties nor replaces what was there.
  EXPECT_EQ(ReadFile(dir_ / "keep.csv"), csv);
}

TEST_F(ScanCli, DrawsThePlotAsPngAndSvg) {
  std::vector<std::string> args = Base("plot");
  args.pop_back();  // --no-plot
  // The pseudo-experiments are needed for the expected band, whose legend text is looked for in
  // the SVG below.
  args.insert(args.end(), {"--background-spectrum", "background.csv", "--expected", "10"});
  const ProcessResult run = Tool(args, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string png = ReadFile(dir_ / "plot.png");
  ASSERT_GT(png.size(), 8u);
  // The first eight bytes of any PNG file are this fixed signature. The size check before it keeps
  // a missing or empty file from getting this far.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const std::string svg = ReadFile(dir_ / "plot.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("Expected 68"), std::string::npos);
}

TEST_F(ScanCli, EndsWithAOneLineSummaryOfWhatItComputedAndWrote) {
  // Standard output holds one line: the masses, the pseudo-experiments and the files written
  // (a shard: its share of them; a merge: the shards merged).
  struct Case {
    std::vector<std::string> extra;
    std::string out, summary;
  };
  // The three kinds of run differ in their files: a plain scan writes four, --fractions-out adds
  // its file at the end, and a shard writes its JSON record alone. 25 pseudo-experiments do not
  // divide by 3; shard 1 gets 8 and the other two share the remaining 17.
  const Case cases[] = {
      {{}, "obs", "upperlim scan: 4 masses, observed limits only; wrote obs.csv, obs.json, obs.yaml, "
                  "obs.submission.yaml\n"},
      {{"--background-spectrum", "background.csv", "--expected", "25", "--fractions-out", "f.csv"},
       "exp",
       "upperlim scan: 4 masses, 25 pseudo-experiments each; wrote exp.csv, exp.json, exp.yaml, "
       "exp.submission.yaml, f.csv\n"},
      {{"--background-spectrum", "background.csv", "--expected", "25", "--expected-shard", "1/3"},
       "s1",
       "upperlim scan: 4 masses, shard 1 of 3: 8 of 25 pseudo-experiments each; wrote s1.json\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Base(c.out);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = Tool(args, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so any further text on standard output fails, as does another
    // order of the files.
    EXPECT_EQ(r.out, c.summary);
  }
  // Shard 1 was written as s1.json by the last case above, so 0 and 2 complete the set with the
  // same settings.
  for (int i : {0, 2}) {
    std::vector<std::string> shard = Base("s" + std::to_string(i));
    shard.insert(shard.end(), {"--background-spectrum", "background.csv", "--expected", "25",
                               "--expected-shard", std::to_string(i) + "/3"});
    ASSERT_EQ(Tool(shard, dir_.path()).status, 0);
  }
  const ProcessResult m =
      Tool({"scan", "--merge", "s0.json", "s1.json", "s2.json", "--out", "m", "--no-plot"}, dir_.path());
  ASSERT_EQ(m.status, 0) << m.err;
  // The merge reports the full 25 again, not the share of any shard.
  EXPECT_EQ(m.out, "upperlim scan: 3 shards merged: 4 masses, 25 pseudo-experiments each; wrote "
                   "m.csv, m.json, m.yaml, m.submission.yaml\n");
}

TEST_F(ScanCli, AddsTheUsersQualifiersToEveryHepdataVariableAndDatesItsRecord) {
  // --qualifier KEY=VALUE, repeatable, in the given order after the scan's own; kept in the
  // JSON record, so that a merge of shards writes them too (or those given to the merge).
  std::vector<std::string> args = Base("q");
  // The third qualifier has a second "=" in its value, so the text must be split at the first one
  // only.
  args.insert(args.end(), {"--background-spectrum", "background.csv", "--expected", "6",
                           "--qualifier", "Exposure=1e4 kg day", "--qualifier", "Target=Xe",
                           "--qualifier", "Threshold=3 keV = nuclear recoil"});
  const ProcessResult run = Tool(args, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Exposure", "1e4 kg day"}, {"Target", "Xe"}, {"Threshold", "3 keV = nuclear recoil"}};
  // Picks the three user names out of a variable's qualifiers. The result is a list and not a map,
  // so the order and any repetition stay visible to the comparison.
  auto users = [](const YAML::Node& variable) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const YAML::Node& q : variable["qualifiers"]) {
      const std::string name = q["name"].as<std::string>();
      if (name == "Exposure" || name == "Target" || name == "Threshold")
        got.emplace_back(name, q["value"].as<std::string>());
    }
    return got;
  };
  const YAML::Node dep = YAML::LoadFile(dir_ / "q.yaml")["dependent_variables"];
  ASSERT_EQ(dep.size(), 8u);  // with the default compared methods, Poisson and maximum gap
  // Each of the eight variables must carry them, the median, the band edges and the compared
  // methods included.
  for (const YAML::Node& v : dep) EXPECT_EQ(users(v), want);
  // The record's date: when it was written, in UTC (ISO 8601).
  const auto j = nlohmann::json::parse(ReadFile(dir_ / "q.json"));
  const std::string date = j.at("provenance").at("date").get<std::string>();
  // Ten characters for the date, one T, eight for the time and one Z make 20. The checks below
  // look at a few fixed positions, since the time itself cannot be known in advance.
  EXPECT_EQ(date.size(), 20u) << date;  // 2027-01-02T05:30:00Z
  EXPECT_TRUE(date[4] == '-' && date[10] == 'T' && date.back() == 'Z') << date;
  EXPECT_EQ(j.at("hepdata_qualifiers").size(), 3u);

  // Shards carry them to the merge; the merge's own replace them.
  for (int i = 0; i < 2; ++i) {
    // Both shards are given the same qualifier, and the merge below passes none of its own.
    std::vector<std::string> shard = Base("qs" + std::to_string(i));
    shard.insert(shard.end(), {"--background-spectrum", "background.csv", "--expected", "6",
                               "--expected-shard", std::to_string(i) + "/2", "--qualifier",
                               "Target=Xe"});
    ASSERT_EQ(Tool(shard, dir_.path()).status, 0);
  }
  ASSERT_EQ(Tool({"scan", "--merge", "qs0.json", "qs1.json", "--out", "qm", "--no-plot"}, dir_.path()).status, 0);
  EXPECT_EQ(users(YAML::LoadFile(dir_ / "qm.yaml")["dependent_variables"][0]),
            (std::vector<std::pair<std::string, std::string>>{{"Target", "Xe"}}));
  ASSERT_EQ(Tool({"scan", "--merge", "qs0.json", "qs1.json", "--out", "qm2", "--no-plot",
                  "--qualifier", "Target=Ge"}, dir_.path()).status, 0);
  // The merge's value takes the place of the shards' "Xe"; a list with both would give the
  // variable two targets.
  EXPECT_EQ(users(YAML::LoadFile(dir_ / "qm2.yaml")["dependent_variables"][0]),
            (std::vector<std::pair<std::string, std::string>>{{"Target", "Ge"}}));

  // A qualifier without a key, or one the scan writes itself, is refused.
  for (const auto& [q, message] : std::vector<std::pair<std::string, std::string>>{
           {"Xe", "--qualifier: \"Xe\" is not KEY=VALUE"},
           {"=Xe", "--qualifier: \"=Xe\" is not KEY=VALUE"},
           {"CL=0.95", "--qualifier: CL is written by the scan itself"}}) {
    // Of the three, "Xe" has no "=", "=Xe" has an empty key, and CL would contradict the qualifier
    // that the scan writes.
    std::vector<std::string> bad = Base("bad");
    bad.insert(bad.end(), {"--qualifier", q});
    const ProcessResult r = Tool(bad, dir_.path());
    EXPECT_EQ(r.status, 2) << q;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// Splitting the pseudo-experiments must not change the statistics: three shards with one seed,
// merged, have to give the very limits of a single run with that seed.
TEST_F(ScanCli, ShardsMergedGiveTheOutputsOfOneRun) {
  std::vector<std::string> args = Base("whole");
  args.insert(args.end(), {"--background-spectrum", "background.csv", "--expected", "25",
                           "--seed", "11"});
  ASSERT_EQ(Tool(args, dir_.path()).status, 0);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> shard = Base("part" + std::to_string(i));
    shard.insert(shard.end(), {"--background-spectrum", "background.csv", "--expected", "25",
                               "--seed", "11", "--expected-shard", std::to_string(i) + "/3"});
    // Each shard with another thread count.
    *(std::find(shard.begin(), shard.end(), "--threads") + 1) = std::to_string(i + 1);
    // The three shards use 1, 2 and 3 threads and the whole run uses 2, so a result that depended
    // on the number of threads would show up in the comparison.
    const ProcessResult r = Tool(shard, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(FilesIn(dir_.path()).count("part0.csv"), 0u);  // a shard writes its JSON alone
  // The records are named out of order, 2, 0, 1, so the merge must place them by the shard number
  // they hold and not by their position on the command line.
  const ProcessResult m = Tool({"scan", "--merge", "part2.json", "part0.json", "part1.json",
                                "--out", "merged", "--no-plot"},
                               dir_.path());
  ASSERT_EQ(m.status, 0) << m.err;
  // Compared byte for byte. The JSON record is not compared, as it also holds the time at which it
  // was written.
  EXPECT_EQ(ReadFile(dir_ / "merged.csv"), ReadFile(dir_ / "whole.csv"));
  EXPECT_EQ(ReadFile(dir_ / "merged.yaml"), ReadFile(dir_ / "whole.yaml"));

  // A gap, a repetition and two unsuitable files. The JSON record of the whole run has the final
  // bands but not the single limits they came from, so there is nothing to merge; the CSV is no
  // record at all.
  const struct {
    std::vector<std::string> files;
    std::string message;
  } bad[] = {
      {{"part0.json", "part2.json"}, "--merge: shard 1 of 3 is missing"},
      {{"part0.json", "part1.json", "part1.json", "part2.json"},
       "part1.json: shard 1 of 3 is also part1.json"},
      {{"whole.json"}, "whole.json: holds no pseudo-experiment limits"},
      {{"whole.csv"}, "whole.csv: not a readable scan record"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> a = {"scan", "--merge"};
    a.insert(a.end(), b.files.begin(), b.files.end());
    a.insert(a.end(), {"--out", "m2", "--no-plot"});
    const ProcessResult r = Tool(a, dir_.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    // A refused merge must not leave a table that could be taken for a result.
    EXPECT_EQ(FilesIn(dir_.path()).count("m2.csv"), 0u);
  }
}

TEST_F(ScanCli, RefusesToMergeShardsOfDifferentSettings) {
  // Shards 1 and 2 of one scan; shard 0 run again with one setting changed each time: a merge
  // must refuse every such set (it would publish the bands under the first shard's settings).
  auto shard = [&](int i, std::vector<std::string> extra, const std::string& name) {
    std::vector<std::string> a = Base(name);
    a.insert(a.end(), {"--background-spectrum", "background.csv", "--expected", "12",
                       "--expected-shard", std::to_string(i) + "/3"});
    // The extra options come in pairs. One that Base already has gets its value replaced, such as
    // --sigma0; another, such as --mass-unit, is added at the end.
    for (std::size_t k = 0; k + 1 < extra.size(); k += 2) {
      const auto it = std::find(a.begin(), a.end(), extra[k]);
      if (it != a.end()) *(it + 1) = extra[k + 1];
      else a.insert(a.end(), {extra[k], extra[k + 1]});
    }
    const ProcessResult r = Tool(a, dir_.path());
    // An ASSERT inside the lambda leaves the lambda only, so the test goes on after a shard that
    // failed; the merges that follow then fail for want of its file.
    ASSERT_EQ(r.status, 0) << r.err;
  };
  shard(1, {}, "s1");
  shard(2, {}, "s2");
  shard(0, {}, "s0");
  // The control: the three unchanged shards do merge, so the refusals below come from the one
  // changed option.
  ASSERT_EQ(Tool({"scan", "--merge", "s0.json", "s1.json", "s2.json", "--out", "ok", "--no-plot"},
                 dir_.path()).status, 0);
  // The three unit options change labels and no number, yet they count as well, because the merged
  // table can carry only one set of units.
  const struct {
    std::vector<std::string> change;
    std::string message;
  } cases[] = {
      {{"--sigma0", "2e-45"}, "the reference cross-sections (--sigma0) differ"},
      {{"--mass-unit", "TeV"}, "the units (--mass-unit, --sigma-unit, --energy-unit) differ"},
      {{"--sigma-unit", "pb"}, "the units (--mass-unit, --sigma-unit, --energy-unit) differ"},
      {{"--energy-unit", "eV"}, "the units (--mass-unit, --sigma-unit, --energy-unit) differ"},
      {{"--exposure", "2"}, "differ from those of"},
      {{"--grid-accuracy", "0.01"}, "the settings differ"},
  };
  for (const auto& c : cases) {
    // x0.json is written anew for each case and overwrites the one before.
    shard(0, c.change, "x0");
    // The changed shard comes first in one order and last in the other, so the outcome cannot hang
    // on which record the others are compared with.
    for (const auto& order : {std::vector<std::string>{"x0.json", "s1.json", "s2.json"},
                              std::vector<std::string>{"s1.json", "s2.json", "x0.json"}}) {
      std::vector<std::string> a = {"scan", "--merge"};
      a.insert(a.end(), order.begin(), order.end());
      a.insert(a.end(), {"--out", "bad", "--no-plot"});
      const ProcessResult r = Tool(a, dir_.path());
      EXPECT_EQ(r.status, 2) << c.change[0] << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.change[0] << "\n" << r.err;
      EXPECT_EQ(FilesIn(dir_.path()).count("bad.csv"), 0u) << c.change[0];
    }
  }
}

TEST(ScanProgress, EstimatesTheTimeLeftFromTheRateSoFar) {
  struct Case {
    std::int64_t done, total;
    double elapsed;
    const char* tail;
  };
  // The time left is elapsed / done x (total - done). 25 of 100 in 30 s leave 1.2 s x 75 = 90 s,
  // shown as 1 min 30 s; 1 of 1000 in 20 s leaves 20 s x 999 = 19980 s, shown as 5 h 33 min. At
  // the end the time spent takes the place of the estimate.
  const Case cases[] = {
      {0, 100, 5.0, " 0/100 limits "},                       // no rate yet
      {10, 100, 0.2, " 10/100 limits "},                      // too early to tell
      {10, 100, 2.0, " 10/100 limits, about 18 s left"},     // 0.2 s per limit, 90 to go
      {25, 100, 30.0, " 25/100 limits, about 1 min 30 s left"},
      {1, 1000, 20.0, " 1/1000 limits, about 5 h 33 min left"},
      {99, 100, 99.0, " 99/100 limits, about 1.0 s left"},
      {100, 100, 12.34, " 100/100 limits in 12 s"},
  };
  for (const Case& c : cases) {
    const std::string line = upperlim_tool::ProgressLine(c.done, c.total, c.elapsed);
    EXPECT_NE(line.find(c.tail), std::string::npos) << line;
    EXPECT_EQ(line.rfind("upperlim scan: [", 0), 0u) << line;
    // The bar is redrawn over itself after a carriage return, so a shorter line must be filled up
    // with blanks or the tail of the longer one would stay on the screen.
    EXPECT_GE(line.size(), 96u);  // covers a longer line shown before
  }
}

TEST_F(ScanCli, RefusesToMergeARecordWhoseSettingsAreOutOfRange) {
  // A shard's JSON edited by hand (or damaged): the writers index tables by fmin_index and the
  // merge sizes arrays by the shard count, so such values must be refused when read.
  std::vector<std::string> a = Base("p0");
  // --keep-pseudo-experiments stores the single limits in a run that is not split, so this record
  // counts as shard 0 of 1 and can be merged alone.
  a.insert(a.end(), {"--background-spectrum", "background.csv", "--expected", "6",
                     "--keep-pseudo-experiments"});
  ASSERT_EQ(Tool(a, dir_.path()).status, 0);
  const std::string good = ReadFile(dir_ / "p0.json");
  // Each text is found as the record writes it, with one blank after the colon, and replaced at
  // its first occurrence. 4000000000000000000 still fits a 64-bit integer, so reading it succeeds
  // and the range check has to refuse it.
  const struct {
    std::string from, to, field;
  } edits[] = {
      {"\"fmin_index\": 1", "\"fmin_index\": 12", "settings.fmin_index"},
      {"\"fmin_index\": 1", "\"fmin_index\": -3", "settings.fmin_index"},
      {"\"count\": 1", "\"count\": 4000000000000000000", "settings.shard"},
      {"\"expected\": 6", "\"expected\": 9000000000", "settings.expected"},
      {"\"cl\": 0.9", "\"cl\": 7", "settings.cl"},
  };
  // A real where an integer belongs (converting 1e39 to an integer is undefined).
  {
    std::string text = good;
    const std::size_t at = text.find("\"expected\": 6");
    // If the record's layout changed, the text would not be found; stopping here avoids merging an
    // unchanged file.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("\"expected\": 6").size(), "\"expected\": 1e39");
    WriteFile(dir_ / "edited.json", text);
    const ProcessResult r =
        Tool({"scan", "--merge", "edited.json", "--out", "m", "--no-plot"}, dir_.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("edited.json: not a readable scan record (an integer was expected, not 1e+39)"),
              std::string::npos) << r.err;
  }
  for (const auto& e : edits) {
    std::string text = good;
    const std::size_t at = text.find(e.from);
    ASSERT_NE(at, std::string::npos) << e.from;
    text.replace(at, e.from.size(), e.to);
    WriteFile(dir_ / "edited.json", text);
    const ProcessResult r =
        Tool({"scan", "--merge", "edited.json", "--out", "m", "--no-plot"}, dir_.path());
    EXPECT_EQ(r.status, 2) << e.to << "\n" << r.err;
    // The message names the field by its path in the record, so a user can find the value to
    // correct.
    EXPECT_NE(r.err.find("edited.json: not a readable scan record (" + e.field + " out of range)"),
              std::string::npos) << e.to << "\n" << r.err;
  }
  // A shard whose flags are fewer than its limits.
  std::string text = good;
  const std::size_t at = text.find("\"iflags\": [");
  ASSERT_NE(at, std::string::npos);
  // The key itself holds no digit, so this is the start of the first flag in the array.
  const std::size_t first = text.find_first_of("0123456789", at);
  const std::size_t comma = text.find(',', first);
  // Removes the first number with its comma. The array stays valid JSON but has 5 flags for 6
  // limits, so the length check must catch it and not the parser.
  text.erase(first, comma + 1 - first);
  WriteFile(dir_ / "edited.json", text);
  const ProcessResult r = Tool({"scan", "--merge", "edited.json", "--out", "m", "--no-plot"}, dir_.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("(masses[].expected out of range)"), std::string::npos) << r.err;
}

TEST_F(ScanCli, ShowsAProgressBarOnATerminalOnly) {
  // script(1) (util-linux) runs the scan on a pseudo-terminal; through a file there is no bar.
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/script";
  std::vector<std::string> args = Base("bar");
  args.insert(args.end(), {"--background-spectrum", "background.csv", "--expected", "30"});
  std::string command = std::string(UPPERLIM_TOOL_EXE);
  // script hands the command to a shell, so each argument is put in single quotes; none of them
  // contains one itself.
  for (const auto& a : args) command += " '" + a + "'";
  const ProcessResult tty =
      upperlim_tool::testing::RunProcess("/usr/bin/script", {"-qec", command, "/dev/null"}, "", dir_.path());
  // Without a pseudo-terminal (some containers) script cannot run the scan at all.
  if (tty.status != 0 && tty.out.find("upperlim scan") == std::string::npos)
    GTEST_SKIP() << "script cannot open a pseudo-terminal here: " << tty.out << tty.err;
  ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
  // The carriage return brings each new bar back to the start of the line. On the pseudo-terminal
  // both output streams arrive together, so the bar is searched in the standard output of script.
  EXPECT_NE(tty.out.find("\rupperlim scan: ["), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("] 100% 124/124 limits"), std::string::npos) << tty.out;  // 4 x (1 + 30)
  const ProcessResult file = Tool(args, dir_.path());
  ASSERT_EQ(file.status, 0) << file.err;
  // With standard error in a file the same scan must stay silent about its progress, since a log
  // would otherwise fill with redrawn bars.
  EXPECT_EQ(file.err.find("limits"), std::string::npos) << file.err;
}

}  // namespace
