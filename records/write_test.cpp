// Formatted and list-directed writes. Expected fields are worked by hand from the layout rules
// (stated next to each table); the digit sweeps compare with glibc's printf, an independent
// exact conversion that rounds ties to even.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "records/records.h"

namespace {

using records::Format;
using records::format_E;
using records::format_F;
using records::format_I;
using records::format_records;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ICase {
  std::int64_t v;
  int w;
  const char* out;
};

TEST(IntegerFieldWrite, RightJustifiesTheDecimalDigitsOrFillsAsterisks) {
  const ICase cases[] = {
      {7, 4, "   7"},   {-12, 4, " -12"}, {12345, 4, "****"}, {0, 1, "0"},    {0, 3, "  0"},
      {-1, 1, "*"},     {-1, 2, "-1"},    {999, 3, "999"},    {1000, 3, "***"},
      {std::numeric_limits<std::int64_t>::min(), 20, "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::min(), 19, "*******************"},
      {std::numeric_limits<std::int64_t>::max(), 20, " 9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_I(c.v, c.w), c.out) << c.v << " I" << c.w;
}

struct FCase {
  double v;
  int w, d;
  const char* out;
};

TEST(FixedFieldWrite, RoundsAndLaysOutTheValue) {
  // Hand-worked: round to d decimals (exact binary value; exact ties away from zero), sign only
  // when a written digit is nonzero, a 0 before the point only when a column is left for it.
  const FCase cases[] = {
      {0.5, 7, 3, "  0.500"},
      {-0.5, 7, 3, " -0.500"},
      {-0.0004, 7, 3, "  0.000"},
      {-0.0, 7, 3, "  0.000"},
      {0.0005, 7, 3, "  0.001"},  // the double is 0.000500000000000000010...
      {12345.6, 7, 3, "*******"},
      {123.4567, 8, 3, " 123.457"},
      {0.3, 3, 1, "0.3"},
      {0.3, 2, 1, ".3"},
      {-0.3, 3, 1, "-.3"},
      {-0.3, 2, 1, "**"},
      {0.3, 3, 0, " 0."},
      {7.0, 2, 0, "7."},
      {1e22, 26, 2, "10000000000000000000000.00"},
      {1e300, 10, 2, "**********"},
      {0.35, 4, 1, " 0.3"},   // 0.34999999999999997780... is below the tie
      {0.45, 4, 1, " 0.5"},   // 0.45000000000000001110... is above it
      {1.0 / 3.0, 18, 15, " 0.333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_F(c.v, c.w, c.d), c.out) << c.v << " F" << c.w << "." << c.d;
}

TEST(FixedFieldWrite, RoundsExactTiesAwayFromZero) {
  // Exactly representable halfway values: away from zero, where round-to-even would differ.
  const FCase cases[] = {
      {0.125, 5, 2, " 0.13"}, {-0.125, 5, 2, "-0.13"}, {2.5, 3, 0, " 3."},   {-2.5, 3, 0, "-3."},
      {0.5, 2, 0, "1."},      {-0.5, 3, 0, "-1."},     {0.25, 4, 1, " 0.3"}, {0.625, 5, 2, " 0.63"},
      {1.5, 2, 0, "2."},      {0.375, 5, 2, " 0.38"},  {9.5, 3, 0, "10."},   {0.0625, 6, 3, " 0.063"},
      {4503599627370495.5, 17, 0, "4503599627370496."},  // 2^52 - 0.5: one ulp is the full half step
  };
  for (const auto& c : cases) EXPECT_EQ(format_F(c.v, c.w, c.d), c.out) << c.v << " F" << c.w << "." << c.d;
}

struct ECase {
  double v;
  int w, d;
  char letter;
  bool p1;
  const char* out;
};

TEST(ExponentFieldWrite, LaysOutFractionOrScaledFormWithTheExponent) {
  const ECase cases[] = {
      {123.456, 12, 3, 'D', false, "   0.123D+03"},
      {-0.00123456, 12, 3, 'D', false, "  -0.123D-02"},
      {1.0e-101, 12, 3, 'D', false, "   0.100-100"},
      {1.5, 15, 8, 'E', false, " 0.15000000E+01"},
      {-1.5, 15, 8, 'E', false, "-0.15000000E+01"},
      {1.5, 15, 8, 'D', true, " 1.50000000D+00"},
      {-2.5, 15, 6, 'E', true, "  -2.500000E+00"},
      {0.0, 15, 1, 'E', true, "        0.0E+00"},
      {-0.0, 12, 3, 'D', false, "   0.000D+00"},
      {0.0, 12, 3, 'D', false, "   0.000D+00"},
      {1e200, 12, 3, 'D', false, "   0.100+201"},
      {1e-200, 14, 6, 'E', true, "  1.000000-200"},
      {1e99, 10, 3, 'E', false, " 0.100+100"},
      {1e98, 10, 3, 'E', false, " 0.100E+99"},
      {std::numeric_limits<double>::max(), 12, 3, 'D', false, "   0.180+309"},
      {std::numeric_limits<double>::denorm_min(), 12, 3, 'D', false, "   0.494-323"},
      {123.456, 9, 3, 'D', false, "0.123D+03"},
      {123.456, 8, 3, 'D', false, ".123D+03"},
      {123.456, 7, 3, 'D', false, "*******"},
      {-123.456, 9, 3, 'D', false, "-.123D+03"},
      {0.9996, 10, 3, 'E', false, " 0.100E+01"},  // rounding carries into the exponent
      {9.9996, 10, 3, 'E', true, " 1.000E+01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_E(c.v, c.w, c.d, c.letter, c.p1), c.out)
        << c.v << (c.p1 ? " 1P," : " ") << c.letter << c.w << "." << c.d;
}

TEST(ExponentFieldWrite, RoundsTiesToEvenWithoutScaleFactorAndAwayUnder1P) {
  const ECase cases[] = {
      {0.125, 10, 2, 'E', false, "  0.12E+00"},  // 0.125 halfway between 0.12 and 0.13
      {0.375, 10, 2, 'E', false, "  0.38E+00"},
      {2.5, 8, 1, 'E', false, " 0.2E+01"},
      {3.5, 8, 1, 'D', false, " 0.4D+01"},
      {-2.5, 8, 1, 'E', false, "-0.2E+01"},
      {0.125, 10, 1, 'E', true, "   1.3E-01"},
      {-0.125, 10, 1, 'E', true, "  -1.3E-01"},
      {2.5, 8, 0, 'E', true, "  3.E+00"},
      {1.5, 8, 0, 'D', true, "  2.D+00"},
      {0.5, 8, 0, 'E', true, "  5.E-01"},  // exact, not a tie
      {9.5, 8, 0, 'E', true, "  1.E+01"},  // the tie carries into the next decade
      {1.25, 8, 1, 'E', true, " 1.3E+00"},
      {1.25, 8, 2, 'E', false, "0.12E+01"},
      {12.5, 8, 2, 'E', false, "0.12E+02"},
      {12.5, 8, 1, 'E', true, " 1.3E+01"},
      {25.0, 8, 0, 'E', true, "  3.E+01"},  // integer tie, q = 1: 25 = 2.5 x 10
      {35.0, 8, 1, 'E', false, " 0.4E+02"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_E(c.v, c.w, c.d, c.letter, c.p1), c.out)
        << c.v << (c.p1 ? " 1P," : " ") << c.letter << c.w << "." << c.d;
}

TEST(NonFiniteWrite, PutsTheWordAtTheRightEndOfTheField) {
  EXPECT_EQ(format_E(kInf, 12, 3, 'D', false), "   +Infinity");
  EXPECT_EQ(format_E(kNaN, 12, 3, 'D', false), "         NaN");
  EXPECT_EQ(format_E(-kInf, 12, 3, 'D', false), "   -Infinity");
  EXPECT_EQ(format_F(kInf, 9, 2), "+Infinity");
  EXPECT_EQ(format_F(-kInf, 8, 3), "    -Inf");
  EXPECT_EQ(format_F(kInf, 4, 1), "+Inf");
  EXPECT_EQ(format_F(kInf, 3, 1), "Inf");
  EXPECT_EQ(format_F(-kInf, 3, 1), "***");
  EXPECT_EQ(format_F(kNaN, 3, 1), "NaN");
  EXPECT_EQ(format_F(kNaN, 2, 1), "**");
  EXPECT_EQ(format_F(kInf, 2, 1), "**");
  EXPECT_EQ(format_E(-kNaN, 15, 8, 'E', true), "            NaN");
}

// ---- sweeps against glibc printf ----

// Exact decimal expansion of v with "decimals" digits after the point (exact when decimals is
// at least the number of binary fraction digits).
std::string printf_fixed(double v, int decimals) {
  std::string s(1200, '\0');
  const int n = std::snprintf(s.data(), s.size(), "%.*f", decimals, v);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// True when the exact expansion of |v| beyond d decimals is exactly 5 followed by zeros.
bool is_tie_by_expansion(double v, int d) {
  const std::string s = printf_fixed(std::fabs(v), 1100);
  const std::size_t dot = s.find('.');
  const std::string rest = s.substr(dot + 1 + static_cast<std::size_t>(d));
  return rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos;
}

TEST(FixedFieldWrite, MatchesTheExactDigitsOfPrintfOverManyValues) {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> ex(-40, 60), dd(0, 17);
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const double v = (i % 2 ? -1 : 1) * std::ldexp(mant(rng), ex(rng));
    const int d = dd(rng);
    if (is_tie_by_expansion(v, d)) continue;
    std::string ref = printf_fixed(v, d);
    if (d == 0) ref += '.';
    if (ref.rfind("-0.", 0) == 0 && ref.find_first_of("123456789") == std::string::npos) ref.erase(0, 1);
    if (ref.size() < 40) ref.insert(0, 40 - ref.size(), ' ');
    else ref.assign(40, '*');
    ASSERT_EQ(format_F(v, 40, d), ref) << "v=" << printf_fixed(v, 30) << " d=" << d;
    ++compared;
  }
  EXPECT_GT(compared, 19000);
}

// Rounds an exact expansion with d+1 decimals ending in 5 away from zero to d decimals.
std::string round_tie_away(std::string s) {
  s.pop_back();  // the 5
  if (s.back() == '.') s.pop_back();
  int i = static_cast<int>(s.size()) - 1;
  while (i >= 0) {
    if (s[static_cast<std::size_t>(i)] == '.' || s[static_cast<std::size_t>(i)] == '-') { --i; continue; }
    if (s[static_cast<std::size_t>(i)] == '9') { s[static_cast<std::size_t>(i--)] = '0'; continue; }
    ++s[static_cast<std::size_t>(i)];
    break;
  }
  if (i < 0 || s[static_cast<std::size_t>(i)] == '-') s.insert(static_cast<std::size_t>(i + 1), "1");
  return s;
}

TEST(FixedFieldWrite, RoundsEveryConstructedTieAwayFromZero) {
  // v = (2k + 1) 2^-(d+1) is exactly halfway between two multiples of 10^-d.
  std::mt19937_64 rng(77);
  for (int i = 0; i < 5000; ++i) {
    const int d = static_cast<int>(rng() % 12);
    const std::uint64_t k = rng() % (std::uint64_t{1} << 40);
    const double v = (i % 2 ? -1.0 : 1.0) * std::ldexp(static_cast<double>(2 * k + 1), -(d + 1));
    const std::string exact = printf_fixed(v, d + 1);
    ASSERT_EQ(exact.back(), '5');
    std::string ref = round_tie_away(exact);
    if (d == 0) ref += '.';
    ref.insert(0, 40 - ref.size(), ' ');
    ASSERT_EQ(format_F(v, 40, d), ref) << exact << " d=" << d;
  }
}

// printf "%.*e" (d.ddd e+XX) rebuilt as the E layout without scale factor (0.dddd E+XX+1).
std::string printf_exp_layout(double v, int nsig, bool p1) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*e", nsig - 1, std::fabs(v));
  std::string s(buf);
  const std::size_t e = s.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  int x = std::stoi(s.substr(e + 1));
  std::string body = (v < 0 ? "-" : "");
  if (p1) body += digits.substr(0, 1) + "." + digits.substr(1);
  else {
    body += "0." + digits;
    x += 1;
  }
  char eb[16];
  if (std::abs(x) <= 99) std::snprintf(eb, sizeof eb, "E%c%02d", x < 0 ? '-' : '+', std::abs(x));
  else std::snprintf(eb, sizeof eb, "%c%03d", x < 0 ? '-' : '+', std::abs(x));
  body += eb;
  return std::string(30 - body.size(), ' ') + body;
}

TEST(ExponentFieldWrite, MatchesTheExactDigitsOfPrintfOverManyValues) {
  std::mt19937_64 rng(31337);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> ex(-1070, 1020), dd(1, 17);
  for (int i = 0; i < 20000; ++i) {
    const double v = (i % 2 ? -1 : 1) * std::ldexp(mant(rng), ex(rng));
    const int d = dd(rng);
    const bool p1 = (i % 3 == 0);
    // Non-tie values (random 53-bit mantissas are never halfway at these digit counts unless the
    // exact expansion says so; ties to even agree with printf in any case).
    const std::string got = format_E(v, 30, d, 'E', p1);
    const std::string ref = printf_exp_layout(v, p1 ? d + 1 : d, p1);
    if (p1 && got != ref) {
      // Only an exact tie may differ: then our digits must be printf's rounded the other way.
      char buf[1300];
      std::snprintf(buf, sizeof buf, "%.1100e", std::fabs(v));
      const std::string s(buf);
      const std::string tail = s.substr(2 + static_cast<std::size_t>(d), s.find('e') - 2 - static_cast<std::size_t>(d));
      ASSERT_TRUE(tail[0] == '5' && tail.find_first_not_of('0', 1) == std::string::npos) << v << " d=" << d;
      continue;
    }
    ASSERT_EQ(got, ref) << "v=" << v << " d=" << d << " 1P=" << p1;
  }
}

// ---- edit lists ----

TEST(FormattedWrite, WritesTextsValuesAndBlanksInListOrder) {
  struct Case {
    const char* list;
    std::initializer_list<records::OutItem> items;
    const char* out;
  };
  const Case cases[] = {
      {"('ARGUMENT P =',1P,D15.8,' NOT IN RANGE')", {1.5}, "ARGUMENT P = 1.50000000D+00 NOT IN RANGE"},
      {"(1X,'***** Modified RZERO ... F(A) AND F(B)',                         ' HAVE THE SAME SIGN')",
       {},
       " ***** Modified RZERO ... F(A) AND F(B) HAVE THE SAME SIGN"},
      {"(1X,'***** Modified RZERO ... TOO MANY FUNCTION CALLS')", {}, " ***** Modified RZERO ... TOO MANY FUNCTION CALLS"},
      {"(I9,' is outside the allowed range of Ifmin values')", {8}, "        8 is outside the allowed range of Ifmin values"},
      {"(F9.4,' is outside the allowed range of CL values')", {0.75}, "   0.7500 is outside the allowed range of CL values"},
      {"('ILLEGAL ARGUMENT(S) X = ',E15.8,'  A = ',E15.8)",
       {-1.0, 2.0},
       "ILLEGAL ARGUMENT(S) X = -0.10000000E+01  A =  0.20000000E+01"},
      {"('NON-POSITIVE ARGUMENT  X = ',1P,E15.6)", {-3.0}, "NON-POSITIVE ARGUMENT  X =   -3.000000E+00"},
      {"('ARGUMENT IS NEGATIVE = ',1P,E15.1)", {-3.0}, "ARGUMENT IS NEGATIVE =        -3.0E+00"},
      {"(D12.3,F7.3,2I4,F8.3)", {1.8e-43, 10.0, 65, 3, 4.5}, "   0.180D-42 10.000  65   3   4.500"},
      {"('it''s',I3)", {5}, "it's  5"},
      {"(i3, 2x, f5.2 ,1x,'end')", {5, 1.25}, "  5   1.25 end"},  // lower case and blanks
      {"(I3,2X)", {5}, "  5"},                                 // blanks not followed by anything
      {"(1PE10.2)", {12.5}, "  1.25E+01"},
  };
  for (const auto& c : cases) {
    const auto recs = format_records(Format(c.list), c.items);
    ASSERT_EQ(recs.size(), 1u) << c.list;
    EXPECT_EQ(recs[0], c.out) << c.list;
  }
}

TEST(FormattedWrite, RevertsToTheStartOfTheListForRemainingItems) {
  double v[25];
  for (int i = 0; i < 25; ++i) v[i] = i + 0.5;
  const auto recs = format_records(Format("(10F9.5)"), {v});
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].size(), 90u);
  EXPECT_EQ(recs[1].size(), 90u);
  EXPECT_EQ(recs[2].size(), 45u);
  EXPECT_EQ(recs[0].substr(0, 18), "  0.50000  1.50000");
  EXPECT_EQ(recs[2].substr(36, 9), " 24.50000");
  // The scale factor stays in force after reversion.
  const auto r2 = format_records(Format("(E12.3,1P)"), {1.5, 1.5});
  ASSERT_EQ(r2.size(), 2u);
  EXPECT_EQ(r2[0], "   0.150E+01");
  EXPECT_EQ(r2[1], "   1.500E+00");
  // Texts after the last item are written; processing stops at the next data descriptor.
  const auto r3 = format_records(Format("(I2,' a',I2,' b')"), {1, 2, 3});
  ASSERT_EQ(r3.size(), 2u);
  EXPECT_EQ(r3[0], " 1 a 2 b");
  EXPECT_EQ(r3[1], " 3 a");
}

TEST(FormattedWrite, AnItemOfTheWrongKindIsAFatalStop) {
  EXPECT_EXIT(format_records(Format("(I4)"), {1.5}), testing::ExitedWithCode(2), "not an integer");
  EXPECT_EXIT(format_records(Format("(F4.1)"), {3}), testing::ExitedWithCode(2), "not a real");
  EXPECT_EXIT(format_records(Format("('x')"), {3}), testing::ExitedWithCode(2), "no data descriptor");
}

TEST(EditList, AMalformedListIsAFatalStopNamingIt) {
  for (const char* bad : {"I4", "(I4", "(Q4)", "(I4,,I5)", "(F9)", "(F9.)", "(F9.5.2)", "('abc)", "(2P,E9.2)", "(I4 I5)", "(0I4)"}) {
    EXPECT_EXIT(Format f(bad), testing::ExitedWithCode(2), "edit list") << bad;
  }
}

// ---- list-directed write ----

TEST(ListDirectedWrite, LaysOutDoublesInTwentyThreeColumns) {
  struct Case {
    double v;
    const char* out;
  };
  // F18.k with k = 15 below 1 and one less per integer digit, then 5 blanks; zero as F18.14;
  // otherwise d.ddddddddddddddd E sign and three digits.
  const Case cases[] = {
      {0.5, " 0.500000000000000     "},
      {-0.5, "-0.500000000000000     "},
      {123.25, "  123.250000000000     "},
      {0.0, "  0.00000000000000     "},
      {-0.0, "  0.00000000000000     "},
      {0.1, " 0.100000000000000     "},
      {0.09999999999999996, " 0.100000000000000     "},  // rounds to 0.100000000000000
      {0.09, " 9.000000000000000E-002"},  // the double is 0.08999999999999999667
      {0.0625, " 6.250000000000000E-002"},
      {999999999999999.4, "  999999999999999.     "},
      {999999999999999.5, " 9.999999999999995E+014"},
      {1e15, " 1.000000000000000E+015"},
      {1e20, " 1.000000000000000E+020"},
      {-1e-5, "-1.000000000000000E-005"},
      {1e-300, " 1.000000000000000E-300"},
      {2.0 / 3.0, " 0.666666666666667     "},
      {kNaN, "                    NaN"},
      {-kInf, "              -Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(records::list_directed_double(c.v), c.out) << c.v;
}

TEST(ListDirectedWrite, SeparatesItemsByOneBlankExceptBetweenTexts) {
  EXPECT_EQ(records::list_directed_int(42), std::string(18, ' ') + "42");
  EXPECT_EQ(records::list_directed_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  testing::internal::CaptureStdout();
  records::standard_output().write_list({"Limit", 42, 0.5, "a ", "b"});
  records::standard_output().write_list({});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " Limit " + std::string(18, ' ') + "42" + "  0.500000000000000     " + " a b\n \n");
}

}  // namespace
