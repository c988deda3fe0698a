// Formatted reads of fixed-column records. Expected values are worked by hand from the field
// rules; the rounding sweeps compare with glibc's strtod and strtof, which round correctly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "records/records.h"

namespace {

using records::Format;
using records::InputFile;
using records::ReadStatus;

// Reads one field of the given edit list ("(I5)", "(F9.5)") from a one-record file.
template <class T>
T read_one(const char* list, const std::string& field) {
  auto f = InputFile::from_text("field", field + "\n");
  T v{};
  f->read(Format(list), {v});
  return v;
}

struct IntCase {
  const char* list;
  const char* field;
  std::int64_t v;
};

TEST(IntegerFieldRead, IgnoresBlanksAndTakesAnOptionalSign) {
  const IntCase cases[] = {
      {"(I5)", "   42", 42},   {"(I5)", "  - 7", -7},  {"(I5)", "     ", 0},  {"(I5)", "  -  ", 0},
      {"(I5)", "1 2 3", 123}, {"(I5)", "+5   ", 5},  {"(I2)", "+5", 5},     {"(I3)", "-0 ", 0},
      {"(I5)", "", 0},        {"(I5)", "  7", 7},    // short record: missing columns are blanks
      {"(I19)", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"(I20)", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"(I12)", "  2147483648", 2147483648LL},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one<std::int64_t>(c.list, c.field), c.v) << c.list << " [" << c.field << "]";
  EXPECT_EQ(read_one<std::int32_t>("(I11)", "-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read_one<std::int32_t>("(I10)", "2147483647"), std::numeric_limits<std::int32_t>::max());
}

TEST(IntegerFieldRead, BadCharactersAndOverflowAreFatal) {
  struct Bad {
    const char* list;
    const char* field;
    bool is32;
    const char* cause;
  };
  const Bad cases[] = {
      {"(I5)", "    -", false, "bad value during integer read"},  // sign in the last column
      {"(I5)", "12a45", false, "bad value during integer read"},
      {"(I5)", " 1.5 ", false, "bad value during integer read"},
      {"(I5)", "--1  ", false, "bad value during integer read"},
      {"(I5)", "1-   ", false, "bad value during integer read"},
      {"(I19)", "9223372036854775808", false, "overflow during integer read"},
      {"(I21)", "-9223372036854775809", false, "overflow during integer read"},
      {"(I10)", "2147483648", true, "overflow during integer read"},
      {"(I11)", "-2147483649", true, "overflow during integer read"},
  };
  for (const auto& c : cases) {
    if (c.is32) {
      EXPECT_EXIT(read_one<std::int32_t>(c.list, c.field), testing::ExitedWithCode(2), c.cause) << c.field;
    } else {
      EXPECT_EXIT(read_one<std::int64_t>(c.list, c.field), testing::ExitedWithCode(2), c.cause) << c.field;
    }
  }
}

struct RealCase {
  const char* list;
  const char* field;
  const char* decimal;  // the decimal number the field stands for
};

TEST(FixedFieldRead, FormsTheDecimalNumberOfTheField) {
  // Each field must give exactly the double (and the float) nearest the decimal it stands for;
  // strtod/strtof of that decimal are the reference.
  const RealCase cases[] = {
      {"(F9.5)", "  1.23456", "1.23456"},
      {"(F9.5)", "   123456", "1.23456"},      // no point: the last 5 digits are the fraction
      {"(F9.5)", " -0.5e-2 ", "-0.005"},
      {"(F9.5)", "         ", "0"},
      {"(F9.5)", "123456789", "1234.56789"},
      {"(F9.5)", "      1.5", "1.5"},
      {"(F9.5)", "    12345", "0.12345"},
      {"(F9.5)", "  12345E2", "12.345"},       // no point, exponent: 12345 x 10^(2-5)
      {"(F9.5)", "    1.5-3", "0.0015"},       // exponent introduced by its sign alone
      {"(F9.5)", "    1.5d3", "1500"},
      {"(F9.5)", "  1.5E 3 ", "1500"},
      {"(F9.5)", " 1.5e - 3", "0.0015"},
      {"(F9.5)", " 1.5E+0 3", "1500"},         // blanks within the exponent digits
      {"(F9.5)", "   -     ", "0"},            // a sign followed only by blanks
      {"(F9.5)", "  - 1.5  ", "-1.5"},
      {"(F9.5)", "  1 2.5  ", "12.5"},         // blanks inside the mantissa are ignored
      {"(F9.5)", "       E5", "0"},
      {"(F9.5)", "       .5", "0.5"},
      {"(F9.5)", "       5.", "5"},
      {"(F9.5)", "       + ", "0"},
      {"(F6.3)", " 0.125", "0.125"},
      {"(F8.4)", "  0.9999", "0.9999"},
      {"(F9.3)", "  5.e1   ", "50"},
      {"(F9.5)", "  1", "0.00001"},             // short record: blanks after the digit
      {"(F30.0)", "0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
      {"(F30.0)", "1e-310", "1e-310"},          // subnormal: representable, not a range error
  };
  for (const auto& c : cases) {
    const double ref = std::strtod(c.decimal, nullptr);
    const float ref32 = std::strtof(c.decimal, nullptr);
    EXPECT_EQ(read_one<double>(c.list, c.field), ref) << c.list << " [" << c.field << "]";
    if (std::string(c.decimal) != "1e-310") {
      EXPECT_EQ(read_one<float>(c.list, c.field), ref32) << c.list << " [" << c.field << "]";
    }
  }
  EXPECT_TRUE(std::signbit(read_one<double>("(F9.5)", "     -0.0")));
}

TEST(FixedFieldRead, BadCharactersAndOutOfRangeValuesAreFatal) {
  struct Bad {
    const char* field;
    bool is32;
    const char* cause;
  };
  const Bad cases[] = {
      {"    1.2.3", false, "bad value during floating-point read"},
      {"     1.5E", false, "bad value during floating-point read"},
      {"     1.5x", false, "bad value during floating-point read"},
      {"      --1", false, "bad value during floating-point read"},
      {"     +-1 ", false, "bad value during floating-point read"},
      {"      1+ ", false, "bad value during floating-point read"},
      {"  1.5E3.0", false, "bad value during floating-point read"},
      {"   1.5E3-", false, "bad value during floating-point read"},
      {"   abc   ", false, "bad value during floating-point read"},
      {"  1\t5   ", false, "bad value during floating-point read"},
      {"   1.E400", false, "range error during floating-point read"},
      {"  1.E-400", false, "range error during floating-point read"},
      {"    1.E39", true, "range error during floating-point read"},
      {"   1.E-50", true, "range error during floating-point read"},
  };
  for (const auto& c : cases) {
    if (c.is32) {
      EXPECT_EXIT(read_one<float>("(F9.5)", c.field), testing::ExitedWithCode(2), c.cause) << c.field;
    } else {
      EXPECT_EXIT(read_one<double>("(F9.5)", c.field), testing::ExitedWithCode(2), c.cause) << c.field;
    }
  }
}

TEST(FixedFieldRead, RoundsCorrectlyToDoubleOverManyDecimalStrings) {
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 30000; ++i) {
    const int ndig = 1 + static_cast<int>(rng() % 25);
    std::string digits;
    for (int k = 0; k < ndig; ++k) digits += static_cast<char>('0' + rng() % 10);
    const int point = static_cast<int>(rng() % static_cast<unsigned>(ndig + 1));
    const int ex = static_cast<int>(rng() % 700) - 350;
    std::string field = (i % 2 ? "-" : "") + digits.substr(0, static_cast<std::size_t>(point)) + "." +
                        digits.substr(static_cast<std::size_t>(point)) + "E" + std::to_string(ex);
    const double ref = std::strtod(field.c_str(), nullptr);
    if (ref == 0.0 || std::isinf(ref)) continue;  // those are range errors here
    const std::string list = "(F" + std::to_string(field.size()) + ".0)";
    ASSERT_EQ(read_one<double>(list.c_str(), field), ref) << field;
  }
}

TEST(FixedFieldRead, RoundsDirectlyToFloatNotThroughDouble) {
  // Decimals just below the midpoint of two floats whose nearest double is that midpoint: through
  // a double they would round (ties to even) to the float above; directly, to the one below.
  std::mt19937 rng(99);
  int differ = 0;
  for (int i = 0; i < 2000; ++i) {
    float f = std::ldexp(1.0f + static_cast<float>(rng() % (1u << 23)) / (1 << 23), static_cast<int>(rng() % 50) - 30);  // below 2^20: mid has a fraction
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits |= 1u;  // odd mantissa, so that ties to even go up
    std::memcpy(&f, &bits, 4);
    const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 1e30f))) / 2;
    char buf[300];
    std::snprintf(buf, sizeof buf, "%.200e", mid);  // exact: mid is a short dyadic fraction
    std::string s(buf);
    const std::size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    while (mant.back() == '0') mant.pop_back();
    ASSERT_EQ(mant.back(), '5');
    mant.back() = '4';
    mant += "9999999999";
    const std::string field = mant + s.substr(e);
    const float direct = std::strtof(field.c_str(), nullptr);
    const float via_double = static_cast<float>(std::strtod(field.c_str(), nullptr));
    if (direct != via_double) ++differ;
    const std::string list = "(F" + std::to_string(field.size()) + ".0)";
    ASSERT_EQ(read_one<float>(list.c_str(), field), direct) << field;
  }
  EXPECT_GT(differ, 1900);  // the cases really separate the two roundings
}

