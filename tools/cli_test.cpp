// The upperlim program end to end: arguments, input checks, exit statuses, the reports, and its
// agreement with the engine called directly and with the batch program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tables/table_names.h"
#include "tables/table_set.h"
#include "tables/testing.h"
#include "tools/run_process.h"
#include "upperlim/upperlim.h"

namespace {

using upperlim_tool::testing::ProcessResult;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

using tables::kTableFileNames;  // the seven names (tables/table_names.h)

ProcessResult Tool(const std::vector<std::string>& args, const std::string& stdin_text = "",
                   const std::string& cwd = ".") {
  return upperlim_tool::testing::RunProcess(UPPERLIM_TOOL_EXE, args, stdin_text, cwd);
}

// The report as one JSON value (the whole text: trailing text is an error).
nlohmann::json ParseJson(const std::string& s) {
  try {
    return nlohmann::json::parse(s);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << s;
    return nlohmann::json();
  }
}

double Number(const nlohmann::json& obj, const char* key) {
  const bool present = obj.is_object() && obj.contains(key) && obj.at(key).is_number();
  EXPECT_TRUE(present) << "missing number " << key;
  return present ? obj.at(key).get<double>() : std::numeric_limits<double>::quiet_NaN();
}

std::int64_t CountLines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// Folders shared by the tests of this file: seven empty table files (enough for every check
// made before the engine runs and for the closed form without events), six of them, and the
// simple closed-form fixture tables (for real engine runs).
class ToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    const std::string empty = *root_ / "empty_tables";
    const std::string six = *root_ / "six_tables";
    ::mkdir(empty.c_str(), 0755);
    ::mkdir(six.c_str(), 0755);
    for (const char* f : kTableFileNames) {
      WriteFile(empty + "/" + f, "");
      if (std::string(f) != "ymintable.txt") WriteFile(six + "/" + f, "");
    }
    ::mkdir((empty + "/deficit").c_str(), 0755);
    ::mkdir((six + "/deficit").c_str(), 0755);
    for (const char* f : tables::kDeficitTableFileNames) {
      WriteFile(empty + "/" + f, "");
      WriteFile(six + "/" + f, "");
    }
    // Critical-value tables that hold only three minimum fractions (40 rows, 3 planes).
    const std::string few = *root_ / "few_planes";
    ::mkdir(few.c_str(), 0755);
    tables::testing::write_all_simple_tables(few);
    tables::testing::CMaxfContent three_planes;
    three_planes.nfmin = 3;
    three_planes.value = [](int, int, int) { return 0.95; };
    tables::testing::write_CMaxf(few, three_planes);
    tables::testing::write_CMaxfLow(few, 40, 3, 730, [](int, int, int) { return 0.95; });
    const std::string simple = *root_ / "simple_tables";
    ::mkdir(simple.c_str(), 0755);
    tables::testing::write_all_simple_tables(simple);
    const std::string never = *root_ / "never_excluded";
    ::mkdir(never.c_str(), 0755);
    // A critical value of 1 is never exceeded: CMax - 1 < 0 at both ends of the search.
    tables::testing::write_all_simple_tables(never, 1.0);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static std::string Dir(const char* name) { return *root_ / name; }

  static TempDir* root_;
};
TempDir* ToolTest::root_ = nullptr;

struct ErrorCase {
  std::vector<std::string> args;  // "@empty", "@six", "@events" are replaced by fixture paths
  std::string stdin_text;
  std::string message_part;
};
// ("@few": the tables hold three minimum fractions.)

