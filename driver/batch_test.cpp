// End-to-end run of the batch program VORAXUpper in a temporary folder holding fixture tables.
//
// The fixture (engine_fixture.h) makes fup change sign at 4.2, 4.6 and 5.0 (grid-cell middles
// 4.20625, 4.60625, 5.00625) for every event list, so every hypothesis has the limit 5.00625
// (third root of the multiple-root scan, flag 256); the records differ in sigma, mw and n.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "upperlim/engine_fixture.h"
#include "upperlim/fupcom.h"
#include "tables/testing.h"

namespace {

namespace et = upperlim::testing;
namespace tt = tables::testing;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One record of "(D12.3,F7.3,2I4,F8.3)": sigma, mw, iflag, n, limit.
struct Record {
  double sigma, mw;
  long iflag, n;
  double limit;
};

Record parse(std::string line) {
  EXPECT_EQ(line.size(), 35u) << "[" << line << "]";
  line.resize(35, ' ');
  std::string s = line.substr(0, 12);
  for (char& c : s) {
    if (c == 'D') c = 'E';
  }
  return {std::stod(s), std::stod(line.substr(12, 7)), std::stol(line.substr(19, 4)),
          std::stol(line.substr(23, 4)), std::stod(line.substr(27, 8))};
}

TEST(VoraxUpperBatch, WritesOneRecordPerHypothesisWithTheLimitsOfTheFixtureTables) {
  tt::ScopedTableDir dir;
  const double r1 = et::low_cell_root(4.2), r2 = et::low_cell_root(4.6), r3 = et::low_cell_root(5.0);
  et::FixtureTables t;
  const auto crit = et::plateau_critical_value({r1, r2, r3});
  t.crit = [crit](double, double mu) { return crit(mu); };
  t.asymptotic = et::kLow;
  et::write_fixture_tables(dir.path(), t);
  tt::write_text_file(dir.path(), "ULinput",
                      " 1.0e-42   10.0   25.3   1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0\n"
                      " 2.0e-40   20.0   10.0   0.3 0.7 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0\n"
                      " 3.0e-41   30.5   40.0   0.05 0.1 0.15 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9\n");
  tt::write_text_file(dir.path(), "ULoutput", "old content\n");

  const int status = std::system("'" VORAXUPPER_PATH "' > stdout.txt 2> stderr.txt");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file("stderr.txt"), "");
  // The only message: the third hypothesis has no fraction above 0.9999.
  const auto messages = lines_of(read_file("stdout.txt"));
  ASSERT_EQ(messages.size(), 1u) << read_file("stdout.txt");
  EXPECT_NE(messages[0].find("hypothesis 3"), std::string::npos) << messages[0];

  const auto out = lines_of(read_file("ULoutput"));
  ASSERT_EQ(out.size(), 3u) << read_file("ULoutput");
  struct Want {
    double sigma0, mw, mu0;
    long n, iflag;
    double limit;
  };
  const Want want[] = {
      {1.0e-42, 10.0, 25.3, 1, 256, r3},  // the 1 that ends the list counts as an event
      {2.0e-40, 20.0, 10.0, 3, 256, r3},
      {3.0e-41, 30.5, 40.0, 11, 256, r3},
  };
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(::testing::Message() << "hypothesis " << k + 1 << ": [" << out[k] << "]");
    const Record rec = parse(out[k]);
    // The limit carries the root finder's accuracy eps (1 + mu) and the F8.3 rounding.
    const double tol = kEps * (1.0 + want[k].limit) + 0.0005;
    EXPECT_NEAR(rec.limit, want[k].limit, tol);
    EXPECT_EQ(rec.n, want[k].n);
    EXPECT_EQ(rec.iflag, want[k].iflag);
    EXPECT_NEAR(rec.mw, want[k].mw, 0.0005);
    // D12.3 keeps three significant digits: relative rounding up to 5e-3.
    const double sigma = want[k].sigma0 / want[k].mu0 * want[k].limit;
    EXPECT_NEAR(rec.sigma, sigma, std::fabs(sigma) * (5e-3 + tol / want[k].limit));
  }
}

}  // namespace

namespace {

TEST(VoraxUpperBatch, ACriticalValueFileWithTooFewColumnsStopsTheRunNamingTheFileAndTheCount) {
  // A medium-mean file cut to 700 of its columns: the lookups would read column 723 for means up
  // to 54.5, so the run must stop at loading (exit status 2), before any record is written.
  tt::ScopedTableDir dir;
  tt::write_all_simple_tables(dir.path());
  tt::write_CMaxfLow(dir.path(), 40, 7, 700, [](int, int, int) { return 0.95; });
  tt::write_text_file(dir.path(), "ULinput", " 1.0e-42 10.0 25.3 0.5 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0\n");
  tt::write_text_file(dir.path(), "ULoutput", "old content\n");
  const int status = std::system("'" VORAXUPPER_PATH "' > stdout.txt 2> stderr.txt");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_file("stderr.txt"),
            "reading table file CMaxfLow.txt\n"
            "column blocks = 700 does not fit the table (allowed 723 .. 730)\n");
  EXPECT_EQ(read_file("ULoutput"), "old content\n");
}

}  // namespace