TEST(FixedFieldRead, RoundsCorrectlyToFloatOverManyDecimalStrings) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 30000; ++i) {
    const int ndig = 1 + static_cast<int>(rng() % 12);
    std::string digits;
    for (int k = 0; k < ndig; ++k) digits += static_cast<char>('0' + rng() % 10);
    const int ex = static_cast<int>(rng() % 80) - 40;
    const std::string field = digits + "E" + std::to_string(ex);
    // No point in the field: its last 3 digits are decimals.
    const float expect = std::strtof((digits + "E" + std::to_string(ex - 3)).c_str(), nullptr);
    if (expect == 0.0f || std::isinf(expect)) continue;
    const std::string list = "(F" + std::to_string(field.size()) + ".3)";
    ASSERT_EQ(read_one<float>(list.c_str(), field), expect) << field;
  }
}

// ---- records and fields ----

// Whole records of hard fields next to each other, read by lists of one width as runs: every
// field must give the double and the float nearest the decimal it stands for (strtod, strtof),
// whatever its neighbours: long mantissas, exponents with E and D, blanks, signs, points at either
// end or absent, fields at the widths where the conversions change hands (16 and 17 columns), a
// last field cut short by the end of the record.
TEST(FormattedRead, EveryFieldOfARecordConvertsAsItWouldAlone) {
  struct Field {
    const char* text;
    const char* decimal;
  };
  struct Case {
    const char* list;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"(12F9.5)",
       {{"  0.91042", "0.91042"},  {"-0.912345", "-0.912345"}, {"123456789", "1234.56789"},
        {"  1.5D-03", "0.0015"},   {"   +.5E+2", "50"},        {"    -0.25", "-0.25"},
        {"         ", "0"},        {"  1 2.5  ", "12.5"},      {"99999.999", "99999.999"},
        {"0.0000001", "0.0000001"}, {"  -000000", "-0"},       {"      12.", "12"}}},
      {"(10F9.5)",
       {{"     .125", "0.125"},    {"   -1.5-3", "-0.0015"},   {"  0.10000", "0.1"},
        {" 0.300000", "0.3"},      {"9.99999e9", "9.99999e9"}, {"-99999999", "-999.99999"},
        {"  0.91042", "0.91042"},  {"  0.91295", "0.91295"},   {"  0.91540", "0.91540"},
        {"  0.9", "0.9"}}},  // cut short by the end of the record
      {"(5F16.3)",
       {{"1234567890123.45", "1234567890123.45"}, {"9007199254740993", "9007199254740.993"},
        {"   -0.0000000001", "-0.0000000001"},    {"1.00000000000001", "1.00000000000001"},
        {"  .1000000000001", "0.1000000000001"}}},
      {"(3F17.3)",
       {{"12345678901234567", "12345678901234.567"}, {"  0.1234567890123", "0.1234567890123"},
        {"        -5.5D+30", "-5.5e30"}}},
      {"(6F1.0)", {{"1", "1"}, {"2", "2"}, {" ", "0"}, {"4", "4"}, {".", "0"}, {"5", "5"}}},
      {"(4F8.4)", {{"  0.9999", "0.9999"}, {"-1.23456", "-1.23456"}, {"    1234", "0.1234"}, {"  1.0E-2", "0.01"}}},
  };
  for (const auto& c : cases) {
    std::string rec;
    for (const auto& f : c.fields) rec += f.text;
    const std::size_t n = c.fields.size();
    std::vector<double> v(n, -7.0);
    std::vector<float> v32(n, -7.0f);
    InputFile::from_text("t", rec + "\n")->read(Format(c.list), {std::span<double>(v)});
    InputFile::from_text("t", rec + "\n")->read(Format(c.list), {std::span<float>(v32)});
    for (std::size_t i = 0; i < n; ++i) {
      const double want = std::strtod(c.fields[i].decimal, nullptr);
      const float want32 = std::strtof(c.fields[i].decimal, nullptr);
      EXPECT_EQ(std::memcmp(&v[i], &want, sizeof want), 0) << c.list << " [" << c.fields[i].text << "] " << v[i];
      EXPECT_EQ(std::memcmp(&v32[i], &want32, sizeof want32), 0) << c.list << " [" << c.fields[i].text << "] " << v32[i];
    }
  }
}

