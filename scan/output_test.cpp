// The scan's output files: the CSV from its column table; the plot script's ranges; the output set
// (files appear all together or not at all, one run per prefix, nothing left by a run stopped before writing).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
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

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

// The CSV is written from the column table: each column's cells in its row, its unit in its
// name, the observed limit's cells empty (and its integers absent) where a mass has no limit.
TEST(ScanColumns, GiveTheCsvItsCellsAndLeaveTheLimitsEmptyWhereAMassHasNone) {
  ScanSettings settings;
  settings.expected = 10;
  settings.compare = {true, false, false};
  ScanResult result = Result({2e-45, 3e-45}, true);
  MassResult& ok = result.masses[0];
  ok.limit.limit = 2.5;
  ok.limit.flags = 512;
  ok.limit.optimum = {true, 1, 3, 0.25, 0.75, 1};
  ok.sigma_poisson = 4e-45;
  MassResult& none = result.masses[1];
  none.status = "no-signal-in-window";
  none.limit.limit = 7.0;  // not read: the mass has no limit
  none.limit.flags = 64;
  const std::vector<ScanColumn> columns = ScanColumns(PreparedScan{}, settings, result);
  ScanMeta meta;
  meta.mass_unit = "TeV";
  std::istringstream csv(FormatScanCsv(PreparedScan{}, settings, result, meta));
  std::string header, row0, row1, extra;
  ASSERT_TRUE(std::getline(csv, header) && std::getline(csv, row0) && std::getline(csv, row1));
  EXPECT_FALSE(std::getline(csv, extra));
  const std::vector<std::string> names = Cells(header), first = Cells(row0), second = Cells(row1);
  ASSERT_EQ(names.size(), columns.size());
  ASSERT_EQ(first.size(), columns.size()) << row0;
  ASSERT_EQ(second.size(), columns.size()) << row1;
  const auto at = [&](const std::string& name) {
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c].name == name) return c;
    ADD_FAILURE() << "no column " << name;
    return std::size_t{0};
  };
  EXPECT_EQ(names[at("mass")], "mass_TeV");
  EXPECT_EQ(names[at("sigma_limit")], "sigma_limit_cm^2");
  EXPECT_EQ(names[at("interval_low_energy")], "interval_low_energy_keV");
  EXPECT_EQ(names.back(), "sigma_poisson_cm^2");
  EXPECT_EQ(names[at("expected_count")], "expected_count");
  EXPECT_EQ(first[at("mu_limit")], "2.5");
  EXPECT_EQ(first[at("iflag")], "512");
  EXPECT_EQ(first[at("flag_words")], "later-crossing");
  EXPECT_EQ(first[at("interval_high_fraction")], "0.75");
  EXPECT_EQ(first[at("events_inside")], "1");
  EXPECT_EQ(first[at("sigma_poisson")], "4e-45");
  EXPECT_EQ(first[at("expected_count")], "100");
  for (const char* name : {"mu_limit", "iflag", "flag_words", "interval_low_fraction",
                           "interval_high_fraction", "events_inside", "sigma_poisson"})
    EXPECT_EQ(second[at(name)], "") << name;
  EXPECT_EQ(second[at("status")], "no-signal-in-window");
  EXPECT_EQ(second[at("mass")], "20");
  // The integers' presence, which Python's mask of empty cells reads.
  EXPECT_TRUE(columns[at("iflag")].present[0]);
  EXPECT_FALSE(columns[at("iflag")].present[1]);
  EXPECT_TRUE(std::isnan(columns[at("mu_limit")].reals[1]));
  EXPECT_TRUE(columns[at("n_events")].present[1]);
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


class OutputSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/upperlim-output-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(d);
    return names;
  }

  std::string dir_;
};

TEST_F(OutputSetTest, AFailedCommitLeavesEveryEarlierFileAsItWas) {
  Put("x.json", "old json");
  Put("x.csv", "old csv");
  std::string message;
  {
    OutputSet set;
    const int csv = set.Add(Path("x.csv"), message);
    const int yaml = set.Add(Path("x.yaml"), message);
    const int json = set.Add(Path("x.json"), message);
    ASSERT_GE(json, 0) << message;
    ASSERT_TRUE(set.Write(csv, "new csv", message));
    ASSERT_TRUE(set.Write(yaml, "new yaml", message));
    ASSERT_TRUE(set.Write(json, "new json", message));
    // x.yaml becomes a folder holding a file between the checks and the commit: its rename
    // fails after x.csv's has been done.
    ASSERT_EQ(::mkdir(Path("x.yaml").c_str(), 0755), 0);
    Put("x.yaml/keep", "");
    EXPECT_FALSE(set.Commit(message));
    EXPECT_NE(message.find("x.yaml"), std::string::npos) << message;
  }
  EXPECT_EQ(Get("x.json"), "old json");
  EXPECT_EQ(Get("x.csv"), "old csv");
  EXPECT_EQ(Files(), (std::set<std::string>{"x.csv", "x.json", "x.yaml"}));
}

