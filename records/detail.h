// Internal pieces of the record layer shared by its sources (not part of its interface).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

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
// put_F by the digits of std::to_chars for every value (put_F takes an exact integer path for
// |v| < 1e9 and d <= 9; the two give the same field, which the tests compare).
void put_F_digits(std::string& out, double v, int w, int d);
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

// The value (-1)^neg D / 10^k when both are exact in T (see above), or false, nothing stored.
template <class T>
inline bool fast_value(std::uint64_t mant, std::ptrdiff_t k, bool neg, T& out) {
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
  return fast_value(mant, k, neg, out);
}

// The same conversion for a field of at most 16 characters of which the 16 bytes ending with the
// field are readable (those before the field are ignored, whatever they hold): the characters are
// classified all at once, the point taken out by one shift, and the digits, which end at the last
// byte, combined eight at a time. Takes exactly the fields fast_field takes, with the same value;
// it declines the others (and leaves every field to fast_field on a machine without SSE2).
#if defined(__SSE2__) && defined(__x86_64__)
// Value of the 16 digit values (0 .. 9, one per byte, the first and most significant in byte 0):
// pairs, fours and eights formed by multiply-adds, the two eights joined.
inline std::uint64_t sixteen_digits(__m128i v) {
  const __m128i first = _mm_and_si128(v, _mm_set1_epi16(0x00FF));
  const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(first, _mm_set1_epi16(10)), _mm_srli_epi16(v, 8));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set_epi16(1, 100, 1, 100, 1, 100, 1, 100));
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours),
                                        _mm_set_epi16(1, 10000, 1, 10000, 1, 10000, 1, 10000));
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  return (both & 0xFFFFFFFFu) * 100000000u + (both >> 32);
}

template <class T>
inline bool wide_field(const char* p, std::size_t len, int d, T& out) {
  if (len == 0 || len > 16) return fast_field(p, len, d, out);
  const unsigned before = static_cast<unsigned>(16 - len);  // bytes of the load ahead of the field
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + len - 16));
  const __m128i dv = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i digit_bytes = _mm_cmpeq_epi8(_mm_min_epu8(dv, _mm_set1_epi8(9)), dv);
  // Bit i of each mask: character i of the field.
  const unsigned blank = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')))) >> before;
  const unsigned digit = static_cast<unsigned>(_mm_movemask_epi8(digit_bytes)) >> before;
  const unsigned point = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')))) >> before;
  if ((blank & (blank + 1)) != 0) return false;  // a blank after a non-blank
  unsigned start = static_cast<unsigned>(__builtin_ctz(blank + 1));
  if (start == len) return false;
  const bool neg = p[start] == '-';
  if (neg || p[start] == '+') ++start;
  const unsigned rest = (0xFFFFu >> before) & ~((1u << start) - 1);
  if (((digit | point) & rest) != rest || (point & (point - 1)) != 0 || digit == 0) return false;
  // Digit values of the field, zeros elsewhere; the bytes up to the point take their left
  // neighbour's value, which closes the gap of the point (the field's first byte gets a zero).
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i in_field = _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(before - 1)));
  __m128i vals = _mm_and_si128(dv, _mm_and_si128(digit_bytes, in_field));
  std::ptrdiff_t k = d;
  if (point != 0) {
    const unsigned at = static_cast<unsigned>(__builtin_ctz(point));
    const __m128i upto = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(before + at + 1)), index);
    vals = _mm_or_si128(_mm_and_si128(upto, _mm_slli_si128(vals, 1)), _mm_andnot_si128(upto, vals));
    k = static_cast<std::ptrdiff_t>(len - 1 - at);
  }
  const std::uint64_t mant = sixteen_digits(vals);
  return fast_value(mant, k, neg, out);
}

