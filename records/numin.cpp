// Input conversions of the record layer: I and F fields of fixed-column records, and the values
// of list-directed records.
//
// A decimal number is first reduced to its significant digits D (leading zeros dropped) and a
// power of ten e, value = D x 10^e. Short numbers take the exact fast path: when D and 10^|e| are
// both exactly representable in the target type, one IEEE multiplication or division gives the
// correctly rounded result. Every other number goes to std::from_chars, which rounds correctly
// to the target type (directly to float for float targets).
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "records/detail.h"

namespace records::detail {
namespace {

constexpr double kPow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// Significant digits kept of a decimal number. A correctly rounded double (or float) never needs
// more than 768 of them: any further digits only tell whether the number lies above the kept
// ones, so they are folded into one sticky digit. This bounds the conversion's work, not the
// number of digits a value may have.
constexpr int kMaxDigits = 1100;
constexpr std::int64_t kExpClamp = 1'000'000;  // far beyond any representable power of ten

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_exp_letter(char c) { return c == 'E' || c == 'D' || c == 'e' || c == 'd'; }

// Collected decimal number: significant digits and power of ten.
struct Decimal {
  char dig[kMaxDigits + 32];
  int n = 0;                 // significant digits stored (leading zeros dropped)
  std::int64_t dropped = 0;  // significant digits beyond kMaxDigits, not stored
  bool sticky = false;       // one of the dropped digits is not 0
  std::uint64_t mant = 0;    // value of the first min(n, 19) digits
  bool neg = false;
  int frac_digits = 0;       // digits after the point, significant or not
  bool point = false;
  int total_digits = 0;      // all mantissa digits, including leading zeros

