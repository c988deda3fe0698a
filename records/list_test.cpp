// List-directed reads (the hypotheses file). Expected values are the numbers written in each
// input, converted by strtod where a rounding is involved.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/records.h"

namespace {

using records::InputFile;
using records::ReadStatus;

// n targets preset to -99 (a value no input below holds), read from one list-directed read.
struct Targets {
  explicit Targets(std::size_t n) : v(n, -99.0), p(n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = &v[i];
  }
  ReadStatus read(InputFile& f) { return f.read_list(p); }
  std::vector<double> v;
  std::vector<double*> p;
};

struct ListCase {
  const char* what;
  const char* text;
  std::vector<double> expect;
};

TEST(ListDirectedRead, SplitsValuesAtBlanksCommasAndLineEnds) {
  const ListCase cases[] = {
      {"blanks and tabs", "1 2\t3   4\n", {1, 2, 3, 4}},
      {"commas with blanks around", "1,2 , 3 ,4\n", {1, 2, 3, 4}},
      {"over several records and blank lines", "\n\n1\n  \n2 3\n\n4\n", {1, 2, 3, 4}},
      {"trailing comma then next line", "1,\n2,3,4\n", {1, 2, 3, 4}},
      {"value forms", "+.5 5. -5 1.5-3\n", {0.5, 5, -5, 1.5e-3}},
      {"exponent letters", "1e2 1E+2 1d-2 1D2\n", {100, 100, 0.01, 100}},
      {"sign exponent", "2.5+2 -2.5-2 7+0 1.-1\n", {250, -0.025, 7, 0.1}},
      {"repeat counts", "2*7 1*3 1.5\n", {7, 7, 3, 1.5}},
      {"repeat count beyond the targets", "9*2\n", {2, 2, 2, 2}},
      {"null values leave targets unchanged", "1,,3,,\n", {1, -99, 3, -99}},
      {"commas on both sides of a line end give one null", "1,\n,3 4\n", {1, -99, 3, 4}},
      {"comma first is a null", ",2 3 4\n", {-99, 2, 3, 4}},
      {"blanks between commas still a null", "1, ,3 4\n", {1, -99, 3, 4}},
      {"r* gives r nulls", "2* 3 4\n", {-99, -99, 3, 4}},
      {"r* before a comma", "1 2*,4\n", {1, -99, -99, 4}},
      {"slash ends the read", "1 2/ 3 4\n", {1, 2, -99, -99}},
      {"slash after a comma", "1,/\n", {1, -99, -99, -99}},
      {"carriage return line ends", "1 2\r\n3\r\n4\r\n", {1, 2, 3, 4}},
      {"last line without line feed", "1 2 3 4", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto f = InputFile::from_text("ULinput", c.text);
    Targets t(4);
    EXPECT_EQ(t.read(*f), ReadStatus::done) << c.what;
    EXPECT_EQ(t.v, c.expect) << c.what;
  }
}

TEST(ListDirectedRead, ConvertsEachValueToTheNearestDouble) {
  const char* values[] = {"0.1", "0.9999", "1.0e-42", "123456789012345678901234567890", "2.2250738585072011e-308",
                          "4.9e-324", "1.7976931348623157e308", "0.30000000000000004441"};
  for (const char* s : values) {
    auto f = InputFile::from_text("ULinput", std::string(s) + "\n");
    Targets t(1);
    t.read(*f);
    EXPECT_EQ(t.v[0], std::strtod(s, nullptr)) << s;
  }
  // The D exponent and the sign-only exponent stand for the same power of ten as E.
  auto f = InputFile::from_text("ULinput", "1.23456789012345678D-7 1.23456789012345678-7\n");
  Targets t(2);
  t.read(*f);
  EXPECT_EQ(t.v[0], std::strtod("1.23456789012345678e-7", nullptr));
  EXPECT_EQ(t.v[1], std::strtod("1.23456789012345678e-7", nullptr));
}

TEST(ListDirectedRead, SkipsTheRestOfTheRecordOnceEveryTargetIsFilled) {
  auto f = InputFile::from_text("ULinput", "1 2 3 junk that is never read\n4 5\n\n6\n7");
  Targets a(2), b(2), c(2);
  EXPECT_EQ(a.read(*f), ReadStatus::done);
  EXPECT_EQ(a.v, (std::vector<double>{1, 2}));
  EXPECT_EQ(b.read(*f), ReadStatus::done);
  EXPECT_EQ(b.v, (std::vector<double>{4, 5}));
  EXPECT_EQ(c.read(*f), ReadStatus::done);
  EXPECT_EQ(c.v, (std::vector<double>{6, 7}));
  Targets d(1);
  EXPECT_EQ(d.read(*f), ReadStatus::end_of_file);
  EXPECT_EQ(f->last_list_items(), 0u);
}

TEST(ListDirectedRead, ReportsEndOfFileWithTheNumberOfItemsTaken) {
  struct Case {
    const char* text;
    std::size_t items;
  };
  const Case cases[] = {{"", 0}, {"\n \n\t\n", 0}, {"1 2", 2}, {"1 2\n", 2}, {"1,,\n", 2}, {"1,,,\n", 3}, {"2*5\n\n", 2}};
  for (const auto& c : cases) {
    auto f = InputFile::from_text("ULinput", c.text);
    Targets t(4);
    EXPECT_EQ(t.read(*f), ReadStatus::end_of_file) << "[" << c.text << "]";
    EXPECT_EQ(f->last_list_items(), c.items) << "[" << c.text << "]";
  }
}

TEST(ListDirectedRead, ABadValueIsFatalWithItsItemPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"1 2 x 4\n", "list-directed read of \"ULinput\".*\nbad real number, item 3\n"},
      {"1.5x\n", "bad real number, item 1\n"},
      {"1 2 3 1.2.3\n", "bad real number, item 4\n"},
      {"1 - 3\n", "bad real number, item 2\n"},
      {"1 . 3\n", "bad real number, item 2\n"},
      {"1e\n", "bad real number, item 1\n"},
      {"1e+\n", "bad real number, item 1\n"},
      {"inf\n", "bad real number, item 1\n"},
      {"1;2\n", "bad real number, item 1\n"},
      {"2*x\n", "bad real number, item 1\n"},
      {"1 0*5\n", "bad or zero repeat count, item 2\n"},
      {"1 2 1.5*2\n", "bad or zero repeat count, item 3\n"},
      {"*5\n", "bad or zero repeat count, item 1\n"},
      {"300000000*1\n", "bad or zero repeat count, item 1\n"},
      {"1e400\n", "range error during floating-point read, item 1\n"},
      {"1 1e-400\n", "range error during floating-point read, item 2\n"},
  };
  for (const auto& c : cases) {
    auto f = InputFile::from_text("ULinput", c.text);
    Targets t(4);
    EXPECT_EXIT(t.read(*f), testing::ExitedWithCode(2), c.message) << c.text;
  }
  // The largest repeat count allowed.
  auto f = InputFile::from_text("ULinput", "200000000*1\n");
  Targets t(3);
  EXPECT_EQ(t.read(*f), ReadStatus::done);
  EXPECT_EQ(t.v, (std::vector<double>{1, 1, 1}));
}

