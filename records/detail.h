// Internal pieces of the record layer shared by its sources (not part of its interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace records {
struct OutItem;
}

namespace records::detail {

// Failure capture (capture.cpp): true while capture_failure runs on this thread; the fatal stop
// then hands its where and cause over by throwing (caught by capture_failure, never outside).
bool failure_capture_active();
[[noreturn]] void throw_captured_failure(std::string_view where, std::string_view cause);

// Appends exactly w characters (or the list-directed layouts) to out.
void put_I(std::string& out, std::int64_t v, int w);
void put_F(std::string& out, double v, int w, int d);
void put_E(std::string& out, double v, int w, int d, char letter, bool scale1p);
void put_nonfinite(std::string& out, double v, int w);
void put_list_double(std::string& out, double v);
void put_list_int(std::string& out, std::int64_t v);

// Field conversions. A field is the characters [p, p + len) of a field of width w; columns
// len .. w-1 count as blanks.
enum class FieldStatus { ok, bad, range };
FieldStatus read_int_field(const char* p, std::size_t len, int w, bool is32, std::int64_t& out);
FieldStatus read_real_field(const char* p, std::size_t len, int d, double& out);
FieldStatus read_real_field(const char* p, std::size_t len, int d, float& out);

// The common fields "[blanks][sign]digits[.digits]" (at most 19 digits, no comma): true with the
// correctly rounded value stored, or false with nothing stored for the general routine above.
bool fast_real_field(const char* p, std::size_t len, int d, double& out);
bool fast_real_field(const char* p, std::size_t len, int d, float& out);

// The body of fast_real_field, inline for the formatted read's field loop. The digits D (at most
// 19, so they fit 64 bits) and the power 10^k (k the digits after the point, or d without a
// point) are both exact in T when D <= 2^53 (2^24) and k <= 22 (10), so the one division D / 10^k
// is the correctly rounded value (Clinger's fast path); anything else is left to the general
// routine, which gives the same value for every field accepted here.
inline constexpr double kFastPow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr float kFastPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

template <class T>
inline bool fast_field(const char* p, std::size_t len, int d, T& out) {
  const char* const e = p + len;
  while (p < e && *p == ' ') ++p;
  if (p == e) return false;
  bool neg = false;
  if (*p == '-' || *p == '+') {
    neg = (*p == '-');
    ++p;
  }
  std::uint64_t mant = 0;
  const char* const first = p;
  unsigned c;
  while (p < e && (c = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0') <= 9) {
    mant = mant * 10 + c;
    ++p;
  }
  std::ptrdiff_t ndig = p - first;
  std::ptrdiff_t k = d;
  if (p < e) {
    if (*p != '.') return false;
    ++p;
    const char* const frac = p;
    while (p < e && (c = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0') <= 9) {
      mant = mant * 10 + c;
      ++p;
    }
    if (p != e) return false;
    k = p - frac;
    ndig += k;
  }
  if (ndig == 0 || ndig > 19) return false;
  if constexpr (std::is_same_v<T, double>) {
    if (mant > (std::uint64_t{1} << 53) || k < 0 || k > 22) return false;
    const double v = static_cast<double>(mant) / kFastPow10d[k];
    out = neg ? -v : v;
  } else {
    if (mant > (std::uint64_t{1} << 24) || k < 0 || k > 10) return false;
    const float v = static_cast<float>(mant) / kFastPow10f[k];
    out = neg ? -v : v;
  }
  return true;
}

// A list-directed value (optional sign, digits with optional point, optional exponent introduced
// by E, D, e, d or by a sign alone), exactly the characters [p, p + len).
FieldStatus read_list_value(const char* p, std::size_t len, double& out);

}  // namespace records::detail