TEST_F(ToolTest, RejectsEveryBadArgumentOrInputWithOneLineAndStatusTwo) {
  const std::string events = Dir("bad_events.txt");
  WriteFile(events, "0.25\n0.5\nseven\n");
  std::string too_many;
  too_many.reserve(5 * 150000);
  for (int i = 0; i < 150000; ++i) too_many += "0.5\n";
  const std::vector<ErrorCase> cases = {
      {{"--cl", "0.79", "--tables", "@empty"}, "", "--cl: 0.79 is outside [0.8, 0.995]"},
      {{"--cl", "0.996", "--tables", "@empty"}, "", "--cl: 0.996 is outside [0.8, 0.995]"},
      {{"--cl", "high", "--tables", "@empty"}, "", "--cl: \"high\" is not a number"},
      {{"--fmin-index", "0", "--tables", "@empty"}, "", "--fmin-index: 0 is outside 1 to 7"},
      {{"--fmin-index", "8", "--tables", "@empty"}, "", "--fmin-index: 8 is outside 1 to 7"},
      {{"--fmin-index", "2.0", "--tables", "@empty"}, "", "is not an integer"},
      {{"--background", "-1", "--tables", "@empty"}, "", "--background: -1 is negative"},
      {{"--background", "nan", "--tables", "@empty"}, "", "--background: \"nan\" is not a number"},
      {{"--tables", "@empty/no/such/folder"}, "", "does not exist"},
      {{"--tables", "@six"}, "", "lacks a readable ymintable.txt"},
      {{"--tables", "@empty", "@events"}, "", "bad_events.txt:3: \"seven\" is not a number"},
      {{"--tables", "@empty"}, "0.5\n1.5\n", "standard input:2: signal fraction 1.5 is outside [0, 1]"},
      {{"--tables", "@empty", "-"}, "-0.5\n", "standard input:1: signal fraction -0.5 is outside [0, 1]"},
      {{"--tables", "@empty"}, "0.5 2\n", "standard input:1: background fraction 2 is outside [0, 1]"},
      {{"--tables", "@empty", "--background", "1"}, "0.2 0.1\n0.5\n",
       "standard input:2: the background fraction is missing"},
      {{"--tables", "@empty", "--background", "1"}, "0.6 0.3\n0.2 0.5\n",
       "background fractions decrease once the events are sorted"},
      {{"--tables", "@empty"}, too_many, "standard input: more than 149999 events"},
      {{"--tables", "@empty", "@empty/missing.txt"}, "", "cannot open events file"},
      {{"--tables", "@empty", "--no-such-option"}, "", "no-such-option"},
      {{"--tables", "@empty", "a.txt", "b.txt"}, "", "b.txt"},
      {{"--cl"}, "", "--cl"},
      {{"--tables", "@few", "--fmin-index", "4"}, "0.5\n",
       "do not cover --cl 0.9 with --fmin-index 4: 4 is outside the allowed range of Ifmin values"},
      {{"--tables", "@empty"}, "0.2\n1e-400\n", "standard input:2: \"1e-400\" is outside the range of a double"},
      {{"--tables", "@empty", "/dev/zero"}, "", "/dev/zero:1: line longer than 1048576 characters"},
      {{"--tables", "@empty", "/dev/urandom"}, "", "/dev/urandom:"},
      {{"--tables", "@empty"}, "0.2\n\x1b[2J\xff\n", "standard input:2: \"\\x1b[2J\\xff\" is not a number"},
      {{"--tables", "@empty", "--cl", "\x1b[2J"}, "", "--cl: \"\\x1b[2J\" is not a number"},
      {{"--tables", "@empty", "--bad\x01option"}, "", "--bad\\x01option"},
  };
  for (const ErrorCase& c : cases) {
    std::vector<std::string> args;
    std::string shown;
    for (std::string a : c.args) {
      if (a.rfind("@empty", 0) == 0) a = Dir("empty_tables") + a.substr(6);
      else if (a == "@six") a = Dir("six_tables");
      else if (a == "@few") a = Dir("few_planes");
      else if (a == "@events") a = events;
      args.push_back(a);
      shown += " " + a;
    }
    const ProcessResult r = Tool(args, c.stdin_text);
    EXPECT_EQ(r.status, 2) << "upperlim" << shown << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, "") << "upperlim" << shown;
    EXPECT_EQ(CountLines(r.err), 1) << "upperlim" << shown << "\nstderr: " << r.err;
    EXPECT_EQ(r.err.rfind("upperlim: ", 0), 0u) << "upperlim" << shown << "\nstderr: " << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos)
        << "upperlim" << shown << "\nexpected: " << c.message_part << "\nstderr: " << r.err;
    for (const char ch : r.err)  // no raw byte of the input reaches the terminal
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "upperlim" << shown << "\nstderr: " << r.err;
  }
}

