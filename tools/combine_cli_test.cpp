// `upperlim combine` as a program: its reports against combine_limit in-process on the shipped
// tables, and every bad input rejected with one line and exit status 2.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/combine_main.h"
#include "tools/run_process.h"
#include "upperlim/combine.h"

namespace {

using upperlim_tool::testing::ProcessResult;
using common::testing::TempDir;
using common::testing::WriteFile;

// Runs the upperlim executable in a child process and compares what it prints and its exit status
// with what the library computes in this process. A fixture writes small event files into a
// temporary directory, and a helper starts the program there, so the arguments can name the files
// without a path. The accepted runs check the JSON report number by number and the text report by
// fragments, while the refused runs check the exit status and the shape of the error line. The
// last test skips the process and calls the parser of one data set argument directly.
const std::string kTables = std::string(UPPERLIM_SOURCE_ROOT_DIR) + "/data/tables";

// Takes args by value because the subcommand and the table folder are put in front of the caller's
// options; the subcommand has to come first. The empty string is the third argument of RunProcess,
// ahead of the working directory.
ProcessResult Combine(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), {"combine", "--tables", kTables});
  return upperlim_tool::testing::RunProcess(UPPERLIM_TOOL_EXE, args, "", cwd);
}

// SetUp runs before each test, so a test starts from fresh files. The values in a.txt are
// deliberately unsorted and follow a comment line, b.txt carries a second column for the
// background, and bad.txt holds 1.3, which the program must refuse.
class CombineCli : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a.txt", "# detector A\n0.9\n0.1\n0.35\n0.3\n");
    WriteFile(dir_ / "b.txt", "0.2 0.1\n0.7 0.8\n");
    WriteFile(dir_ / "empty.txt", "");
    WriteFile(dir_ / "bad.txt", "0.2\n1.3\n");
  }
  TempDir dir_;
};

