// Output conversions of the record layer: I, F, E/D fields and the list-directed layouts.
//
// Digits come from std::to_chars with an explicit precision, which rounds the exact binary value
// to nearest with ties to even. Where a descriptor rounds ties away from zero instead, an exact
// tie is detected arithmetically (see is_tie); a tie has a short exact expansion, which to_chars
// gives with one digit more, and that expansion is then rounded up by hand.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "records/detail.h"
#include "records/records.h"

namespace records::detail {
namespace {

constexpr int kBuf = 1400;  // longest fixed-point conversion: 309 digits + point + 1000 decimals

void put_stars(std::string& out, int w) {
  if (w > 0) out.append(static_cast<std::size_t>(w), '*');
}

void put_right(std::string& out, int w, std::string_view body) {
  const int pad = w - static_cast<int>(body.size());
  if (pad > 0) out.append(static_cast<std::size_t>(pad), ' ');
  out.append(body);
}

// is_tie(a, q): true when a > 0 lies exactly halfway between two multiples of 10^q, that is when
// 2 a 10^-q is an odd integer.
//   Write a = M 2^E with M odd. For q <= 0, 2 a 10^-q = M 5^-q 2^(E+1-q), odd exactly when
//   E = q - 1. For q > 0, 2 a 10^-q = M 2^(E+1-q) / 5^q, an odd integer exactly when E = q - 1
//   and 5^q divides M (impossible for q > 22, since M < 2^53).
// Domain: a finite and positive. Exact integer arithmetic; no failure.
bool is_tie(double a, int q) {
  int ex = 0;
  const double f = std::frexp(a, &ex);  // a = f 2^ex, 0.5 <= f < 1
  std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  int e = ex - 53;
  const int tz = std::countr_zero(m);
  m >>= tz;
  e += tz;
  if (e != q - 1) return false;
  if (q <= 0) return true;
  if (q > 22) return false;
  std::uint64_t p5 = 1;
  for (int k = 0; k < q; ++k) p5 *= 5;
  return m % p5 == 0;
}

// Adds one unit in the last digit of the decimal digits in [b, e) (points are skipped).
// Returns true when the carry runs out of the front (all digits were 9 and are now 0).
bool increment_digits(char* b, char* e) {
  for (char* c = e; c != b;) {
    --c;
    if (*c == '.') continue;
    if (*c != '9') {
      ++*c;
      return false;
    }
    *c = '0';
  }
  return true;
}

}  // namespace

void put_I(std::string& out, std::int64_t v, int w) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const int len = static_cast<int>(r.ptr - buf);
  if (len > w) return put_stars(out, w);
  put_right(out, w, std::string_view(buf, static_cast<std::size_t>(len)));
}

// Not-a-number and infinities in an F, E or D field of width w: the word at the right end, the
// sign of an infinity just before it ("+Infinity", "-Inf"); "Inf" alone for +inf at w = 3,
// asterisks for -inf at w = 3 and for any field narrower than 3.
void put_nonfinite(std::string& out, double v, int w) {
  if (w < 3) return put_stars(out, w);
  if (std::isnan(v)) return put_right(out, w, "NaN");
  const bool neg = std::signbit(v);
  if (w >= 9) return put_right(out, w, neg ? "-Infinity" : "+Infinity");
  if (w >= 4) return put_right(out, w, neg ? "-Inf" : "+Inf");
  if (neg) return put_stars(out, w);
  out.append("Inf");
}

// Fw.d for 0 <= a < 1e9 and 0 <= d <= 9 (neg: the sign bit of the value): the same field as the
// general way below, from the integer q = a 10^d rounded to nearest with ties away from zero,
// formed exactly: a = M 2^E (M < 2^53 an integer), so a 10^d = M 10^d 2^E with M 10^d < 2^83,
// and for E < 0 the quotient and remainder of M 10^d by 2^-E decide (a remainder of at least half
// rounds up, the tie included); q < 1e18.
// GCC's 128-bit integer (__extension__: not ISO C++, so -Wpedantic stays quiet about it).
__extension__ typedef unsigned __int128 U128;