TEST_F(ToolTest, TheJsonReportNamesTheTablesReadWithTheirSha256) {
  const std::string folder = Dir("simple_tables");
  const ProcessResult r = Tool({"--tables", folder, "--json"}, "0.2\n0.5\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json v = ParseJson(r.out);
  const nlohmann::json& t = v.at("tables");
  EXPECT_EQ(t.at("folder"), folder);
  ASSERT_EQ(t.at("files").size(), 7u) << r.out;
  for (const auto& f : t.at("files")) {
    const std::string name = f.at("name");
    EXPECT_EQ(f.at("sha256"), tables::testing::sha256sum(folder + "/" + name)) << name;
  }
  // Without events no table is read.
  const ProcessResult none = Tool({"--tables", folder, "--json"}, "");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(ParseJson(none.out).at("tables").at("files").empty()) << none.out;
}

TEST_F(ToolTest, VersionGivesTheSha256OfEachTableInTheTableFolder) {
  const std::string folder = Dir("simple_tables");
  const ProcessResult r = Tool({"--tables", folder, "--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0].rfind("upperlim ", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find(folder), std::string::npos) << lines[1];
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_EQ(lines[2 + i], tables::testing::sha256sum(folder + "/" + kTableFileNames[i]) + "  " + kTableFileNames[i]);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string f = tables::kDeficitTableFileNames[i];
    EXPECT_EQ(lines[9 + i], tables::testing::sha256sum(folder + "/" + f) + "  " + f);
  }
}

TEST_F(ToolTest, AReportThatCannotBeWrittenIsStatusTwoWithAMessage) {
  // Standard output on a full device, or closed: the report is lost, and the status says so.
  struct Case {
    const char* what;
    const char* redirect;
    const char* message_part;
  };
  const Case cases[] = {
      {"full device", "> /dev/full", "cannot write the report to standard output: No space left on device"},
      {"closed", ">&-", "standard output is closed"},
  };
  TempDir io;
  for (const char* format : {"", " --json"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + format);
      const std::string cmd = "printf '0.2\\n0.5\\n' | '" UPPERLIM_TOOL_EXE "' --tables '" + Dir("simple_tables") +
                              "'" + format + " " + c.redirect + " 2> '" + (io / "err") + "'";
      const int st = std::system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 2);
      const std::string err = ReadFile(io / "err");
      EXPECT_EQ(CountLines(err), 1) << err;
      EXPECT_NE(err.find(c.message_part), std::string::npos) << err;
    }
  }
}