  bool add_digit(char c) {
    ++total_digits;
    if (point) ++frac_digits;
    if (n == 0 && c == '0') return true;
    if (n >= kMaxDigits) {
      ++dropped;
      sticky = sticky || c != '0';
      return true;
    }
    if (n < 19) mant = mant * 10 + static_cast<unsigned>(c - '0');
    dig[n++] = c;
    return true;
  }
};

// convert: out = the target-type value nearest D x 10^e10 (D the significant digits of x, sign
// applied after rounding, so -0 stays -0).
// Domain: any digits and power; e10 is clamped to +-1e6, far outside every representable range.
// Digits dropped beyond kMaxDigits scale the kept ones by 10^dropped; when one of them is not 0 a
// final digit 1 stands for them, which keeps the number strictly between the same two neighbours
// of the kept digits as the full number, and so on the same side of every rounding boundary.
// Method: one exact IEEE operation when D and 10^|e10| are exact in T (Clinger's fast path);
// otherwise std::from_chars on "D e e10", which rounds correctly for double and for float.
// Errors: range when a nonzero D gives 0 or infinity in T (subnormal results are accepted).
template <class T>
FieldStatus convert(Decimal& x, std::int64_t e10, T& out) {
  if (x.n == 0) {
    out = x.neg ? -T(0) : T(0);
    return FieldStatus::ok;
  }
  e10 += x.dropped;
  if (x.sticky) {
    x.dig[x.n++] = '1';
    --e10;
  }
  if (e10 > kExpClamp) e10 = kExpClamp;
  if (e10 < -kExpClamp) e10 = -kExpClamp;
  if constexpr (std::is_same_v<T, double>) {
    if (x.n <= 19 && x.mant <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      const double m = static_cast<double>(x.mant);
      const double v = e10 >= 0 ? m * kPow10d[e10] : m / kPow10d[-e10];
      out = x.neg ? -v : v;
      return FieldStatus::ok;
    }
  } else {
    if (x.n <= 19 && x.mant <= (std::uint64_t{1} << 24) && e10 >= -10 && e10 <= 10) {
      const float m = static_cast<float>(x.mant);
      const float v = e10 >= 0 ? m * kPow10f[e10] : m / kPow10f[-e10];
      out = x.neg ? -v : v;
      return FieldStatus::ok;
    }
  }
  char* p = x.dig + x.n;
  *p++ = 'e';
  auto r = std::to_chars(p, x.dig + sizeof x.dig, e10);
  T v{};
  auto res = std::from_chars(x.dig, r.ptr, v);
  if (res.ec != std::errc() || v == T(0) || !std::isfinite(v)) return FieldStatus::range;
  out = x.neg ? -v : v;
  return FieldStatus::ok;
}

// Fw.d field (shared by double and float targets).
template <class T>
FieldStatus real_field(const char* p, std::size_t len, int d, T& out) {
  const char* e = p + len;
  while (p < e && *p == ' ') ++p;
  if (p == e) {
    out = T(0);
    return FieldStatus::ok;
  }
  Decimal x;
  if (*p == '+' || *p == '-') {
    x.neg = (*p == '-');
    ++p;
    while (p < e && *p == ' ') ++p;
    if (p == e) {
      out = T(0);
      return FieldStatus::ok;
    }
  }
  if (!is_digit(*p) && *p != '.' && !is_exp_letter(*p)) return FieldStatus::bad;
  // Mantissa: digits, at most one point, blanks ignored.
  for (; p < e; ++p) {
    const char c = *p;
    if (is_digit(c)) {
      if (!x.add_digit(c)) return FieldStatus::bad;
    } else if (c == '.') {
      if (x.point) return FieldStatus::bad;
      x.point = true;
    } else if (c == ' ') {
    } else if (is_exp_letter(c) || c == '+' || c == '-') {
      break;
    } else {
      return FieldStatus::bad;
    }
  }
  std::int64_t expo = 0;
  if (p < e) {
    // Exponent: a letter, optional blanks and sign, or a sign alone; then at least one digit.
    if (is_exp_letter(*p)) {
      ++p;
      while (p < e && *p == ' ') ++p;
    }
    bool eneg = false;
    if (p < e && (*p == '+' || *p == '-')) {
      eneg = (*p == '-');
      ++p;
    }
    int edigits = 0;
    for (; p < e; ++p) {
      if (is_digit(*p)) {
        if (expo < kExpClamp) expo = expo * 10 + (*p - '0');
        ++edigits;
      } else if (*p != ' ') {
        return FieldStatus::bad;
      }
    }
    if (edigits == 0) return FieldStatus::bad;
    if (eneg) expo = -expo;
  }
  const int frac = x.point ? x.frac_digits : d;
  // Significant digits dropped as leading zeros do not move the value; trailing positions do.
  // value = (all digits as an integer) x 10^(expo - frac); the integer equals D x 10^0 because
  // only leading zeros were dropped.
  return convert(x, expo - frac, out);
}

}  // namespace

bool fast_real_field(const char* p, std::size_t len, int d, double& out) {
  return fast_field(p, len, d, out);
}
bool fast_real_field(const char* p, std::size_t len, int d, float& out) {
  return fast_field(p, len, d, out);
}

// Iw field: blanks anywhere are ignored, all blanks give 0, a sign followed only by blanks gives
// 0; a sign in the last column, or anything but digits and blanks after the sign, is bad; a value
// beyond the target's range (64- or 32-bit) is an overflow (range).
FieldStatus read_int_field(const char* p, std::size_t len, int w, bool is32, std::int64_t& out) {
  const char* b = p;
  const char* e = p + len;
  while (p < e && *p == ' ') ++p;
  if (p == e) {
    out = 0;
    return FieldStatus::ok;
  }
  bool neg = false;
  if (*p == '+' || *p == '-') {
    if (p - b == w - 1) return FieldStatus::bad;
    neg = (*p == '-');
    ++p;
  }
  const std::uint64_t limit = is32 ? (neg ? 2147483648ull : 2147483647ull)
                                   : (neg ? 9223372036854775808ull : 9223372036854775807ull);
  std::uint64_t mag = 0;
  bool over = false;
  for (; p < e; ++p) {
    const char c = *p;
    if (c == ' ') continue;
    if (!is_digit(c)) return FieldStatus::bad;
    const unsigned dgt = static_cast<unsigned>(c - '0');
    if (mag > (limit - dgt) / 10) over = true;
    else mag = mag * 10 + dgt;
  }
  if (over) return FieldStatus::range;
  out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return FieldStatus::ok;
}

FieldStatus read_real_field(const char* p, std::size_t len, int d, double& out) {
  return real_field(p, len, d, out);
}
FieldStatus read_real_field(const char* p, std::size_t len, int d, float& out) {
  return real_field(p, len, d, out);
}

// List-directed value: [sign] mantissa [exponent], the mantissa holding at least one digit and at
// most one point, the exponent a letter E, D, e, d with an optional sign, or a sign alone,
// followed by at least one digit. No blanks inside.
FieldStatus read_list_value(const char* p, std::size_t len, double& out) {
  const char* e = p + len;
  {
    // The common case first: [sign] digits [. digits], at most 19 significant digits, their
    // value at most 2^53 and at most 22 after the point: the exact path of convert (one IEEE
    // division), with the same digits, so the same value. Anything else goes the general way.
    const char* q = p;
    bool neg = false;
    if (q < e && (*q == '+' || *q == '-')) {
      neg = (*q == '-');
      ++q;
    }
    std::uint64_t mant = 0;
    int significant = 0, frac = 0, total = 0;
    bool point = false;
    for (; q < e; ++q) {
      const auto d = static_cast<unsigned>(*q - '0');
      if (d < 10) {
        ++total;
        frac += point;
        if (mant != 0 || d != 0) {
          if (++significant > 19) break;
          mant = mant * 10 + d;
        }
      } else if (*q == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (q == e && total > 0 && mant <= (std::uint64_t{1} << 53) && frac <= 22) {
      const double m = static_cast<double>(mant);
      const double v = m / kPow10d[frac];
      out = neg ? -v : v;
      return FieldStatus::ok;
    }
  }
  return read_list_value_digits(p, len, out);
}

FieldStatus read_list_value_digits(const char* p, std::size_t len, double& out) {
  const char* e = p + len;
  Decimal x;
  if (p < e && (*p == '+' || *p == '-')) {
    x.neg = (*p == '-');
    ++p;
  }
  for (; p < e; ++p) {
    if (is_digit(*p)) {
      if (!x.add_digit(*p)) return FieldStatus::bad;
    } else if (*p == '.') {
      if (x.point) return FieldStatus::bad;
      x.point = true;
    } else {
      break;
    }
  }
  if (x.total_digits == 0) return FieldStatus::bad;
  std::int64_t expo = 0;
  if (p < e) {
    if (is_exp_letter(*p)) ++p;
    else if (*p != '+' && *p != '-') return FieldStatus::bad;
    bool eneg = false;
    if (p < e && (*p == '+' || *p == '-')) {
      eneg = (*p == '-');
      ++p;
    }
    if (p == e) return FieldStatus::bad;
    for (; p < e; ++p) {
      if (!is_digit(*p)) return FieldStatus::bad;
      if (expo < kExpClamp) expo = expo * 10 + (*p - '0');
    }
    if (eneg) expo = -expo;
  }
  return convert(x, expo - x.frac_digits, out);
}

}  // namespace records::detail
