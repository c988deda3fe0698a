// Tests of the batch driver against a test double of UpperLim (upperlim_double.cpp). Expected
// records are worked out by hand from the layout "(D12.3,F7.3,2I4,F8.3)" and the values the
// double returns; expected messages are the texts the driver is required to print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/driver.h"
#include "records/records.h"
#include "driver/upperlim_double.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the driver opens it. Opening cuts any earlier content; binary mode keeps the bytes as
// given.
void write_file(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// Returns the bytes of the whole file. A file that cannot be opened also gives "", so a test about
// a missing file has to ask fs::exists instead.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test runs in a fresh temporary working directory.
class DriverRun : public ::testing::Test {
 protected:
  // old_ is taken before the folder changes so that TearDown can return to it. mkdtemp replaces
  // the X's in place, hence the writable array. The reset is needed because the double's calls and
  // results are globals shared by the tests of one process.
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/driver_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    driver::testing::reset();
  }
  // Leaves the folder before deleting it: otherwise the process would sit in a removed directory
  // and current_path() in the next SetUp would fail.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Runs the batch and returns what it wrote on standard output.
  std::string run() {
    // Suits runs that return: one that ends in the fatal stop exits the process, so those tests
    // call run_batch inside EXPECT_EXIT.
    testing::internal::CaptureStdout();
    driver::run_batch();
    return testing::internal::GetCapturedStdout();
  }
  fs::path old_, dir_;
};

const std::string kOnes9 = " 1 1 1 1 1 1 1 1 1";

TEST(DriverThreshold, IsTheSinglePrecisionValueOfTheFourNines) {
  // The float nearest 0.9999 is 16775538 * 2^-24 (0.9999 * 2^24 = 16775538.38); its decimal
  // expansion starts 0.9998999834060669.
  EXPECT_EQ(driver::kLastFractionThreshold, 16775538.0 / 16777216.0);
  // 16 digits are enough here: the literal is off by about 5e-18, far below the spacing of doubles
  // just under 1 (about 1.1e-16), so it parses to the same double.
  EXPECT_EQ(driver::kLastFractionThreshold, 0.9998999834060669);
}

struct CountCase {
  const char* what;
  double f[11];
  std::int64_t n;
};