TEST_F(ToolTest, ReportsTheClosedFormWithoutEventsForAnyLevelAndBackground) {
  // With no events the limit is the mean whose Poisson probability of zero events is 1 - cl:
  // ln(1/(1 - cl)); the background plays no part. Reference computed here from that formula;
  // tolerance 4 ulp for the logarithm and the quotient.
  struct Case {
    const char* cl;
    double clv;
    const char* fmin_index;
    double fmin;
    const char* background;
  };
  const Case cases[] = {{"0.8", 0.8, "1", 0.0, "0"},
                        {"0.9", 0.9, "3", 0.02, "2.5"},
                        {"0.995", 0.995, "7", 0.5, "0"}};
  for (const Case& c : cases) {
    const ProcessResult r = Tool({"--json", "--tables", Dir("empty_tables"), "--cl", c.cl,
                                  "--fmin-index", c.fmin_index, "--background", c.background},
                                 "# no events\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const nlohmann::json v = ParseJson(r.out);
    const double expected = std::log(1.0 / (1.0 - c.clv));
    EXPECT_NEAR(Number(v, "limit"), expected, 4 * std::numeric_limits<double>::epsilon() * expected)
        << "cl " << c.cl;
    EXPECT_EQ(Number(v, "n"), 0);
    EXPECT_EQ(Number(v, "cl"), c.clv);
    EXPECT_EQ(Number(v, "fmin"), c.fmin);
    EXPECT_EQ(Number(v, "background"), std::strtod(c.background, nullptr));
    EXPECT_EQ(Number(v, "iflag"), 0);
    ASSERT_TRUE(v.contains("flags"));
    EXPECT_TRUE(v.at("flags").is_array() && v.at("flags").empty());
    ASSERT_TRUE(v.contains("interval"));
    const nlohmann::json& in = v.at("interval");
    // The only interval is the whole range, from point 0 (fraction 0) to point 1 (fraction 1).
    EXPECT_EQ(Number(in, "low"), 0);
    EXPECT_EQ(Number(in, "high"), 1);
    EXPECT_EQ(Number(in, "low_fraction"), 0.0);
    EXPECT_EQ(Number(in, "high_fraction"), 1.0);
    EXPECT_EQ(Number(in, "events_inside"), 0);
    ASSERT_TRUE(v.contains("excluded"));
    EXPECT_TRUE(v.at("excluded").is_null());
  }
}

TEST_F(ToolTest, WritesTheReadableReportByDefault) {
  const ProcessResult r = Tool({"--tables", Dir("empty_tables")}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("upper limit on the expected signal count: 2.30259\n"), std::string::npos)
      << r.out;  // ln 10 = 2.302585..., six significant digits
  EXPECT_NE(r.out.find("events (n): 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("flag word: 0 (no flags)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("optimum interval: points 0 to 1"), std::string::npos) << r.out;
}

TEST_F(ToolTest, PrintsItsUsageOnRequest) {
  const ProcessResult r = Tool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--cl", "--fmin-index", "--background", "--tables", "--json", "EVENTS"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt << "\n" << r.out;
}

// The engine called directly on the sorted events, in this process, with the same tables.
struct EngineRun {
  double limit;
  std::int64_t iflag;
  std::int64_t low, high;
};
EngineRun RunEngine(const std::string& tables, double cl, std::int64_t ifmin, double mub,
                    std::vector<std::pair<double, double>> events) {
  std::sort(events.begin(), events.end());
  std::vector<double> fc(events.size() + 2), fb(events.size() + 2);
  for (std::size_t i = 0; i < events.size(); ++i) {
    fc[i + 1] = events[i].first;
    fb[i + 1] = events[i].second;
  }
  char previous[4096];
  EXPECT_NE(::getcwd(previous, sizeof previous), nullptr);
  EXPECT_EQ(::chdir(tables.c_str()), 0);
  tables::testing::reset_all();
  EngineRun e{};
  const std::int64_t n = static_cast<std::int64_t>(events.size());
  e.limit = UpperLim(cl, ifmin, n, fc, mub, fb, e.iflag);
  e.low = upperlimcom().endpoints[1];
  e.high = upperlimcom().endpoints[2];
  EXPECT_EQ(::chdir(previous), 0);
  return e;
}

TEST_F(ToolTest, GivesTheEngineResultForUnsortedEventsWithTheirPairsKept) {
  // Events given out of order with their background fractions; the tool must hand the engine
  // the sorted list with each pair intact. The engine run here is the reference: same tables,
  // same arithmetic, so the limit must agree exactly (the JSON real reads back exactly).
  const std::vector<std::pair<double, double>> events = {
      {0.62, 0.55}, {0.08, 0.20}, {0.91, 0.80}, {0.33, 0.41}};
  const std::string text = "0.62 0.55\n0.08,0.20\n# comment\n0.91 0.80\n0.33 , 0.41\n";
  struct Case {
    const char* cl;
    double clv;
    const char* k;
    std::int64_t kv;
    const char* mub;
    double mubv;
  };
  const Case cases[] = {{"0.9", 0.9, "1", 1, "0", 0.0}, {"0.95", 0.95, "2", 2, "0.75", 0.75}};
  for (const Case& c : cases) {
    // (The reference is UpperLim, whose root choice and level rule are the specified ones.)
    const ProcessResult r = Tool({"--json", "--tables", Dir("simple_tables"), "--cl", c.cl, "--fmin-index",
                                  c.k, "--background", c.mub, "--roots", "specified", "--levels", "specified"},
                                 text);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json v = ParseJson(r.out);
    const EngineRun e = RunEngine(Dir("simple_tables"), c.clv, c.kv, c.mubv, events);
    EXPECT_EQ(Number(v, "limit"), e.limit) << "cl " << c.cl;
    EXPECT_EQ(Number(v, "iflag"), e.iflag) << "cl " << c.cl;
    EXPECT_EQ(Number(v, "n"), 4);
    const nlohmann::json& in = v.at("interval");
    EXPECT_EQ(Number(in, "low"), e.low);
    EXPECT_EQ(Number(in, "high"), e.high);
    EXPECT_EQ(Number(in, "events_inside"), e.high - e.low - 1);
    // End-point fractions are those of the sorted list (0 and 1 at the range ends).
    const double sorted[] = {0.0, 0.08, 0.33, 0.62, 0.91, 1.0};
    if (e.low >= 0 && e.high <= 5 && e.low < e.high) {
      EXPECT_EQ(Number(in, "low_fraction"), sorted[e.low]);
      EXPECT_EQ(Number(in, "high_fraction"), sorted[e.high]);
    }
    EXPECT_GT(Number(v, "limit"), 0.0);
  }
}

TEST_F(ToolTest, ResolvesRelativeInputPathsBeforeEnteringTheTableFolder) {
  const std::string work = Dir("work");
  ::mkdir(work.c_str(), 0755);
  WriteFile(work + "/events.txt", "0.4\n0.7\n");
  const ProcessResult rel =
      Tool({"--json", "--tables", "../simple_tables", "events.txt"}, "", work);
  ASSERT_EQ(rel.status, 0) << rel.err;
  const ProcessResult abs = Tool({"--json", "--tables", Dir("simple_tables")}, "0.7\n0.4\n");
  ASSERT_EQ(abs.status, 0) << abs.err;
  EXPECT_EQ(rel.out, abs.out);
  EXPECT_EQ(Number(ParseJson(rel.out), "n"), 2);
}

TEST_F(ToolTest, ReportsAFailedSearchWithAWarningAndStatusThree) {
  // Critical value 1 everywhere: fup < 0 at both ends of the bracket, so the root finder fails.
  const ProcessResult r = Tool({"--json", "--tables", Dir("never_excluded")}, "0.5\n");
  EXPECT_EQ(r.status, 3) << r.err;
  const nlohmann::json v = ParseJson(r.out);  // the engine's own messages stay off stdout
  const std::int64_t iflag = static_cast<std::int64_t>(Number(v, "iflag"));
  EXPECT_EQ(iflag & 64, 64);
  bool named = false;
  for (const auto& w : v.at("flags")) named = named || w == "search-failed";
  EXPECT_TRUE(named) << r.out;
  EXPECT_NE(r.err.find("upperlim: warning: the root search failed"), std::string::npos) << r.err;
}

TEST_F(ToolTest, ReportsALimitOfZeroWhenTheBackgroundAloneIsExcluded) {
  // One event where 20 background events are expected: the whole-range interval alone has a
  // level near 1 - 21 e^-20 at the lower bound, above every critical value, so the limit is 0.
  const ProcessResult r =
      Tool({"--json", "--tables", Dir("simple_tables"), "--background", "20"}, "0.5 0.5\n");
  ASSERT_EQ(r.status, 0) << r.err;  // 192 contains the bit of 64 but is not a failed search
  const nlohmann::json v = ParseJson(r.out);
  EXPECT_EQ(Number(v, "limit"), 0.0);
  EXPECT_EQ(Number(v, "iflag"), 192);
  ASSERT_EQ(v.at("flags").size(), 1u);
  EXPECT_EQ(v.at("flags")[0], "background-excludes-all");
  EXPECT_EQ(r.err, "");
}

// The other methods beside the limit, from the same events: no events give ln 10 for the
// Poisson and maximum-gap limits and the published Feldman-Cousins end 2.44 (Phys. Rev. D 57,
// 3873, Table II); a background of 20 over one event excludes the background alone for Poisson
// and the maximum gap, never for Feldman-Cousins.
TEST_F(ToolTest, ReportsTheOtherMethodsBesideTheLimit) {
  const ProcessResult none = Tool({"--json", "--tables", Dir("simple_tables")}, "");
  ASSERT_EQ(none.status, 0) << none.err;
  const nlohmann::json c = ParseJson(none.out).at("comparison");
  EXPECT_NEAR(c.at("poisson").at("limit").get<double>(), std::log(10.0), 1e-12);
  EXPECT_NEAR(c.at("maximum_gap").at("limit").get<double>(), std::log(10.0), 1e-12);
  EXPECT_NEAR(c.at("feldman_cousins").at("limit").get<double>(), 2.44, 0.005);
  for (const char* m : {"poisson", "maximum_gap", "feldman_cousins"}) EXPECT_EQ(c.at(m).at("status"), "ok");

  const ProcessResult b =
      Tool({"--json", "--tables", Dir("simple_tables"), "--background", "20"}, "0.5 0.5\n");
  ASSERT_EQ(b.status, 0) << b.err;
  const nlohmann::json cb = ParseJson(b.out).at("comparison");
  EXPECT_TRUE(cb.at("poisson").at("background_excluded").get<bool>());
  EXPECT_EQ(cb.at("poisson").at("limit").get<double>(), 0.0);
  EXPECT_TRUE(cb.at("maximum_gap").at("background_excluded").get<bool>());
  EXPECT_FALSE(cb.at("feldman_cousins").at("background_excluded").get<bool>());
  EXPECT_GT(cb.at("feldman_cousins").at("limit").get<double>(), 0.0);

  const ProcessResult text = Tool({"--tables", Dir("simple_tables")}, "0.3\n");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("other methods, from the same events and cl:"), std::string::npos) << text.out;
}

// ---- Agreement with the batch program on the shipped example ----

// The shipped tables; UPPERLIM_TOOL_TEST_TABLES may name another folder (to try this test on
// fixture tables before the shipped ones exist).
std::string ShippedTables() {
  const char* other = std::getenv("UPPERLIM_TOOL_TEST_TABLES");
  if (other && *other) return other;
  return std::string(UPPERLIM_SOURCE_ROOT_DIR) + "/data/tables";
}

bool HaveShippedTables(std::string& missing) {
  for (const char* f : kTableFileNames) {
    const std::string p = ShippedTables() + "/" + f;
    if (::access(p.c_str(), R_OK) != 0) {
      missing = f;
      return false;
    }
  }
  return true;
}

TEST(ToolAndBatchProgram, AgreeOnEveryHypothesisOfTheExampleInput) {
  // upperlim --roots specified --levels specified reproduces the batch program (the defaults,
  // the last crossing and the deficit levels, move some of these limits).
  std::string missing;
  if (!HaveShippedTables(missing))
    GTEST_SKIP() << "data/tables/ lacks " << missing << " (the shipped tables are not generated yet)";
  const std::string src = UPPERLIM_SOURCE_ROOT_DIR;
  const std::string tables = ShippedTables();
  TempDir run;
  for (const char* f : kTableFileNames)
    ASSERT_EQ(::symlink((tables + "/" + f).c_str(), (run / f).c_str()), 0);
  const std::string input = ReadFile(src + "/examples/ULinput");
  WriteFile(run / "ULinput", input);
  WriteFile(run / "ULoutput", "");
  const ProcessResult batch = upperlim_tool::testing::RunProcess(VORAX_EXE, {}, "", run.path());
  ASSERT_EQ(batch.status, 0) << batch.err;
  std::istringstream out(ReadFile(run / "ULoutput"));
  std::istringstream in(input);
  std::string line, record;
  int hypotheses = 0;
  // The batch program's event count: the first fraction above single-precision 0.9999.
  const double threshold = static_cast<double>(0.9999f);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<double> v;
    double x;
    while (fields >> x) v.push_back(x);
    if (v.empty()) continue;
    ASSERT_EQ(v.size(), 14u) << line;
    ASSERT_TRUE(std::getline(out, record)) << "no record for: " << line;
    ++hypotheses;
    std::string events;
    int n = 0;
    for (int i = 1; i <= 11; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g\n", v[2 + i]);  // reads back to the same double
      events += buf;
      ++n;
      if (v[2 + i] > threshold) break;
    }
    const ProcessResult t =
        Tool({"--json", "--tables", tables, "--roots", "specified", "--levels", "specified"}, events);
    ASSERT_EQ(t.status, 0) << line << "\n" << t.err;
    const nlohmann::json j = ParseJson(t.out);
    // Record columns: 20-23 the flag word (I4), 24-27 n (I4), 28-35 the limit (F8.3).
    ASSERT_GE(record.size(), 35u) << record;
    const long flag = std::strtol(record.substr(19, 4).c_str(), nullptr, 10);
    const long count = std::strtol(record.substr(23, 4).c_str(), nullptr, 10);
    const double limit = std::strtod(record.substr(27, 8).c_str(), nullptr);
    EXPECT_EQ(Number(j, "n"), count) << line;
    EXPECT_EQ(Number(j, "n"), n) << line;
    EXPECT_EQ(Number(j, "iflag"), flag) << line;
    // F8.3 keeps the limit to half a unit of its third decimal.
    EXPECT_NEAR(Number(j, "limit"), limit, 0.0005 + 1e-12) << line << "\n" << record;
  }
  EXPECT_GT(hypotheses, 0);
  EXPECT_FALSE(std::getline(out, record)) << "extra record: " << record;
}

}  // namespace