// The layout of the last field a run converted: its characters other than digits (blanks, sign,
// point) in their columns, where its digits stand, and what follows from that. A field of the same
// width whose load shows the same characters in those columns and digits in the others is a plain
// number of the same layout: it needs no other test.
struct RunLayout {
  std::size_t w = 0;  // 0: none yet
  int d = 0;
  __m128i chars = _mm_setzero_si128();   // the characters that are not digits (digit columns: anything)
  __m128i fixed = _mm_setzero_si128();   // 0xFF in the field's columns that hold them
  __m128i digits = _mm_setzero_si128();  // 0xFF in the digit columns
  __m128i upto = _mm_setzero_si128();    // 0xFF up to the point (the bytes that close its gap), none without one
  std::ptrdiff_t k = 0;                  // power of ten of the value
  bool neg = false;
};

// The n fields of width w at p, p + w, ... (16 readable bytes ending with each): converts them
// from the first on as long as wide_field takes them, with its values, and returns how many it
// converted. The fields of a table mostly share one layout, kept in `layout` from one call to
// the next.
template <class T>
inline std::size_t wide_run_sse2(const char* p, std::size_t w, int d, std::size_t n, T* dst, RunLayout& layout) {
  if (w == 0 || w > 16) return 0;
  if (layout.w != w || layout.d != d) layout.w = 0;
  const unsigned before = static_cast<unsigned>(16 - w);
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i in_bytes = _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(before - 1)));
  const unsigned in_field = (0xFFFFu << before) & 0xFFFFu;
  constexpr std::uint64_t limit = std::is_same_v<T, double> ? std::uint64_t{1} << 53 : std::uint64_t{1} << 24;
  std::size_t i = 0;
  for (; i < n; ++i, p += w) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + w - 16));
    const __m128i dv = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const __m128i digit_bytes = _mm_cmpeq_epi8(_mm_min_epu8(dv, _mm_set1_epi8(9)), dv);
    const __m128i same = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(x, layout.chars), layout.fixed),
                                      _mm_and_si128(digit_bytes, layout.digits));
    if (layout.w == 0 || static_cast<unsigned>(_mm_movemask_epi8(same)) != in_field) {
      if (!wide_field(p, w, d, dst[i])) break;
      // wide_field took it: blanks first, then perhaps a sign, then digits and at most one point.
      const __m128i digit_cols = _mm_and_si128(digit_bytes, in_bytes);
      layout.w = w;
      layout.d = d;
      layout.chars = x;
      layout.digits = digit_cols;
      layout.fixed = _mm_andnot_si128(digit_cols, in_bytes);
      const unsigned point =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')))) & in_field;
      if (point != 0) {
        const int at = __builtin_ctz(point);  // in the load
        layout.upto = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(at + 1)), index);
        layout.k = 15 - at;
      } else {
        layout.upto = _mm_setzero_si128();
        layout.k = d;
      }
      layout.neg = std::signbit(dst[i]);
      continue;
    }
    __m128i vals = _mm_and_si128(dv, layout.digits);
    vals = _mm_or_si128(_mm_and_si128(layout.upto, _mm_slli_si128(vals, 1)), _mm_andnot_si128(layout.upto, vals));
    const std::uint64_t mant = sixteen_digits(vals);
    if (mant > limit) break;
    T v;
    if constexpr (std::is_same_v<T, double>) v = static_cast<double>(mant) / kFastPow10d[layout.k];
    else v = static_cast<float>(mant) / kFastPow10f[layout.k];
    dst[i] = layout.neg ? -v : v;
  }
  return i;
}