TEST(DriverEventCount, IsThePositionOfTheFirstFractionAboveTheThreshold) {
  const double thr = driver::kLastFractionThreshold;
  // The cases close to the limit rely on the strict > against the single-precision value: the
  // double 0.9999 is about 1.7e-8 above it and ends the list, 0.99989 is about 1e-5 below and does
  // not.
  const CountCase cases[] = {
      {"two events then the terminating 1 counted", {0.2, 0.5, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 3},
      {"first fraction 1", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
      {"0.9999 itself ends the list", {0.1, 0.9999, 0.3, 1, 1, 1, 1, 1, 1, 1, 1}, 2},
      {"0.99989 does not end it", {0.1, 0.99989, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 3},
      {"the threshold itself does not end it", {0.1, thr, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 3},
      {"one ulp above the threshold ends it", {0.1, std::nextafter(thr, 2.0), 0.5, 1, 1, 1, 1, 1, 1, 1, 1}, 2},
      {"only the first entry above matters", {0.3, 1.0, 0.2, 0.4, 1, 1, 1, 1, 1, 1, 1}, 2},
      {"last entry", {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 2.0}, 11},
      {"none above", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0},
  };
  for (const auto& c : cases) {
    double fc[13] = {};
    // Shifted by one because event_count looks at entries 1 .. 11; entries 0 and 12 stay 0.
    for (int i = 0; i < 11; ++i) fc[i + 1] = c.f[i];
    EXPECT_EQ(driver::event_count(fc), c.n) << c.what;
  }
}

TEST(DriverCrossSection, DividesBeforeMultiplying) {
  // Find small integers for which the two orders of evaluation differ in double, so that the test
  // can tell them apart; then the result must be the division-first one.
  bool found = false;
  for (int a = 1; a < 60 && !found; ++a)
    for (int b = 1; b < 60 && !found; ++b)
      for (int c = 1; c < 60 && !found; ++c) {
        // Neither 0.1 nor 0.7 is exact in binary, so the products and quotients get rounded and
        // the order of the operations can show in the last bit.
        const double s0 = a * 0.1, mu0 = b, fc0 = c * 0.7;
        const double div_first = (s0 / mu0) * fc0;
        const double mul_first = s0 * fc0 / mu0;
        if (div_first != mul_first) {
          found = true;
          EXPECT_EQ(driver::cross_section_limit(s0, mu0, fc0), div_first) << a << " " << b << " " << c;
          EXPECT_NE(driver::cross_section_limit(s0, mu0, fc0), mul_first);
        }
      }
  // Without this the test would pass without comparing anything if no triple told the two orders
  // apart.
  EXPECT_TRUE(found);
}

TEST_F(DriverRun, OneHypothesisCallsUpperLimWithTheFixedSettingsAndWritesOneRecord) {
  write_file("ULinput", "1.0e-42 10.0 25.0 0.2 0.5" + kOnes9 + "\n");
  write_file("ULoutput", "");
  driver::testing::result_for_n[3] = 4.5;
  const std::string out = run();
  // The folder holds no table files, so silence here also means that no installed table folder was
  // found for the test program; use_tables would have printed its notice.
  EXPECT_EQ(out, "");
  ASSERT_EQ(driver::testing::calls.size(), 1u);
  const auto& c = driver::testing::calls[0];
  EXPECT_EQ(c.cl, 0.9);
  EXPECT_EQ(c.ifmin, 1);
  EXPECT_EQ(c.mub, 0.0);
  EXPECT_EQ(c.n, 3);
  EXPECT_EQ(c.fc_size, 13u);
  EXPECT_EQ(c.fb_size, 13u);
  EXPECT_EQ(c.fc[0], 0.0);
  EXPECT_EQ(c.fc[1], 0.2);
  EXPECT_EQ(c.fc[2], 0.5);
  EXPECT_EQ(c.fc[3], 1.0);
  EXPECT_EQ(c.fc[4], 1.0);
  // sigma = (1e-42 / 25) * 4.5 = 1.8e-43 -> D12.3 "0.180D-42"; mw 10 -> F7.3; iflag 0, n 3; 4.5.
  EXPECT_EQ(read_file("ULoutput"), "   0.180D-42 10.000   0   3   4.500\n");
}

TEST_F(DriverRun, ReadsHypothesesOverBlankLinesSplitLinesCommasAndExtraValues) {
  write_file("ULinput",
             "\n   \n"
             "2.0 20.0 4.0 0.25,0.75, 1 1 1 1 1 1 1 1 1\n"  // commas as separators
             "\n"
             "3.0 30.0\n 6.0 0.5 1 1 1 1 1 1 1 1 1\n 1\n"   // split over three lines
             "1.0\t5.5\t2.0\t1 1 1 1 1 1 1 1 1 1 1 7 8\n");  // tabs, two extra values
  write_file("ULoutput", "");
  driver::testing::result_for_n[3] = 3.0;
  driver::testing::result_for_n[2] = 6.0;
  driver::testing::result_for_n[1] = 2.302;
  driver::testing::iflag_for_n[2] = 65;
  // The returned text is dropped: hypothesis 2 spans three lines, so the driver reports its line
  // range, which this test does not check.
  run();
  ASSERT_EQ(driver::testing::calls.size(), 3u);
  EXPECT_EQ(driver::testing::calls[0].n, 3);
  EXPECT_EQ(driver::testing::calls[0].fc[1], 0.25);
  EXPECT_EQ(driver::testing::calls[0].fc[2], 0.75);
  EXPECT_EQ(driver::testing::calls[1].n, 2);
  EXPECT_EQ(driver::testing::calls[1].fc[1], 0.5);
  EXPECT_EQ(driver::testing::calls[2].n, 1);
  // (2/4)*3 = 1.5; (3/6)*6 = 3; (1/2)*2.302 = 1.151.
  EXPECT_EQ(read_file("ULoutput"),
            "   0.150D+01 20.000   0   3   3.000\n"
            "   0.300D+01 30.000  65   2   6.000\n"
            "   0.115D+01  5.500   0   1   2.302\n");
}

TEST_F(DriverRun, SetsTheEndPointAndKeepsUnreadEntriesOfThePreviousHypothesis) {
  // First hypothesis: no fraction above 0.9999, so all eleven are events and fc(12) = 1.
  // Second: n = 2, so fc(3) (read as 0.7) becomes 1; fc(12) is not read and keeps its 1.
  write_file("ULinput",
             "1 1 1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 0.95 0.99\n"
             "1 1 1 0.2 1.0 0.7 0.8 1 1 1 1 1 1 1\n");
  write_file("ULoutput", "");
  const std::string out = run();
  // One line and no warning: warn_about_values looks at fractions 1 .. n, so for the second
  // hypothesis, with n = 2, it compares 0.2 and 1.0 and stops there.
  EXPECT_EQ(out, "hypothesis 1: no fraction above 0.9999; all eleven fractions taken as events\n");
  ASSERT_EQ(driver::testing::calls.size(), 2u);
  EXPECT_EQ(driver::testing::calls[0].n, 11);
  EXPECT_EQ(driver::testing::calls[0].fc[11], 0.99);
  EXPECT_EQ(driver::testing::calls[0].fc[12], 1.0);
  EXPECT_EQ(driver::testing::calls[1].n, 2);
  EXPECT_EQ(driver::testing::calls[1].fc[3], 1.0);
  EXPECT_EQ(driver::testing::calls[1].fc[4], 0.8);
  EXPECT_EQ(driver::testing::calls[1].fc[12], 1.0);
}

TEST_F(DriverRun, ProcessesACompleteLastLineWithoutALineFeed) {
  write_file("ULinput", "1 1 1 1 1 1 1 1 1 1 1 1 1 1\n2 2 2 0.5 1 1 1 1 1 1 1 1 1 1");
  write_file("ULoutput", "");
  run();
  ASSERT_EQ(driver::testing::calls.size(), 2u);
  EXPECT_EQ(driver::testing::calls[1].n, 2);
  EXPECT_EQ(read_file("ULoutput"),
            "   0.350D+01  1.000   0   1   3.500\n"
            "   0.450D+01  2.000   0   2   4.500\n");
}

TEST_F(DriverRun, SaysSoWhenTheInputEndsInsideAHypothesisAndDoesNotProcessIt) {
  // The same five values ending with a line feed, without one, and split over two lines with a
  // blank line after. The split one gets no line-range message because run_batch tests for the end
  // of the input first.
  const char* tails[] = {"3 3 3 0.5 1\n", "3 3 3 0.5 1", "3 3 3 0.5\n1\n\n"};
  for (const char* tail : tails) {
    // All passes share one test, so the recorded calls must be cleared by hand or the count of 1
    // below would fail on the second pass.
    driver::testing::reset();
    write_file("ULinput", std::string("1 1 1 1 1 1 1 1 1 1 1 1 1 1\n") + tail);
    write_file("ULoutput", "");
    const std::string out = run();
    EXPECT_EQ(out, "ULinput ends inside hypothesis 2 after 5 of 14 values; it is not processed\n") << tail;
    EXPECT_EQ(driver::testing::calls.size(), 1u);
    EXPECT_EQ(read_file("ULoutput"), "   0.350D+01  1.000   0   1   3.500\n");
  }
}

TEST_F(DriverRun, WarnsAboutImplausibleValuesAndComputesThemAllTheSame) {
  write_file("ULinput",
             "1 10 1 0.5 0.3 1 1 1 1 1 1 1 1 1\n"      // decreasing fractions
             "1 10 1 -0.1 1.5 1 1 1 1 1 1 1 1 1\n"     // outside [0, 1]
             "1 10 0 0.5 1 1 1 1 1 1 1 1 1 1\n"        // mu0 = 0: sigma infinite
             "1 10 -2 0.5 1 1 1 1 1 1 1 1 1 1\n"       // mu0 negative
             "1 10 1 0.5 1 1 1 1 1 1 1 1 1 1\n");      // nothing to say
  write_file("ULoutput", "");
  const std::string out = run();
  std::istringstream lines(out);
  std::string l1, l2, l3, l4, rest;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  // NUL as the delimiter takes all remaining text at once, so an empty rest proves that hypothesis
  // 5 printed nothing.
  std::getline(lines, rest, '\0');
  EXPECT_EQ(l1.rfind("hypothesis 1: warning: ", 0), 0u) << l1;
  EXPECT_NE(l1.find("fraction 2"), std::string::npos) << l1;
  EXPECT_EQ(l2.rfind("hypothesis 2: warning: ", 0), 0u) << l2;
  EXPECT_NE(l2.find("fraction 1 = -0.1 lies outside [0, 1]"), std::string::npos) << l2;
  EXPECT_NE(l2.find("fraction 2 = 1.5 lies outside [0, 1]"), std::string::npos) << l2;
  EXPECT_EQ(l3.rfind("hypothesis 3: warning: mu0 = 0 ", 0), 0u) << l3;
  EXPECT_EQ(l4.rfind("hypothesis 4: warning: mu0 = -2 ", 0), 0u) << l4;
  EXPECT_EQ(rest, "");
  EXPECT_EQ(driver::testing::calls.size(), 5u);
  // n = 3, 2, 2, 2, 2 (results 5.5, 4.5); mu0 = 0 gives +inf, mu0 = -2 gives -2.25.
  EXPECT_EQ(read_file("ULoutput"),
            "   0.550D+01 10.000   0   3   5.500\n"
            "   0.450D+01 10.000   0   2   4.500\n"
            "   +Infinity 10.000   0   2   4.500\n"
            "  -0.225D+01 10.000   0   2   4.500\n"
            "   0.450D+01 10.000   0   2   4.500\n");
}

TEST_F(DriverRun, AnEmptyInputLeavesTheOutputUntouched) {
  // With no value read, last_list_items() is 0, so the driver leaves its loop without a message.
  // Nothing is written, and the old content stays because the file is cut at the first record and
  // not on opening.
  for (const char* input : {"", "\n\n   \n\t\n"}) {
    write_file("ULinput", input);
    write_file("ULoutput", "old results\nsecond old line\n");
    EXPECT_EQ(run(), "");
    EXPECT_TRUE(driver::testing::calls.empty());
    EXPECT_EQ(read_file("ULoutput"), "old results\nsecond old line\n");
  }
}

TEST_F(DriverRun, OlderLongerOutputIsReplacedByThisRunsRecords) {
  write_file("ULinput", "1 1 1 1 1 1 1 1 1 1 1 1 1 1\n");
  write_file("ULoutput", std::string(5000, 'x') + "\nold second line\n");
  run();
  EXPECT_EQ(read_file("ULoutput"), "   0.350D+01  1.000   0   1   3.500\n");
}

TEST_F(DriverRun, AMissingInputFileStopsTheRunWithExitStatus2) {
  write_file("ULoutput", "keep\n");
  // The block runs in a child process, so the fatal stop ends the child and the test goes on. The
  // pattern is searched in the child's standard error.
  EXPECT_EXIT(
      {
        driver::run_batch();
        records::normal_stop();
      },
      testing::ExitedWithCode(2), "ULinput.*\n.*No such file or directory");
  // ULinput is opened first, so the run stops before ULoutput is touched.
  EXPECT_EQ(read_file("ULoutput"), "keep\n");
}

TEST_F(DriverRun, AMissingOutputFileStopsTheRunWithExitStatus2) {
  write_file("ULinput", "1 1 1 1 1 1 1 1 1 1 1 1 1 1\n");
  EXPECT_EXIT(
      {
        driver::run_batch();
        records::normal_stop();
      },
      testing::ExitedWithCode(2), "ULoutput.*\n.*No such file or directory");
  EXPECT_FALSE(fs::exists("ULoutput"));
}

TEST_F(DriverRun, ABadValueStopsTheRunAndKeepsTheRecordsWritten) {
  // x is the seventh value of the second hypothesis, fc(4). The first hypothesis has already been
  // written by then, so its record is expected in place of the old text.
  write_file("ULinput", "1 1 1 1 1 1 1 1 1 1 1 1 1 1\n2 2 2 0.5 1 1 x 1 1 1 1 1 1 1\n");
  write_file("ULoutput", "old\n");
  EXPECT_EXIT(
      {
        driver::run_batch();
        records::normal_stop();
      },
      testing::ExitedWithCode(2), "ULinput.*\n.*bad real number, item 7");
  EXPECT_EQ(read_file("ULoutput"), "   0.350D+01  1.000   0   1   3.500\n");
}

}  // namespace