// The exact decimal digits of k * 5^p: k * 2^-p written as digits times 10^-p.
std::string digits_of_k_times_5_to_the(unsigned k, int p) {
  std::vector<int> d{static_cast<int>(k)};  // little-endian decimal digits
  for (int i = 0; i < p; ++i) {
    int carry = 0;
    for (int& x : d) {
      const int v = x * 5 + carry;
      x = v % 10;
      carry = v / 10;
    }
    while (carry) {
      d.push_back(carry % 10);
      carry /= 10;
    }
  }
  std::string s;
  for (auto it = d.rbegin(); it != d.rend(); ++it) s.push_back(static_cast<char>('0' + *it));
  return s;
}

// Values with far more significant digits than a double can tell apart are still converted to
// the nearest double: strtod (which reads any number of digits exactly) is the reference. The
// halfway cases are exact decimal midpoints between two neighbouring doubles; digits far beyond
// the first thousand decide whether a value lies on, above or below such a midpoint.
TEST(ListDirectedRead, ValuesWithThousandsOfDigitsConvertToTheNearestDouble) {
  const std::string zeros(1200, '0');
  const std::string nines(1200, '9');
  // 1 + 2^-53, halfway between 1 and the next double up.
  const std::string half_above_1 = "1.00000000000000011102230246251565404236316680908203125";
  // 3 * 2^-1075, halfway between the subnormal doubles 2^-1074 and 2^-1073 (752 digits).
  const std::string sub_mid = digits_of_k_times_5_to_the(3, 1075);
  std::string sub_mid_less = sub_mid;  // the same minus one unit in its last digit
  sub_mid_less.back() = static_cast<char>(sub_mid_less.back() - 1);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"0.2 followed by 1200 zeros", "0.2" + zeros},
      {"200 followed by 1200 zeros and an exponent", "2" + zeros + "e-1202"},
      {"a tie, with zeros after it: to even", half_above_1 + zeros},
      {"just above the tie, beyond 1200 zeros", half_above_1 + zeros + "1"},
      {"just below the tie", half_above_1.substr(0, half_above_1.size() - 1) + "4" + nines},
      {"a subnormal tie: to even", sub_mid + zeros + "e-2275"},
      {"just above a subnormal tie", sub_mid + zeros + "1e-2276"},
      {"just below a subnormal tie", sub_mid_less + nines + "e-2275"},
      {"1200 nines below 1", "0." + nines},
      {"negative, 1500 digits", "-" + std::string(1500, '3') + "d-1520"},
  };
  for (const auto& c : cases) {
    std::string strtod_form = c.text;
    for (char& ch : strtod_form)
      if (ch == 'd') ch = 'e';
    const double expect = std::strtod(strtod_form.c_str(), nullptr);
    ASSERT_TRUE(std::isfinite(expect) && expect != 0.0) << c.what;
    auto f = InputFile::from_text("ULinput", "7 " + c.text + " 8\n");
    Targets t(3);
    EXPECT_EQ(t.read(*f), ReadStatus::done) << c.what;
    EXPECT_EQ(t.v[1], expect) << c.what;
    EXPECT_EQ(t.v[2], 8.0) << c.what;
  }
  // Half of the smallest subnormal (1 * 2^-1075) with nothing after it is a tie that rounds to 0,
  // a range error; anything above it gives the smallest subnormal.
  const std::string tiny = digits_of_k_times_5_to_the(1, 1075);
  auto f = InputFile::from_text("ULinput", tiny + zeros + "1e-2276\n");
  Targets t(1);
  EXPECT_EQ(t.read(*f), ReadStatus::done);
  EXPECT_EQ(t.v[0], std::strtod("4.9e-324", nullptr));
  auto g = InputFile::from_text("ULinput", tiny + zeros + "e-2275\n");
  EXPECT_EXIT(t.read(*g), testing::ExitedWithCode(2), "range error during floating-point read, item 1\n");
}