TEST(ToolRoots, LastCrossingByDefaultAndTheSpecifiedRuleOnRequest) {
  // Six events whose fup turns positive at 7.462, negative again on about 7.63 .. 7.70 and
  // positive from there: the default limit is the end of the second stretch, with the first
  // excluded range and flag 512; --roots specified gives the batch program's 7.462.
  std::string missing;
  if (!HaveShippedTables(missing))
    GTEST_SKIP() << "data/tables/ lacks " << missing << " (the shipped tables are not generated yet)";
  const std::string events = "0.100824\n0.103353\n0.104523\n0.109762\n0.550911\n0.705276\n";
  const ProcessResult last = Tool({"--json", "--tables", ShippedTables()}, events);
  ASSERT_EQ(last.status, 0) << last.err;
  const nlohmann::json a = ParseJson(last.out);
  EXPECT_GT(Number(a, "limit"), 7.68);
  EXPECT_LT(Number(a, "limit"), 7.72);
  EXPECT_EQ(a.at("flags"), nlohmann::json::parse("[\"later-crossing\"]"));
  ASSERT_EQ(a.at("excluded_ranges").size(), 1u);
  EXPECT_NEAR(a.at("excluded_ranges")[0][0].get<double>(), 7.462, 1e-3);

  const ProcessResult specified = Tool({"--json", "--roots", "specified", "--tables", ShippedTables()}, events);
  ASSERT_EQ(specified.status, 0) << specified.err;
  const nlohmann::json b = ParseJson(specified.out);
  EXPECT_NEAR(Number(b, "limit"), 7.462, 1e-3);
  EXPECT_TRUE(b.at("excluded_ranges").empty());
  EXPECT_EQ(Number(b, "iflag"), 0);

  const ProcessResult text = Tool({"--tables", ShippedTables()}, events);
  EXPECT_NE(text.out.find("root choice: last crossing"), std::string::npos) << text.out;
  const ProcessResult bad = Tool({"--roots", "first", "--tables", ShippedTables()}, events);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--roots"), std::string::npos) << bad.err;
}

TEST(ToolRoots, OneEventWithABackgroundIsReportedBelowTheNoEventLimitWithANote) {
  std::string missing;
  if (!HaveShippedTables(missing))
    GTEST_SKIP() << "data/tables/ lacks " << missing << " (the shipped tables are not generated yet)";
  const ProcessResult r = Tool({"--background", "2", "--tables", ShippedTables()}, "0.05 0.05\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // 0.550127 with the levels as specified, 0.549675 with the deficit levels.
  EXPECT_NE(r.out.find("upper limit on the expected signal count: 0.5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: with no events the limit is ln(1/(1 - cl)) = 2.30259 whatever the background"),
            std::string::npos)
      << r.out;
}
