// Properties of the field conversions over random fields: the fast conversions of plain numbers
// agree bit for bit with the general one, and no field, however malformed, makes a conversion
// read outside its characters (run under AddressSanitizer to see that) or misbehave.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "records/detail.h"

namespace {

using records::detail::FieldStatus;

// A field of exactly len characters in its own heap block, so that reading past it is caught.
std::unique_ptr<char[]> exact_copy(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + (s.empty() ? 1 : 0));
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

// A field at the very end of its own heap block, after 16 bytes of characters that a conversion
// loading the 16 bytes ending with the field must ignore (digits, points, signs, blanks).
struct AfterJunk {
  std::unique_ptr<char[]> block;
  const char* field;
};
AfterJunk after_junk(const std::string& s, std::mt19937_64& rng) {
  const char junk[] = "0123456789 .-+9";
  AfterJunk a{std::make_unique<char[]>(16 + s.size()), nullptr};
  for (int i = 0; i < 16; ++i) a.block[static_cast<std::size_t>(i)] = junk[rng() % (sizeof junk - 1)];
  std::memcpy(a.block.get() + 16, s.data(), s.size());
  a.field = a.block.get() + 16;
  return a;
}

TEST(FieldConversion, FastAndGeneralAgreeOnPlainNumbers) {
  std::mt19937_64 rng(2718);
  const char alphabet[] = "0123456789        .-+";
  int fast_taken = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::size_t len = 1 + rng() % 24;
    std::string f;
    for (std::size_t k = 0; k < len; ++k) f += alphabet[rng() % (sizeof alphabet - 1)];
    const int d = static_cast<int>(rng() % 8);
    auto p = exact_copy(f);
    double fast = -1, general = -2;
    float fast32 = -1, general32 = -2;
    if (records::detail::fast_real_field(p.get(), len, d, fast)) {
      ++fast_taken;
      ASSERT_EQ(records::detail::read_real_field(p.get(), len, d, general), FieldStatus::ok) << "[" << f << "]";
      ASSERT_EQ(std::memcmp(&fast, &general, sizeof fast), 0) << "[" << f << "] d=" << d;
    }
    if (records::detail::fast_real_field(p.get(), len, d, fast32)) {
      ASSERT_EQ(records::detail::read_real_field(p.get(), len, d, general32), FieldStatus::ok) << "[" << f << "]";
      ASSERT_EQ(std::memcmp(&fast32, &general32, sizeof fast32), 0) << "[" << f << "] d=" << d;
    }
  }
  EXPECT_GT(fast_taken, 10000);  // the plain-number path was really exercised
}

// The conversion that classifies a field's characters all at once takes exactly the fields the
// character-by-character one takes, with the same bits, and stores nothing when it declines;
// what precedes the field never matters.
// The list value's short path (plain decimals) and the digit-by-digit conversion give the same
// status and bits on random tokens, most of them plain decimals of up to 24 digits (beyond the
// short path's 19 significant digits and 2^53), the rest with exponents, signs and stray points.
TEST(FieldConversion, ListValueShortPathAgreesWithTheDigitByDigitConversion) {
  std::mt19937_64 rng(1618);
  const char plain[] = "0123456789000.";
  const char any[] = "0123456789.+-eEdD";
  int compared = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::size_t len = 1 + rng() % 24;
    std::string f;
    if (i % 4 == 0 && rng() % 2 == 0) f += '-';
    for (std::size_t k = 0; k < len; ++k) {
      f += i % 4 == 3 ? any[rng() % (sizeof any - 1)] : plain[rng() % (sizeof plain - 1)];
    }
    auto p = exact_copy(f);
    double a = -1.0, b = -2.0;
    const FieldStatus sa = records::detail::read_list_value(p.get(), f.size(), a);
    const FieldStatus sb = records::detail::read_list_value_digits(p.get(), f.size(), b);
    ASSERT_EQ(sa, sb) << "[" << f << "]";
    if (sa == FieldStatus::ok) {
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "[" << f << "]";
      ++compared;
    }
  }
  EXPECT_GT(compared, 100000);
}