TEST_F(CombineCli, JsonReportIsTheLibrarysResultForBothMethods) {
  const auto load = upperlim::TableSet::load(kTables);
  ASSERT_TRUE(load) << load.error->message();
  const upperlim::TableSet& tables = *load.tables;
  // The library gets the values in ascending order, whereas a.txt lists 0.9 first, so a match also
  // shows that the program sorts what it reads. yb is the second column of b.txt, passed because
  // that set has a background of 1.0; the first set has none and gets an empty list.
  const std::vector<double> a = {0.1, 0.3, 0.35, 0.9}, b = {0.2, 0.7}, yb = {0.1, 0.8};
  std::vector<upperlim::DataSet> ds = {{"ge", a, {}, 2.0, 0.0}, {"xe", b, yb, 1.5, 1.0}};
  for (const char* method : {"concatenate", "minimum"}) {
    const ProcessResult r =
        Combine({"--dataset", "name=ge,events=a.txt,mu0=2", "--dataset",
                 "events=b.txt,name=xe,background=1,mu0=1.5", "--method", method, "--trials",
                 "3000", "--seed", "7", "--threads", "2", "--json"},
                dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    upperlim::CombineProblem p;
    p.datasets = ds;
    ASSERT_TRUE(upperlim::parse_method(method, p.method));
    p.trials = 3000;
    p.seed = 7;
    // The library run leaves the thread count at its default while the program was given 2. Trials
    // and seed must agree on both sides, since the limits below are compared for exact equality
    // with no tolerance.
    const upperlim::CombineResult lib = upperlim::combine_limit(tables, p);
    ASSERT_EQ(lib.status, upperlim::CombineStatus::ok);
    EXPECT_EQ(j["method"], method);
    EXPECT_EQ(j["limit"].get<double>(), lib.limit) << method;
    EXPECT_EQ(j["total_signal_limit"].get<double>(), lib.total_limit);
    ASSERT_EQ(j["datasets"].size(), 2u);
    EXPECT_EQ(j["datasets"][0]["name"], "ge");
    EXPECT_EQ(j["datasets"][0]["events"], 4);
    EXPECT_EQ(j["datasets"][1]["events"], 2);
    EXPECT_EQ(j["datasets"][1]["limit"].get<double>(), lib.datasets[1].limit);
    // The other methods on the strength, as the library gives them.
    const nlohmann::json& c = j.at("comparison");
    EXPECT_EQ(c.at("poisson").at("limit").get<double>(), lib.comparison.poisson.limit);
    EXPECT_EQ(c.at("feldman_cousins").at("limit").get<double>(), lib.comparison.feldman_cousins.limit);
    if (std::string(method) == "concatenate")
      EXPECT_EQ(c.at("maximum_gap").at("limit").get<double>(), lib.comparison.maximum_gap.limit);
    else
      EXPECT_EQ(c.at("maximum_gap").at("status"), "not-computed");
    // Trials, seed and uncertainty belong to the simulated method, so the report of the other
    // method must leave the uncertainty key out altogether.
    if (std::string(method) == "minimum") {
      EXPECT_EQ(j["trials"], 3000);
      EXPECT_EQ(j["seed"], 7);
      EXPECT_EQ(j["uncertainty"].get<double>(), lib.uncertainty);
    } else {
      EXPECT_FALSE(j.contains("uncertainty"));
    }
  }
}

// No name and no seed are given, so the report must show the defaults: d1 and d2 from the order of
// the arguments, and seed 1. An empty events file is valid input and counts as 0 events.
TEST_F(CombineCli, TextReportNamesTheMethodTheLimitsAndTheEventCounts) {
  const ProcessResult r = Combine({"--dataset", "events=a.txt,mu0=2", "--dataset",
                                   "events=empty.txt,mu0=1", "--method", "minimum", "--trials",
                                   "2000"},
                                  dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("combined upper limit on the strength"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("method minimum"), std::string::npos);
  EXPECT_NE(r.out.find("2000 trials per strength, seed 1"), std::string::npos);
  EXPECT_NE(r.out.find("d1: 4 events"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("d2: 0 events"), std::string::npos) << r.out;
}

TEST_F(CombineCli, BadInputIsOneLineAndExitStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--dataset", "events=a.txt,mu0=0", "--method", "minimum"},
      {"--dataset", "events=a.txt,mu0=nan", "--method", "minimum"},
      {"--dataset", "events=a.txt", "--method", "minimum"},
      {"--dataset", "mu0=1", "--method", "minimum"},
      {"--dataset", "events=a.txt,mu0=1,colour=red", "--method", "minimum"},
      {"--dataset", "events=a.txt,mu0=1,mu0=2", "--method", "minimum"},
      {"--dataset", "name=x,events=a.txt,mu0=1", "--dataset", "name=x,events=b.txt,mu0=1",
       "--method", "minimum"},
      {"--dataset", "events=a.txt,mu0=1", "--method", "maximum"},
      {"--dataset", "events=a.txt,mu0=1"},
      {"--dataset", "events=a.txt,mu0=1", "--method", "minimum", "--trials", "999"},
      {"--dataset", "events=a.txt,mu0=1", "--method", "minimum", "--cl", "0.5"},
      {"--dataset", "events=bad.txt,mu0=1", "--method", "concatenate"},
      {"--dataset", "events=a.txt,mu0=1,background=2", "--method", "concatenate"},
      {"--dataset", "events=missing.txt,mu0=1", "--method", "concatenate"},
      {"--dataset", "events=a.txt,mu0=1,background=-1", "--method", "concatenate"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Combine(c, dir_.path());
    std::string what;
    for (const auto& a : c) what += a + " ";
    EXPECT_EQ(r.status, 2) << what << r.out;
    EXPECT_TRUE(r.out.empty()) << what;
    ASSERT_FALSE(r.err.empty()) << what;
    // The first newline must also be the last character, which proves exactly one line. Text
    // without a newline fails too, because find then returns npos.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << r.err;
  }
  // Seventeen data sets.
  std::vector<std::string> many = {"--method", "concatenate"};
  // The names n0 to n16 are all different and the fields are valid, so a repeated name or a bad
  // field cannot be what causes the refusal.
  for (int k = 0; k < 17; ++k) {
    many.push_back("--dataset");
    many.push_back("name=n" + std::to_string(k) + ",events=a.txt,mu0=1");
  }
  EXPECT_EQ(Combine(many, dir_.path()).status, 2);
}

TEST(DataSetArgument, FieldsInAnyOrderWithADefaultName) {
  upperlim_tool::DataSetArgument s;
  std::string message;
  // The comma separates fields, so events=x,y.txt splits into events=x and y.txt, and the second
  // piece has no equals sign. The next call reuses s, which holds values from this failed one, and
  // so relies on the parser resetting it first.
  ASSERT_TRUE(upperlim_tool::ParseDataSetArgument("mu0=2.5,background=0.5,events=x,y.txt", 3, s, message) ==
              false);
  ASSERT_TRUE(upperlim_tool::ParseDataSetArgument("mu0=2.5,background=0.5,events=run.txt", 3, s, message))
      << message;
  EXPECT_EQ(s.name, "d3");
  EXPECT_EQ(s.events, "run.txt");
  EXPECT_EQ(s.mu0, 2.5);
  EXPECT_EQ(s.background, 0.5);
}

}  // namespace
