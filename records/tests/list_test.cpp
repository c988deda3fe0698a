// List-directed reads (the hypotheses file). Expected values are the numbers written in each
// input, converted by strtod where a rounding is involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "records.h"

namespace {

using records::InputFile;
using records::ReadStatus;

// n targets preset to -99 (a value no input below holds), read from one list-directed read.
struct Targets {
  // The pointers in p refer to the elements of this object's v, so v must not be resized, and a
  // copied Targets would still fill the original's values.
  explicit Targets(std::size_t n) : v(n, -99.0), p(n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = &v[i];
  }
  ReadStatus read(InputFile& f) { return f.read_list(p); }
  std::vector<double> v;
  std::vector<double*> p;
};

// One input read into four targets; a -99 in expect marks a target the read must leave alone.
struct ListCase {
  const char* what;
  const char* text;
  std::vector<double> expect;
};

// Every case must return done, even where a slash or nulls leave targets unfilled. Blanks next to
// a comma belong to that comma and a line end acts as a blank, so "1,\n,3 4" holds two commas with
// nothing between them: 1, a null, 3, 4. In "2*7 1*3 1.5" the counts expand to 7, 7, 3, 1.5, and
// in "9*2" the five values beyond the fourth target are dropped.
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
    // Exact comparison is intended: each expected literal is the double nearest to the decimal
    // number in the text.
    EXPECT_EQ(t.v, c.expect) << c.what;
  }
}

TEST(ListDirectedRead, ConvertsEachValueToTheNearestDouble) {
  // The values press on the limits of conversion: an integer too long for 64 bits, a number just
  // below the smallest normal double, the smallest subnormal, the largest finite double, and more
  // digits than a double can hold.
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
  // The first read stops after 2, and "3 junk" is dropped unparsed with its record. The third
  // starts at the blank record, passes over it and takes 6 and 7 from two records, the last
  // without a line feed.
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
  // The count is that of the latest read alone: 0 here, although the read before it took 2 items.
  EXPECT_EQ(f->last_list_items(), 0u);
}

TEST(ListDirectedRead, ReportsEndOfFileWithTheNumberOfItemsTaken) {
  struct Case {
    const char* text;
    std::size_t items;
  };
  // A null counts once the comma that ends it is read: "1,,\n" holds 1 and one null, so 2 items,
  // and the end of the file after the last comma adds none. A repeated value counts once per
  // repeat, so "2*5" gives 2.
  const Case cases[] = {{"", 0}, {"\n \n\t\n", 0}, {"1 2", 2}, {"1 2\n", 2}, {"1,,\n", 2}, {"1,,,\n", 3}, {"2*5\n\n", 2}};
  for (const auto& c : cases) {
    auto f = InputFile::from_text("ULinput", c.text);
    Targets t(4);
    EXPECT_EQ(t.read(*f), ReadStatus::end_of_file) << "[" << c.text << "]";
    EXPECT_EQ(f->last_list_items(), c.items) << "[" << c.text << "]";
  }
}

// Items are numbered from 1 within the read, and a value with a repeat count is reported at the
// first item it would fill, so "2*x" fails at item 1. A number too small for a double, such as
// 1e-400, is a range error just as 1e400 is, not a silent zero.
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
    // Each message is a regular expression searched for anywhere in the child's standard error, so
    // most cases check only the cause line; the first also checks the line that names the file.
    EXPECT_EXIT(t.read(*f), testing::ExitedWithCode(2), c.message) << c.text;
  }
  // The largest repeat count allowed.
  auto f = InputFile::from_text("ULinput", "200000000*1\n");
  Targets t(3);
  // The surplus repeats beyond the three targets are dropped, so the read is done rather than at
  // end of file.
  EXPECT_EQ(t.read(*f), ReadStatus::done);
  EXPECT_EQ(t.v, (std::vector<double>{1, 1, 1}));
}

}  // namespace