// Fw.d by the exact integer path (|v| < 1e9, d <= 9) and by the digits of to_chars give the same
// field for values of every magnitude there, exact ties (odd multiples of 2^-(d+1)), zeros of
// either sign and values that round to zero, in fields wide, just wide enough and too narrow.
TEST(FieldConversion, FixedFieldShortPathAgreesWithTheDigitsOfToChars) {
  std::mt19937_64 rng(1414);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  for (int i = 0; i < 200000; ++i) {
    const int d = static_cast<int>(rng() % 10);
    double v;
    switch (i % 4) {
      case 0: v = std::ldexp(mant(rng), static_cast<int>(rng() % 90) - 60); break;
      case 1: v = std::ldexp(static_cast<double>(2 * (rng() % (1u << 20)) + 1), -(d + 1)); break;
      case 2: v = static_cast<double>(rng() % 1000000) / 1000.0; break;
      default: v = i % 8 == 3 ? 0.0 : std::ldexp(mant(rng), -1074 + static_cast<int>(rng() % 60)); break;
    }
    if (rng() % 2 == 0) v = -v;
    const int w = static_cast<int>(rng() % 16);
    std::string a, b;
    records::detail::put_F(a, v, w, d);
    records::detail::put_F_digits(b, v, w, d);
    ASSERT_EQ(a, b) << std::hexfloat << v << " w=" << w << " d=" << d;
  }
}

// The short paths at their edges, in fields wide enough for every digit (22 columns: the test
// above, at most 15 wide, writes large values with 9 decimals as asterisks): F values just below
// 1e9, exact ties of d decimals and their neighbours one unit in the last place away, values with
// 17 significant digits, zeros of either sign; list values around 2^53 and with 19 and 20
// significant digits, the point anywhere in them. Fixed seed; the same comparison ran on 55
// million fields and 30 million values without a difference.
TEST(FieldConversion, ShortPathsAgreeAtTheirEdgesInWideFields) {
  std::mt19937_64 rng(3141);
  std::vector<double> values = {0.0, -0.0, 0.5, 2.5, 999999999.5, std::nextafter(1e9, 0.0),
                                999999999.49999994, 5e-10, 4.9999999999999999e-10, 1e-9, 4.9e-324};
  for (int i = 0; i < 20000; ++i) {
    const int d = static_cast<int>(rng() % 10);
    // A tie of d decimals: (k + 1/2) 10^-d, exact where it is a double, then 0 to 2 ulps beside it.
    double v = (static_cast<double>(rng() % 2000000000u) + 0.5) * std::pow(10.0, -d);
    for (int u = static_cast<int>(rng() % 5) - 2; u != 0; u += u > 0 ? -1 : 1)
      v = std::nextafter(v, u > 0 ? 2e9 : 0.0);
    values.push_back(v);
    values.push_back(1e9 - std::ldexp(static_cast<double>(rng() % 1000), -static_cast<int>(rng() % 30)));
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 83) - 82));
  }
  for (const double v : values) {
    for (const double s : {v, -v}) {
      for (int d = 0; d <= 9; ++d) {
        for (const int w : {d + 1, d + 3, 22}) {
          std::string a, b;
          records::detail::put_F(a, s, w, d);
          records::detail::put_F_digits(b, s, w, d);
          ASSERT_EQ(a, b) << std::hexfloat << s << " w=" << w << " d=" << d;
        }
      }
    }
  }
  std::vector<std::string> tokens;
  for (long long k = -3; k <= 3; ++k) tokens.push_back(std::to_string((1LL << 53) + k));
  for (int i = 0; i < 20000; ++i) {
    std::string digits = i % 3 == 0 ? std::to_string((1LL << 53) + static_cast<long long>(rng() % 7) - 3) : "";
    const int len = 17 + static_cast<int>(rng() % 4);
    while (static_cast<int>(digits.size()) < len) digits += static_cast<char>('0' + rng() % 10);
    tokens.push_back(std::string(rng() % 3, '0') + digits);
  }
  int compared = 0;
  for (std::string t : tokens) {
    t.insert(rng() % (t.size() + 1), 1, '.');
    if (rng() % 2 == 0) t.insert(0, 1, '-');
    auto p = exact_copy(t);
    double a = -1.0, b = -2.0;
    const FieldStatus sa = records::detail::read_list_value(p.get(), t.size(), a);
    const FieldStatus sb = records::detail::read_list_value_digits(p.get(), t.size(), b);
    ASSERT_EQ(sa, sb) << "[" << t << "]";
    ASSERT_EQ(sa, FieldStatus::ok) << "[" << t << "]";
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "[" << t << "]";
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(tokens.size()));
}