TEST(ListDirectedRead, TellsTheRecordsOfTheFirstAndLastItemTaken) {
  struct Case {
    const char* text;
    std::int64_t first, last;  // for the first read of 3 values
  };
  const Case cases[] = {
      {"1 2 3\n4\n", 1, 1},
      {"\n\n1 2 3\n", 3, 3},
      {"1\n2\n3\n", 1, 3},
      {"1 2\n\n\n3 4\n", 1, 4},
      {"1,\n,3\n", 1, 2},       // the null before the second line's comma is taken on line 1
      {"  \n,2 3\n", 2, 2},     // a leading comma is a null of line 2
      {"1 2/\n3\n", 1, 1},      // the slash ends the read on line 1
      {"2*5\n\n6\n", 1, 3},
  };
  for (const auto& c : cases) {
    auto f = InputFile::from_text("ULinput", c.text);
    Targets t(3);
    EXPECT_EQ(t.read(*f), ReadStatus::done) << "[" << c.text << "]";
    EXPECT_EQ(f->last_list_first_record(), c.first) << "[" << c.text << "]";
    EXPECT_EQ(f->last_list_last_record(), c.last) << "[" << c.text << "]";
  }
  auto f = InputFile::from_text("ULinput", "1 2 3\n\n4\n5");
  Targets a(3), b(3);
  a.read(*f);
  EXPECT_EQ(b.read(*f), ReadStatus::end_of_file);
  EXPECT_EQ(f->last_list_first_record(), 3);
  EXPECT_EQ(f->last_list_last_record(), 4);
}

TEST(ListDirectedRead, ARecordLongerThanTheLimitIsFatalAndOneAtTheLimitIsRead) {
  const std::size_t limit = records::kMaxRecordLength;
  std::string at_limit = "1" + std::string(limit - 2, ' ') + "2";
  ASSERT_EQ(at_limit.size(), limit);
  auto f = InputFile::from_text("ULinput", at_limit + "\r\n3\n");
  Targets t(3);
  EXPECT_EQ(t.read(*f), ReadStatus::done);
  EXPECT_EQ(t.v, (std::vector<double>{1, 2, 3}));
  auto g = InputFile::from_text("ULinput", "1 2 3\n" + std::string(limit + 1, ' ') + "\n");
  Targets a(3), b(3);
  EXPECT_EQ(a.read(*g), ReadStatus::done);
  EXPECT_EXIT(b.read(*g), testing::ExitedWithCode(2),
              "^read of file \"ULinput\", record 2\nrecord longer than 1048576 characters\n$");
}

}  // namespace