void put_F_short(std::string& out, bool neg, double a, int w, int d) {
  static constexpr std::uint64_t kPow10[] = {1,      10,      100,      1000,      10000,
                                             100000, 1000000, 10000000, 100000000, 1000000000};
  std::uint64_t q = 0;
  if (a != 0.0) {
    int ex = 0;
    const double f = std::frexp(a, &ex);  // a = f 2^ex, 0.5 <= f < 1
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int e = ex - 53;  // a = m 2^e, e <= -23 since a < 1e9 < 2^30
    const U128 p = static_cast<U128>(m) * kPow10[d];
    const int s = -e;
    if (s < 128) {  // else p 2^e < 2^83 2^-128 < 1/2: q = 0
      const U128 quo = p >> s;
      const U128 rem = p - (quo << s);
      q = static_cast<std::uint64_t>(quo) + (rem >= (static_cast<U128>(1) << (s - 1)) ? 1 : 0);
    }
  }
  if (q == 0) neg = false;  // all digits zero: no sign
  const std::uint64_t ip = q / kPow10[d], fp = q % kPow10[d];
  char idig[20];
  int int_len = 0;
  for (std::uint64_t t = ip; t != 0; t /= 10) idig[int_len++] = static_cast<char>('0' + t % 10);
  const int need = (neg ? 1 : 0) + int_len + 1 + d;
  if (need > w) return put_stars(out, w);
  const bool lead0 = int_len == 0 && need < w;
  const int total = need + (lead0 ? 1 : 0);
  out.append(static_cast<std::size_t>(w - total), ' ');
  if (neg) out.push_back('-');
  if (lead0) out.push_back('0');
  for (int k = int_len - 1; k >= 0; --k) out.push_back(idig[k]);
  out.push_back('.');
  char fdig[10];
  std::uint64_t t = fp;
  for (int k = d - 1; k >= 0; --k, t /= 10) fdig[k] = static_cast<char>('0' + t % 10);
  out.append(fdig, static_cast<std::size_t>(d));
}

// Fw.d: v rounded to d decimals (ties away from zero), right-justified in w columns with a minus
// sign when negative and a 0 before the point when the integer part is zero and a column is
// left for it. All-zero digits are written without a sign; a value too wide gives w asterisks.
void put_F(std::string& out, double v, int w, int d) {
  if (!std::isfinite(v)) return put_nonfinite(out, v, w);
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  if (d >= 0 && d <= 9 && a < 1e9) return put_F_short(out, neg, a, w, d);
  put_F_digits(out, v, w, d);
}

void put_F_digits(std::string& out, double v, int w, int d) {
  if (!std::isfinite(v)) return put_nonfinite(out, v, w);
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  char buf[kBuf];
  char* s = buf + 1;  // room for a carry digit in front
  char* e;
  if (a != 0.0 && is_tie(a, -d)) {
    // Exact expansion with d + 1 decimals, ending in 5: drop the 5 and round up.
    auto r = std::to_chars(s, buf + sizeof buf, a, std::chars_format::fixed, d + 1);
    e = r.ptr - 1;
    if (d == 0) --e;  // the point
    if (increment_digits(s, e)) *--s = '1';
  } else {
    auto r = std::to_chars(s, buf + sizeof buf, a, std::chars_format::fixed, d);
    if (r.ec != std::errc()) return put_stars(out, w);
    e = r.ptr;
  }
  const char* dot = static_cast<const char*>(std::memchr(s, '.', static_cast<std::size_t>(e - s)));
  const char* int_end = dot ? dot : e;
  bool all_zero = true;
  for (const char* c = s; c < e; ++c)
    if (*c >= '1' && *c <= '9') { all_zero = false; break; }
  if (all_zero) neg = false;
  const bool int_zero = (int_end - s == 1 && *s == '0');
  const int int_len = int_zero ? 0 : static_cast<int>(int_end - s);
  const int need = (neg ? 1 : 0) + int_len + 1 + d;
  if (need > w) return put_stars(out, w);
  const bool lead0 = int_zero && need < w;
  const int total = need + (lead0 ? 1 : 0);
  out.append(static_cast<std::size_t>(w - total), ' ');
  if (neg) out.push_back('-');
  if (lead0) out.push_back('0');
  if (int_len > 0) out.append(s, static_cast<std::size_t>(int_len));
  out.push_back('.');
  if (d > 0) out.append(dot + 1, static_cast<std::size_t>(d));
}

// Significant digits of a > 0: nsig digits of the exact value rounded to nearest (ties to even,
// or away from zero with ties_away) and the scientific exponent of the rounded value.
void sci_digits(double a, int nsig, bool ties_away, char* digits, int& exp10) {
  char buf[kBuf];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, nsig - 1);
  auto split = [&](const char* end, int& n) {
    n = 0;
    const char* c = buf;
    for (; *c != 'e'; ++c)
      if (*c != '.') digits[n++] = *c;
    ++c;
    std::from_chars(c + (*c == '+' ? 1 : 0), end, exp10);
  };
  int n = 0;
  split(r.ptr, n);
  // The candidates lie 10^(exp10 - nsig + 1) apart in the decade of the rounded value; a tie
  // there can only belong to that decade (a tie of the decade below never rounds up to it).
  if (ties_away && is_tie(a, exp10 - nsig + 1)) {
    // Exact expansion with one digit more, ending in 5: drop the 5 and round up.
    r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, nsig);
    split(r.ptr, n);
    if (increment_digits(digits, digits + nsig)) {
      digits[0] = '1';
      ++exp10;
    }
  }
}