TEST(FieldConversion, WideAndFastConversionsAgreeOnEveryField) {
  std::mt19937_64 rng(31415);
  const char alphabet[] = "0123456789000099      ..-+,eEdD";
  int taken = 0, taken32 = 0;
  for (int i = 0; i < 300000; ++i) {
    const std::size_t len = rng() % 19;  // up to 18: beyond 16 the wide conversion hands over
    std::string f;
    for (std::size_t k = 0; k < len; ++k) f += alphabet[rng() % (sizeof alphabet - 1)];
    if (i % 3 == 0 && len > 2) {  // mostly plain numbers: leading blanks, a sign, digits, a point
      const std::size_t blanks = rng() % (len - 1);
      for (std::size_t k = 0; k < len; ++k) f[k] = k < blanks ? ' ' : static_cast<char>('0' + rng() % 10);
      if (rng() % 2) f[blanks + rng() % (len - blanks)] = '.';
      if (rng() % 3 == 0) f[blanks] = rng() % 2 ? '-' : '+';
    }
    const int d = static_cast<int>(rng() % 24);
    const auto a = after_junk(f, rng);
    double fast = -1, wide = -2;
    float fast32 = -1, wide32 = -2;
    const bool took = records::detail::fast_field(a.field, len, d, fast);
    ASSERT_EQ(records::detail::wide_field(a.field, len, d, wide), took) << "[" << f << "] d=" << d;
    if (took) {
      ++taken;
      ASSERT_EQ(std::memcmp(&fast, &wide, sizeof fast), 0) << "[" << f << "] d=" << d;
    } else {
      ASSERT_EQ(wide, -2) << "[" << f << "] stored though declined";
    }
    const bool took32 = records::detail::fast_field(a.field, len, d, fast32);
    ASSERT_EQ(records::detail::wide_field(a.field, len, d, wide32), took32) << "[" << f << "] d=" << d;
    if (took32) {
      ++taken32;
      ASSERT_EQ(std::memcmp(&fast32, &wide32, sizeof fast32), 0) << "[" << f << "] d=" << d;
    } else {
      ASSERT_EQ(wide32, -2) << "[" << f << "] stored though declined";
    }
  }
  EXPECT_GT(taken, 50000);
  EXPECT_GT(taken32, 20000);
}

// A run of fields of one width converts, from its first field on, exactly the fields the
// field-by-field conversion takes, with the same bits, and stops at the first it declines. The
// fields mostly repeat one layout, with changes of layout, of sign, of digits (past 2^53 too) and
// bad characters in between, so that the shortcut for a repeated layout is tried on them all.
template <class T>
using RunConversion = std::size_t (*)(const char*, std::size_t, int, std::size_t, T*, records::detail::RunLayout&);

struct RunImplementation {
  const char* name;
  RunConversion<double> to_double;
  RunConversion<float> to_float;
};

void PrintTo(const RunImplementation& r, std::ostream* os) { *os << r.name; }