TEST(FormattedRead, AShortRecordGivesZerosAndLaterFieldsBlank) {
  auto f = InputFile::from_text("t", "  1.5  2\n 7\n");
  double a = -1, b = -1, c = -1;
  f->read(Format("(3F5.1)"), {a, b, c});
  EXPECT_EQ(a, 1.5);
  EXPECT_EQ(b, 0.2);  // "  2" and two blanks, no point: one decimal
  EXPECT_EQ(c, 0.0);
  std::int64_t n = -1;
  f->read(Format("(I2)"), {n});  // the next read starts with the next record
  EXPECT_EQ(n, 7);
}

TEST(FormattedRead, IgnoresTheRestOfALongRecord) {
  auto f = InputFile::from_text("t", "  1  2  3  4\n  5\n");
  std::int64_t a = 0, b = 0, c = 0;
  f->read(Format("(2I3)"), {a, b});
  f->read(Format("(I3)"), {c});
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 5);
}

TEST(FormattedRead, ACommaEndsAFieldEarly) {
  auto f = InputFile::from_text("t", "1.5,2.5,3,-4\n");
  double a = 0, b = 0, c = 0;
  std::int64_t k = 0;
  f->read(Format("(3F9.5,I3)"), {a, b, c, k});
  EXPECT_EQ(a, 1.5);
  EXPECT_EQ(b, 2.5);
  EXPECT_EQ(c, 3e-5);  // "3" without a point in F9.5
  EXPECT_EQ(k, -4);
}