TEST_F(OutputSetTest, ACommitReplacesEveryFileAndLeavesNothingElse) {
  Put("x.csv", "old csv");
  std::string message;
  {
    OutputSet set;
    ASSERT_TRUE(set.Lock(Path("x"), message)) << message;
    const int json = set.Add(Path("x.json"), message);
    const int csv = set.Add(Path("x.csv"), message);
    ASSERT_TRUE(set.Write(json, "new json", message));
    ASSERT_TRUE(set.Write(csv, "new csv", message));
    ASSERT_TRUE(set.Commit(message)) << message;
  }
  EXPECT_EQ(Get("x.json"), "new json");
  EXPECT_EQ(Get("x.csv"), "new csv");
  EXPECT_EQ(Files(), (std::set<std::string>{"x.csv", "x.json"}));
}

TEST_F(OutputSetTest, RefusesAFolderInPlaceOfAnOutputBeforeAnyWork) {
  ASSERT_EQ(::mkdir(Path("isdir.csv").c_str(), 0755), 0);
  OutputSet set;
  std::string message;
  EXPECT_GE(set.Add(Path("isdir.json"), message), 0);
  EXPECT_LT(set.Add(Path("isdir.csv"), message), 0);
  EXPECT_EQ(message, "cannot write \"" + Path("isdir.csv") + "\": it is a folder");
}

TEST_F(OutputSetTest, CreatesNoFileBeforeWritingAndRemovesWhatAStoppedRunLeft) {
  Put("x.csv.tmp-Ab12Cd", "");  // left by a run killed while writing
  Put("x.json.old-zzzzzz", "");
  Put("x.csv.tmp-toolong", "");  // not of that form: kept
  Put("y.csv.tmp-Ab12Cd", "");   // another prefix: kept
  OutputSet set;
  std::string message;
  ASSERT_TRUE(set.Lock(Path("x"), message)) << message;
  ASSERT_GE(set.Add(Path("x.json"), message), 0);
  ASSERT_GE(set.Add(Path("x.csv"), message), 0);
  EXPECT_EQ(Files(), (std::set<std::string>{"x.lock", "x.csv.tmp-toolong", "y.csv.tmp-Ab12Cd"}));
}

TEST_F(OutputSetTest, NamesNoFileWhileCheckingSoThatAKilledRunLeavesNone) {
  // A run may be killed at any moment between Add and Write: no named file other than the lock
  // may appear even for an instant (a probe file created and removed at once would stay behind
  // a SIGKILL). The folder's creation events show every name that existed, however briefly.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  {
    OutputSet set;
    std::string message;
    ASSERT_TRUE(set.Lock(Path("x"), message)) << message;
    ASSERT_GE(set.Add(Path("x.json"), message), 0) << message;
    ASSERT_GE(set.Add(Path("x.csv"), message), 0) << message;
  }
  std::set<std::string> created;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0) created.insert(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  EXPECT_EQ(created, std::set<std::string>{"x.lock"});
}

TEST_F(OutputSetTest, TakesOneRunPerPrefix) {
  std::string message;
  {
    OutputSet first;
    ASSERT_TRUE(first.Lock(Path("x"), message)) << message;
    OutputSet second;
    EXPECT_FALSE(second.Lock(Path("x"), message));
    EXPECT_EQ(message, "another run is writing the outputs \"" + Path("x") + ".*\" (it holds \"" +
                           Path("x.lock") + "\"): wait for it or give another --out");
    OutputSet other;
    EXPECT_TRUE(other.Lock(Path("y"), message)) << message;
  }
  EXPECT_EQ(Files(), std::set<std::string>{});  // the lock files go with their sets
  OutputSet again;
  EXPECT_TRUE(again.Lock(Path("x"), message)) << message;
}

}  // namespace
}  // namespace upperlim_scan