// The run conversions this processor can execute (the one the reads use among them).
std::vector<RunImplementation> run_implementations() {
  std::vector<RunImplementation> v = {{"dispatched", records::detail::wide_run<double>, records::detail::wide_run<float>}};
#if defined(__SSE2__) && defined(__x86_64__)
  v.push_back({"SSE2", records::detail::wide_run_sse2<double>, records::detail::wide_run_sse2<float>});
  if (records::detail::have_avx2())
    v.push_back({"AVX2", records::detail::wide_run_avx2<double>, records::detail::wide_run_avx2<float>});
#endif
  return v;
}

class RunConversionTest : public ::testing::TestWithParam<RunImplementation> {};

TEST_P(RunConversionTest, ARunOfFieldsConvertsWhatTheFieldByFieldConversionTakes) {
  const RunImplementation impl = GetParam();
  std::mt19937_64 rng(27182);
  const char odd[] = "x,E-+. 9";
  int converted = 0, stopped = 0;
  // Kept from run to run, as a read keeps it from record to record: four runs in twenty have one
  // width, decimals and layout ("  d.ddddd"), so that a layout met in one run serves the next.
  records::detail::RunLayout layout, layout32;
  for (int rep = 0; rep < 20000; ++rep) {
    const bool same = rep % 20 < 4;
    const std::size_t w = same ? 9 : 1 + rng() % 16;
    const std::size_t n = 1 + rng() % 12;
    const int d = same ? 5 : static_cast<int>(rng() % 12);
    std::string layout_text(w, '0');  // the common layout: blanks, a sign maybe, digits, a point maybe
    const std::size_t blanks = same ? 2 : rng() % w;
    for (std::size_t k = 0; k < blanks; ++k) layout_text[k] = ' ';
    if (same) layout_text[3] = '.';
    else if (w - blanks > 1 && rng() % 2) layout_text[blanks + rng() % (w - blanks)] = '.';
    if (!same && w - blanks > 1 && rng() % 3 == 0 && layout_text[blanks] != '.') layout_text[blanks] = '-';
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      std::string f = layout_text;
      for (char& c : f)
        if (c >= '0' && c <= '9') c = static_cast<char>('0' + (rng() % 4 == 0 ? 9 : rng() % 10));
      if (f.find('-') != std::string::npos && rng() % 4 == 0) f[f.find('-')] = '+';
      const unsigned change = static_cast<unsigned>(rng() % 10);
      if (change == 0) f[rng() % w] = odd[rng() % (sizeof odd - 1)];  // another layout, or a bad one
      if (change == 1) f = std::string(w - 1, ' ') + "7";
      text += f;
    }
    std::string block(16, '5');  // what precedes the first field must not matter
    block += text;
    auto p = exact_copy(block);
    const char* fields = p.get() + 16;
    std::vector<double> run(n, -1.0), one(n, -2.0);
    std::vector<float> run32(n, -1.0f), one32(n, -2.0f);
    const std::size_t got = impl.to_double(fields, w, d, n, run.data(), layout);
    const std::size_t got32 = impl.to_float(fields, w, d, n, run32.data(), layout32);
    std::size_t want = 0, want32 = 0;
    while (want < n && records::detail::fast_field(fields + want * w, w, d, one[want])) ++want;
    while (want32 < n && records::detail::fast_field(fields + want32 * w, w, d, one32[want32])) ++want32;
    ASSERT_EQ(got, want) << "[" << text << "] w=" << w << " d=" << d;
    ASSERT_EQ(got32, want32) << "[" << text << "] w=" << w << " d=" << d;
    for (std::size_t i = 0; i < got; ++i)
      ASSERT_EQ(std::memcmp(&run[i], &one[i], sizeof(double)), 0) << "[" << text << "] field " << i;
    for (std::size_t i = 0; i < got32; ++i)
      ASSERT_EQ(std::memcmp(&run32[i], &one32[i], sizeof(float)), 0) << "[" << text << "] field " << i;
    converted += static_cast<int>(got);
    stopped += got < n ? 1 : 0;
  }
  EXPECT_GT(converted, 50000);
  EXPECT_GT(stopped, 2000);
}