TEST(FormattedRead, TakesOneDoubleAnd51IntegersFromThe162ColumnsOfOneRecord) {
  std::string rec = "  0.12345";
  for (int i = 0; i < 51; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "%3d", i * 7 - 50);
    rec += b;
  }
  ASSERT_EQ(rec.size(), 162u);
  auto f = InputFile::from_text("t", rec + "999999\n 42\n");
  double x = 0;
  std::int32_t k[51] = {};
  f->read(Format("(F9.5,51I3)"), {x, k});
  EXPECT_EQ(x, 0.12345);
  for (int i = 0; i < 51; ++i) EXPECT_EQ(k[i], i * 7 - 50) << i;
  std::int64_t next = 0;
  f->read(Format("(I3)"), {next});
  EXPECT_EQ(next, 42);
}

TEST(FormattedRead, RevertsToANewRecordForRemainingTargets) {
  std::string text;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 10; ++i) {
      char b[16];
      std::snprintf(b, sizeof b, "%9.5f", r * 10 + i + 0.25);
      text += b;
    }
    text += "\n";
  }
  text += "  8\n";
  auto f = InputFile::from_text("t", text);
  double v[25];
  f->read(Format("(10F9.5)"), {v});
  for (int i = 0; i < 25; ++i) EXPECT_EQ(v[i], i + 0.25) << i;
  std::int64_t n = 0;
  f->read(Format("(I3)"), {n});  // the rest of the third record was skipped
  EXPECT_EQ(n, 8);
}