// The same with AVX2, two fields at a time (one in each half of a register) while both have the
// layout; a field that breaks it goes through wide_run_sse2. Only on a processor with AVX2.
template <class T>
__attribute__((target("avx2"))) inline std::size_t wide_run_avx2(const char* p, std::size_t w, int d, std::size_t n,
                                                                  T* dst, RunLayout& layout) {
  if (w == 0 || w > 16) return 0;
  if (layout.w != w || layout.d != d) layout.w = 0;
  const unsigned before = static_cast<unsigned>(16 - w);
  const unsigned in_field = (0xFFFFu << before) & 0xFFFFu;
  const unsigned in_both = in_field | (in_field << 16);
  constexpr std::uint64_t limit = std::is_same_v<T, double> ? std::uint64_t{1} << 53 : std::uint64_t{1} << 24;
  std::size_t i = 0;
  while (i < n) {
    if (layout.w != 0 && i + 1 < n) {
      const __m256i chars = _mm256_broadcastsi128_si256(layout.chars);
      const __m256i fixed = _mm256_broadcastsi128_si256(layout.fixed);
      const __m256i digits = _mm256_broadcastsi128_si256(layout.digits);
      const __m256i upto = _mm256_broadcastsi128_si256(layout.upto);
      const std::ptrdiff_t k = layout.k;
      const bool neg = layout.neg;
      for (; i + 1 < n; i += 2) {
        const char* f = p + i * w;
        const __m256i x = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + w - 16))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 2 * w - 16)), 1);
        const __m256i dv = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
        const __m256i digit_bytes = _mm256_cmpeq_epi8(_mm256_min_epu8(dv, _mm256_set1_epi8(9)), dv);
        const __m256i same = _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(x, chars), fixed),
                                             _mm256_and_si256(digit_bytes, digits));
        if (static_cast<unsigned>(_mm256_movemask_epi8(same)) != in_both) break;
        __m256i vals = _mm256_and_si256(dv, digits);
        vals = _mm256_or_si256(_mm256_and_si256(upto, _mm256_slli_si256(vals, 1)), _mm256_andnot_si256(upto, vals));
        const __m256i first = _mm256_and_si256(vals, _mm256_set1_epi16(0x00FF));
        const __m256i pairs = _mm256_add_epi16(_mm256_mullo_epi16(first, _mm256_set1_epi16(10)), _mm256_srli_epi16(vals, 8));
        const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));        // 100, 1
        const __m256i eights = _mm256_madd_epi16(_mm256_packs_epi32(fours, fours),
                                                 _mm256_set1_epi32(0x00012710));            // 10000, 1
        const auto both0 = static_cast<std::uint64_t>(_mm256_extract_epi64(eights, 0));
        const auto both1 = static_cast<std::uint64_t>(_mm256_extract_epi64(eights, 2));
        const std::uint64_t mant0 = (both0 & 0xFFFFFFFFu) * 100000000u + (both0 >> 32);
        const std::uint64_t mant1 = (both1 & 0xFFFFFFFFu) * 100000000u + (both1 >> 32);
        if (mant0 > limit || mant1 > limit) break;
        T v0, v1;
        if constexpr (std::is_same_v<T, double>) {
          v0 = static_cast<double>(mant0) / kFastPow10d[k];
          v1 = static_cast<double>(mant1) / kFastPow10d[k];
        } else {
          v0 = static_cast<float>(mant0) / kFastPow10f[k];
          v1 = static_cast<float>(mant1) / kFastPow10f[k];
        }
        dst[i] = neg ? -v0 : v0;
        dst[i + 1] = neg ? -v1 : v1;
      }
      if (i == n) break;
    }
    // One field: of another layout (which becomes the layout), the run's last, or one to decline.
    if (wide_run_sse2(p + i * w, w, d, 1, dst + i, layout) == 0) break;
    ++i;
  }
  return i;
}

inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// wide_run_sse2 or, where the processor has AVX2, wide_run_avx2: the same fields, the same values.
template <class T>
inline std::size_t wide_run(const char* p, std::size_t w, int d, std::size_t n, T* dst, RunLayout& layout) {
  return have_avx2() ? wide_run_avx2(p, w, d, n, dst, layout) : wide_run_sse2(p, w, d, n, dst, layout);
}
#else
template <class T>
inline bool wide_field(const char* p, std::size_t len, int d, T& out) {
  return fast_field(p, len, d, out);
}
struct RunLayout {};
template <class T>
inline std::size_t wide_run(const char*, std::size_t, int, std::size_t, T*, RunLayout&) {
  return 0;
}
#endif

// A list-directed value (optional sign, digits with optional point, optional exponent introduced
// by E, D, e, d or by a sign alone), exactly the characters [p, p + len).
FieldStatus read_list_value(const char* p, std::size_t len, double& out);
// The same digit by digit for every value (read_list_value takes a one-division path for plain
// decimals of at most 19 significant digits; the two agree, which the tests compare).
FieldStatus read_list_value_digits(const char* p, std::size_t len, double& out);

}  // namespace records::detail