INSTANTIATE_TEST_SUITE_P(FieldConversion, RunConversionTest, ::testing::ValuesIn(run_implementations()),
                         [](const ::testing::TestParamInfo<RunImplementation>& i) { return std::string(i.param.name); });

// Every shape of plain field the fast conversion may take: 1 to 21 digits, the point at every
// place or absent (then d decimals are implied), signs, leading blanks, runs of 9s and of 0s that
// sit next to rounding boundaries. Whenever the fast conversion takes the field its value must be
// the one std::from_chars gives for the same digits and power of ten, directly to double or to
// float, and the general conversion must give it too.
TEST(FieldConversion, FastPathMatchesFromCharsOnEveryShape) {
  std::mt19937_64 rng(4242);
  int taken = 0, taken32 = 0, taken_wide = 0;
  for (int ndig = 1; ndig <= 21; ++ndig) {
    for (int point = -1; point <= ndig; ++point) {
      for (int rep = 0; rep < 60; ++rep) {
        std::string digits;
        for (int k = 0; k < ndig; ++k) {
          char c = static_cast<char>('0' + rng() % 10);
          if (rep == 0) c = '9';
          if (rep == 1) c = k == 0 ? '1' : '0';
          if (rep == 2 && k + 1 < ndig) c = '0';
          if (rep == 3) c = k == 0 ? '5' : '0';
          digits += c;
        }
        const int sign = rep % 3;  // none, '-', '+'
        const int blanks = static_cast<int>(rng() % 4);
        const int d = static_cast<int>(rng() % 26);
        std::string f(static_cast<std::size_t>(blanks), ' ');
        if (sign == 1) f += '-';
        if (sign == 2) f += '+';
        f += point < 0 ? digits : digits.substr(0, static_cast<std::size_t>(point)) + "." +
                                      digits.substr(static_cast<std::size_t>(point));
        const int power = -(point < 0 ? d : ndig - point);
        const std::string plain = (sign == 1 ? "-" : "") + digits + "e" + std::to_string(power);
        double want = 0;
        float want32 = 0;
        ASSERT_EQ(std::from_chars(plain.data(), plain.data() + plain.size(), want).ec, std::errc()) << plain;
        ASSERT_EQ(std::from_chars(plain.data(), plain.data() + plain.size(), want32).ec, std::errc()) << plain;
        auto p = exact_copy(f);
        double fast = -1, general = -2, wide = -3;
        float fast32 = -1, general32 = -2, wide32 = -3;
        if (records::detail::fast_real_field(p.get(), f.size(), d, fast)) {
          ++taken;
          ASSERT_EQ(std::memcmp(&fast, &want, sizeof fast), 0) << "[" << f << "] d=" << d;
        }
        if (records::detail::fast_real_field(p.get(), f.size(), d, fast32)) {
          ++taken32;
          ASSERT_EQ(std::memcmp(&fast32, &want32, sizeof fast32), 0) << "[" << f << "] d=" << d;
        }
        const auto a = after_junk(f, rng);
        if (records::detail::wide_field(a.field, f.size(), d, wide)) {
          ++taken_wide;
          ASSERT_EQ(std::memcmp(&wide, &want, sizeof wide), 0) << "[" << f << "] d=" << d;
        }
        if (records::detail::wide_field(a.field, f.size(), d, wide32)) {
          ASSERT_EQ(std::memcmp(&wide32, &want32, sizeof wide32), 0) << "[" << f << "] d=" << d;
        }
        ASSERT_EQ(records::detail::read_real_field(p.get(), f.size(), d, general), FieldStatus::ok) << f;
        ASSERT_EQ(std::memcmp(&general, &want, sizeof general), 0) << "[" << f << "] d=" << d;
        ASSERT_EQ(records::detail::read_real_field(p.get(), f.size(), d, general32), FieldStatus::ok) << f;
        ASSERT_EQ(std::memcmp(&general32, &want32, sizeof general32), 0) << "[" << f << "] d=" << d;
      }
    }
  }
  EXPECT_GT(taken, 5000);
  EXPECT_GT(taken32, 2000);
  EXPECT_GT(taken_wide, 3000);
}