// Ew.d / Dw.d. Without a scale factor: 0.d1..dd and the exponent that makes the value right
// (ties to even); under 1P: d0.d1..dd with the exponent one less (ties away from zero). The
// exponent is the letter, sign and two digits up to magnitude 99, else sign and three digits.
void put_E(std::string& out, double v, int w, int d, char letter, bool scale1p) {
  if (!std::isfinite(v)) return put_nonfinite(out, v, w);
  const int nsig = scale1p ? d + 1 : d;
  if (nsig <= 0) return put_stars(out, w);
  bool neg = std::signbit(v);
  const double a = std::fabs(v);
  char digits[kBuf];
  int exp10 = 0;  // scientific exponent of the rounded value: d0.d1... x 10^exp10
  if (a == 0.0) {
    neg = false;
    std::memset(digits, '0', static_cast<std::size_t>(nsig));
  } else {
    sci_digits(a, nsig, scale1p, digits, exp10);
  }
  const int shown_exp = scale1p ? exp10 : (a == 0.0 ? 0 : exp10 + 1);
  char ebuf[8];
  int elen = 0;
  const int mag = shown_exp < 0 ? -shown_exp : shown_exp;
  if (mag <= 99) {
    ebuf[elen++] = letter;
    ebuf[elen++] = shown_exp < 0 ? '-' : '+';
    ebuf[elen++] = static_cast<char>('0' + mag / 10);
    ebuf[elen++] = static_cast<char>('0' + mag % 10);
  } else if (mag <= 999) {
    ebuf[elen++] = shown_exp < 0 ? '-' : '+';
    ebuf[elen++] = static_cast<char>('0' + mag / 100);
    ebuf[elen++] = static_cast<char>('0' + mag / 10 % 10);
    ebuf[elen++] = static_cast<char>('0' + mag % 10);
  } else {
    return put_stars(out, w);
  }
  // Body: [-][0].ddd or [-]d.ddd, then the exponent.
  const int need = (neg ? 1 : 0) + (scale1p ? 1 : 0) + 1 + (scale1p ? d : nsig) + elen;
  if (need > w) return put_stars(out, w);
  const bool lead0 = !scale1p && need < w;
  out.append(static_cast<std::size_t>(w - need - (lead0 ? 1 : 0)), ' ');
  if (neg) out.push_back('-');
  if (scale1p) {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(d));
  } else {
    if (lead0) out.push_back('0');
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(nsig));
  }
  out.append(ebuf, static_cast<std::size_t>(elen));
}

void put_list_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put_right(out, 20, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// A double in 23 columns with 15 significant digits: for 0.1 - 0.05e-15 <= |v| < 1e15 - 0.5
// (the values whose 15-digit rounding lies in [0.1, 1e15)) as F18.k followed by five blanks,
// k = 15 below 1 and one less per further integer digit; zero as F18.14 and five blanks; any
// other finite value as d.ddddddddddddddd E sign and three exponent digits (rounded like 1P);
// a value that is not finite as a 23-column F field writes it.
void put_list_double(std::string& out, double v) {
  if (!std::isfinite(v)) return put_nonfinite(out, v, 23);
  const double a = std::fabs(v);
  int k = -1;
  if (a == 0.0) {
    k = 14;
  } else if (a < 1e15 - 0.5) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14);
    const char* ep = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
    int er = 0;
    std::from_chars(ep + 1 + (ep[1] == '+' ? 1 : 0), r.ptr, er);
    if (er >= -1 && er <= 14) k = 14 - er;
  }
  if (k >= 0) {
    put_F(out, v, 18, k);
    out.append(5, ' ');
    return;
  }
  // Exponent form: d.ddddddddddddddd, E, sign, three digits (ties away, as under 1P).
  char digits[20];
  int ex = 0;
  sci_digits(a, 16, true, digits, ex);
  char line[24];
  int n = 0;
  if (std::signbit(v)) line[n++] = '-';
  line[n++] = digits[0];
  line[n++] = '.';
  std::memcpy(line + n, digits + 1, 15);
  n += 15;
  line[n++] = 'E';
  line[n++] = ex < 0 ? '-' : '+';
  const int mag = ex < 0 ? -ex : ex;
  line[n++] = static_cast<char>('0' + mag / 100);
  line[n++] = static_cast<char>('0' + mag / 10 % 10);
  line[n++] = static_cast<char>('0' + mag % 10);
  put_right(out, 23, std::string_view(line, static_cast<std::size_t>(n)));
}

}  // namespace records::detail

namespace records {

std::string format_I(std::int64_t v, int w) {
  std::string s;
  detail::put_I(s, v, w);
  return s;
}
std::string format_F(double v, int w, int d) {
  std::string s;
  detail::put_F(s, v, w, d);
  return s;
}
std::string format_E(double v, int w, int d, char letter, bool scale1p) {
  std::string s;
  detail::put_E(s, v, w, d, letter, scale1p);
  return s;
}
std::string list_directed_double(double v) {
  std::string s;
  detail::put_list_double(s, v);
  return s;
}
std::string list_directed_int(std::int64_t v) {
  std::string s;
  detail::put_list_int(s, v);
  return s;
}

}  // namespace records