TEST(FormattedRead, FillsEveryTargetKindAndArraysInStorageOrder) {
  auto f = InputFile::from_text("t", "  1.25   2  -3  0.5  1.5  2.5\n");
  float x = 0;
  std::int64_t i = 0;
  std::int32_t j = 0;
  float arr[3] = {};
  f->read(Format("(F6.2,2I4,3F5.1)"), {x, i, j, std::span<float>(arr)});
  EXPECT_EQ(x, 1.25f);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(j, -3);
  EXPECT_EQ(arr[0], 0.5f);
  EXPECT_EQ(arr[1], 1.5f);
  EXPECT_EQ(arr[2], 2.5f);
}

TEST(FormattedRead, HandlesLineEndsWithCarriageReturns) {
  auto f = InputFile::from_text("t", "  1\r\n  2\r\n  3\r  4\n");
  std::int64_t a = 0, b = 0, c = 0, d = -1;
  f->read(Format("(I3)"), {a});
  f->read(Format("(I3)"), {b});
  f->read(Format("(2I3)"), {c, d});  // a carriage return alone ends the record's fields
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(f->at_end());
}

TEST(FormattedRead, ReportsEndOfFileOnlyWhenAsked) {
  auto f = InputFile::from_text("t", "  1  2\n  3");  // last line without a line feed is a record
  std::int64_t v[3] = {-1, -1, -1};
  EXPECT_EQ(f->read(Format("(2I3)"), {v}, true), ReadStatus::done);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], 3);
  std::int64_t w = -1;
  EXPECT_EQ(f->read(Format("(I3)"), {w}, true), ReadStatus::end_of_file);
  EXPECT_EQ(w, -1);
  EXPECT_EXIT(f->read(Format("(I3)"), {w}), testing::ExitedWithCode(2), "formatted read of \"t\".*\nend of file");
}

TEST(FormattedRead, EndOfFileDuringReversionKeepsTheValuesAlreadyRead) {
  auto f = InputFile::from_text("t", "  1  2\n  3  4\n");
  std::int64_t v[6] = {-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(f->read(Format("(2I3)"), {v}, true), ReadStatus::end_of_file);
  EXPECT_EQ(v[3], 4);
  EXPECT_EQ(v[4], -1);
  EXPECT_EQ(v[5], -1);
}

TEST(FormattedRead, AnEmptyFileMeetsEndOfFileAtOnce) {
  auto f = InputFile::from_text("t", "");
  double x = 7;
  EXPECT_EQ(f->read(Format("(F9.5)"), {x}, true), ReadStatus::end_of_file);
  EXPECT_EQ(x, 7);
}

TEST(FormattedRead, TheDiagnosticNamesFileRecordAndItem) {
  auto f = InputFile::from_text("CLtable.txt", "  1.0  2.0\n  3.0  x.0\n");
  double v[4];
  EXPECT_EXIT(f->read(Format("(2F5.1)"), {v}), testing::ExitedWithCode(2),
              "formatted read of \"CLtable.txt\", record 2, item 4.*\nbad value during floating-point read\n");
}

TEST(FormattedRead, ATargetOfTheWrongKindIsAFatalStop) {
  auto f = InputFile::from_text("t", "  1.5\n");
  std::int64_t k = 0;
  double x = 0;
  EXPECT_EXIT(f->read(Format("(F5.1)"), {k}), testing::ExitedWithCode(2), "integer target");
  EXPECT_EXIT(f->read(Format("(I5)"), {x}), testing::ExitedWithCode(2), "real target");
}

}  // namespace