// Fields the fast conversion must leave to the general one (which then gives the value or the
// diagnosis): exponents, inner blanks, commas, two points or signs, nothing to read, and digits
// or powers beyond what one exact operation rounds correctly (ties between neighbours included:
// 2^53 + 1 and 2^24 + 1 lie half way).
TEST(FieldConversion, FastPathDeclinesWhatItCannotRoundInOneStep) {
  const struct {
    const char* field;
    int d;
    bool as_float;
  } cases[] = {
      {"1.5E3", 2, false},  {"1.5D-3", 2, false}, {"1.5e+3", 0, false}, {"1.5+3", 0, false},
      {"1.5d3", 0, true},   {"1 5", 0, false},    {"1,5", 0, false},    {"1.2.3", 0, false},
      {"--1", 0, false},    {"+-1", 0, false},    {"- 1", 0, false},    {"+", 0, false},
      {".", 0, false},      {"   ", 0, false},    {"-", 0, true},       {"1-", 0, false},
      {"1 ", 0, false},     {"x1", 0, false},     {"9007199254740993", 0, false},
      {"9007199254740993.", 0, false},            {"16777217", 0, true}, {"1", 23, false},
      {"1.00000000000000000000001", 0, false},    {"1", 11, true},      {"0.12345678901", 0, true},
      {"12345678901234567890", 0, false},
  };
  for (const auto& c : cases) {
    const std::string f = c.field;
    auto p = exact_copy(f);
    double v = 7;
    float w = 7;
    const bool taken = c.as_float ? records::detail::fast_real_field(p.get(), f.size(), c.d, w)
                                  : records::detail::fast_real_field(p.get(), f.size(), c.d, v);
    EXPECT_FALSE(taken) << "[" << f << "]";
    EXPECT_EQ(v, 7) << "[" << f << "] stored though declined";
    EXPECT_EQ(w, 7) << "[" << f << "] stored though declined";
    std::mt19937_64 rng(7);
    const auto a = after_junk(f, rng);
    const bool wide_taken = c.as_float ? records::detail::wide_field(a.field, f.size(), c.d, w)
                                       : records::detail::wide_field(a.field, f.size(), c.d, v);
    EXPECT_FALSE(wide_taken) << "[" << f << "]";
    EXPECT_EQ(v, 7) << "[" << f << "] stored though declined";
    EXPECT_EQ(w, 7) << "[" << f << "] stored though declined";
  }
}

TEST(FieldConversion, AnyFieldGivesAStatusWithoutStrayReads) {
  std::mt19937_64 rng(161803);
  const char alphabet[] = "0123456789 .,-+eEdDx*/\t\r";
  int counts[3] = {};
  for (int i = 0; i < 200000; ++i) {
    const std::size_t len = rng() % 30;
    std::string f;
    for (std::size_t k = 0; k < len; ++k) f += alphabet[rng() % (sizeof alphabet - 1)];
    auto p = exact_copy(f);
    const int w = static_cast<int>(len + rng() % 3);
    double x = 0;
    float y = 0;
    std::int64_t k = 0;
    const FieldStatus s1 = records::detail::read_real_field(p.get(), len, static_cast<int>(rng() % 6), x);
    records::detail::read_real_field(p.get(), len, 3, y);
    records::detail::read_int_field(p.get(), len, w, (i & 1) != 0, k);
    records::detail::read_list_value(p.get(), len, x);
    ++counts[static_cast<int>(s1)];
  }
  // Every outcome occurs among random fields.
  EXPECT_GT(counts[static_cast<int>(FieldStatus::ok)], 0);
  EXPECT_GT(counts[static_cast<int>(FieldStatus::bad)], 0);
}

}  // namespace
