// Fuzz target: the formatted reader (records::InputFile::read) under each edit list that the
// table loaders use, with the targets those loaders give it.
//
// Input: byte 0 picks the edit list (and target kinds), byte 1 bit 0 asks for the end-of-file
// report, bytes 1-2 give the number of targets where the loader's count varies; the rest is the
// file. Reads repeat until the end of the file or a stop. Properties:
// - the only stop is the fatal one (status 2); its diagnostic names the formatted read of the
//   file and the edit list, and its cause is one of end of file, bad value or overflow during
//   integer read, bad value or range error during floating-point read; with the end-of-file
//   report asked for, an end of file is never fatal;
// - each field of the first record converts as an independent model of the field rules says
//   (I fields: blanks ignored, sign, digits, range of the target; F fields: blanks ignored, sign,
//   digits with one point or d implied decimals, E/D/e/d or sign-only exponent, value rounded by
//   strtod / strtof to the target type), and the fast conversion agrees with the general one.
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "records/detail.h"
#include "records/records.h"

namespace {

using records::detail::FieldStatus;

struct Layout {
  const char* list;
  enum Kind { lone_eof, header, f64s, f32s, i64pair, f64_i64s, f32_i32s } kind;
  int max_n;   // largest target count of a variable-size read
  int width;   // field width and decimals of the list's real fields (for the field oracle)
  int decimals;
  int int_width;  // width of its integer fields (0: none)
};

// The reads of the table loaders.
constexpr Layout kLayouts[] = {
    {"(2F9.5,3I5,I9)", Layout::header, 6, 9, 5, 5},      // y_vs_CLf.txt, ymintable.txt headers
    {"(10F9.5)", Layout::f64s, 600, 9, 5, 0},            // CMaxf*.txt values, coefficients
    {"(10F9.5)", Layout::f32s, 425, 9, 5, 0},            // y_vs_CLf.txt blocks, CLtableNew.txt
    {"(10F9.6)", Layout::f32s, 2000, 9, 6, 0},           // ymintable.txt columns
    {"(2I4)", Layout::i64pair, 2, 0, 0, 4},              // CMaxf.txt header
    {"(47F6.3)", Layout::f64s, 47, 6, 3, 0},             // CMaxf.txt levels and fractions
    {"(F9.3)", Layout::lone_eof, 1, 9, 3, 0},            // CMaxf*.txt mean records
    {"(70F8.4)", Layout::f64s, 70, 8, 4, 0},             // CLtable.txt muval, cmaxval
    {"(22F8.5)", Layout::f64s, 22, 8, 5, 0},             // CLtable.txt levels
    {"(F9.5,51I3)", Layout::f64_i64s, 52, 9, 5, 3},      // CLtable.txt mean headers
    {"(22F9.5)", Layout::f64s, 22, 9, 5, 0},             // CLtable.txt level lists
    {"(F9.5,6I4)", Layout::f32_i32s, 7, 9, 5, 4},        // CLtableNew.txt mean headers
};
constexpr int kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_exp_letter(char c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd'; }

// Model of an Iw field of len characters: FieldStatus and the value.
FieldStatus model_int(std::string_view f, int w, bool is32, long long& out) {
  std::size_t k = 0;
  while (k < f.size() && f[k] == ' ') ++k;
  if (k == f.size()) {
    out = 0;
    return FieldStatus::ok;
  }
  bool neg = false;
  if (f[k] == '+' || f[k] == '-') {
    if (static_cast<int>(k) == w - 1) return FieldStatus::bad;
    neg = f[k] == '-';
    ++k;
  }
  unsigned __int128 mag = 0;
  bool big = false;
  for (; k < f.size(); ++k) {
    if (f[k] == ' ') continue;
    if (!is_digit(f[k])) return FieldStatus::bad;
    mag = mag * 10 + static_cast<unsigned>(f[k] - '0');
    if (mag > (static_cast<unsigned __int128>(1) << 64)) big = true, mag = static_cast<unsigned __int128>(1) << 64;
  }
  const unsigned __int128 limit = is32 ? (neg ? 2147483648ull : 2147483647ull)
                                       : (neg ? 9223372036854775808ull : 9223372036854775807ull);
  if (big || mag > limit) return FieldStatus::range;
  out = neg ? static_cast<long long>(0 - static_cast<unsigned long long>(mag)) : static_cast<long long>(mag);
  return FieldStatus::ok;
}

// Model of an Fw.d field: blanks are ignored everywhere, so they are dropped first. Returns
// false when the model does not decide (an exponent too long to add up safely); else status in
// st and, for ok, the strtod form of the value in canon.
bool model_real(std::string_view field, int d, FieldStatus& st, std::string& canon, bool& nonzero) {
  std::string s;
  for (char c : field)
    if (c != ' ') s += c;
  canon.clear();
  nonzero = false;
  st = FieldStatus::ok;
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) {  // blank field, or a sign followed only by blanks
    canon = "0";
    return true;
  }
  if (!is_digit(s[i]) && s[i] != '.' && !is_exp_letter(s[i])) {
    st = FieldStatus::bad;
    return true;
  }
  std::string digits;
  bool point = false;
  int frac = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      digits += c;
      if (point) ++frac;
      if (c != '0') nonzero = true;
    } else if (c == '.') {
      if (point) {
        st = FieldStatus::bad;
        return true;
      }
      point = true;
    } else if (is_exp_letter(c) || c == '+' || c == '-') {
      break;
    } else {
      st = FieldStatus::bad;
      return true;
    }
  }
  long long expo = 0;
  if (i < s.size()) {
    if (is_exp_letter(s[i])) ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) {
      st = FieldStatus::bad;
      return true;
    }
    if (s.size() - i > 12) return false;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) {
        st = FieldStatus::bad;
        return true;
      }
      expo = expo * 10 + (s[i] - '0');
    }
    if (eneg) expo = -expo;
  }
  if (digits.empty()) digits = "0";
  canon = std::string(neg ? "-" : "") + digits + "e" + std::to_string(expo - (point ? frac : d));
  return true;
}

template <class T>
void check_real_field(std::string_view f, int d) {
  const std::string shown = "F field [" + std::string(f) + "] d=" + std::to_string(d) +
                            (sizeof(T) == 4 ? " (float)" : " (double)");
  T got{};
  const FieldStatus st = records::detail::read_real_field(f.data(), f.size(), d, got);
  T fast{};
  const bool took = records::detail::fast_real_field(f.data(), f.size(), d, fast);
  if (took) {
    FUZZ_CHECK(st == FieldStatus::ok && std::memcmp(&fast, &got, sizeof got) == 0,
               shown + ": fast and general conversions differ");
  }
  // The 16-byte conversion, the field after 16 bytes it must ignore: it takes what the fast one
  // takes, with the same bits.
  std::string padded = "-9.+ 0123456789 " + std::string(f);
  T wide{};
  const bool wide_took = records::detail::wide_field(padded.data() + 16, f.size(), d, wide);
  FUZZ_CHECK(wide_took == took, shown + ": wide and fast conversions take different fields");
  if (took) FUZZ_CHECK(std::memcmp(&wide, &fast, sizeof wide) == 0, shown + ": wide and fast conversions differ");
  FieldStatus want_st;
  std::string canon;
  bool nonzero = false;
  if (!model_real(f, d, want_st, canon, nonzero)) return;
  if (want_st == FieldStatus::bad) {
    FUZZ_CHECK(st == FieldStatus::bad, shown + " should be a bad value");
    return;
  }
  T want{};
  int ref;
  if constexpr (sizeof(T) == 4) ref = fuzz::reference_float(canon, nonzero, want);
  else ref = fuzz::reference_double(canon, nonzero, want);
  if (ref == 2) {
    FUZZ_CHECK(st == FieldStatus::range, shown + " should be a range error");
    return;
  }
  FUZZ_CHECK(st == FieldStatus::ok, shown + " should convert");
  FUZZ_CHECK(std::memcmp(&want, &got, sizeof got) == 0, shown + " converts to another value than " + canon);
}

void check_int_field(std::string_view f, int w) {
  for (bool is32 : {false, true}) {
    const std::string shown = "I field [" + std::string(f) + "] w=" + std::to_string(w) + (is32 ? " (32-bit)" : "");
    std::int64_t got = 0;
    const FieldStatus st = records::detail::read_int_field(f.data(), f.size(), w, is32, got);
    long long want = 0;
    const FieldStatus want_st = model_int(f, w, is32, want);
    FUZZ_CHECK(st == want_st, shown + ": wrong status");
    if (st == FieldStatus::ok) FUZZ_CHECK(got == want, shown + ": wrong value");
  }
}

// Field oracles on the first record, cut into fields of the list's widths (fields holding a
// comma or a line end are left to the file-level read).
void check_fields(std::string_view text, const Layout& lay) {
  const std::size_t eol = text.find('\n');
  std::string_view rec = text.substr(0, eol == std::string_view::npos ? text.size() : eol);
  int n = 0;
  for (int w : {lay.width, lay.int_width}) {
    if (w == 0) continue;
    for (std::size_t at = 0; at < rec.size() && n < 40; at += static_cast<std::size_t>(w), ++n) {
      std::string_view f = rec.substr(at, static_cast<std::size_t>(w));
      if (f.find_first_of(",\r") != std::string_view::npos) continue;
      if (w == lay.width) {
        check_real_field<double>(f, lay.decimals);
        check_real_field<float>(f, lay.decimals);
      } else {
        check_int_field(f, w);
      }
    }
  }
}

double g_f64[2048];
float g_f32[2048];
std::int64_t g_i64[64];
std::int32_t g_i32[64];

records::ReadStatus read_once(records::InputFile& in, const records::Format& fmt, const Layout& lay, int n, bool eof) {
  using std::span;
  switch (lay.kind) {
    case Layout::lone_eof: return in.read(fmt, {g_f64[0]}, true);
    case Layout::header:
      return in.read(fmt, {g_f32[0], g_f32[1], g_i32[0], g_i32[1], g_i32[2], g_i32[3]}, eof);
    case Layout::f64s: return in.read(fmt, {span<double>(g_f64, static_cast<std::size_t>(n))}, eof);
    case Layout::f32s: return in.read(fmt, {span<float>(g_f32, static_cast<std::size_t>(n))}, eof);
    case Layout::i64pair: return in.read(fmt, {g_i64[0], g_i64[1]}, eof);
    case Layout::f64_i64s: return in.read(fmt, {g_f64[0], span<std::int64_t>(g_i64, 51)}, eof);
    case Layout::f32_i32s: return in.read(fmt, {g_f32[0], span<std::int32_t>(g_i32, 6)}, eof);
  }
  return records::ReadStatus::end_of_file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_stop_hook();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const records::Format* formats[kLayoutCount] = {};
  const Layout& lay = kLayouts[data[0] % kLayoutCount];
  const records::Format*& fmt = formats[data[0] % kLayoutCount];
  if (fmt == nullptr) fmt = new records::Format(lay.list);  // kept for the whole run
  const bool eof = (data[1] & 1) != 0 || lay.kind == Layout::lone_eof;
  const int n = 1 + static_cast<int>(((data[1] >> 1) | (data[2] << 7)) % lay.max_n);
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  auto in = records::InputFile::from_text("table.txt", std::string(text));
  // Every read starts a record, so the reads end within one more than the number of records.
  bool ended = false;
  for (std::size_t reads = 0; reads <= text.size() + 1 && !ended; ++reads) {
    try {
      if (read_once(*in, *fmt, lay, n, eof) == records::ReadStatus::end_of_file) {
        FUZZ_CHECK(eof, "end of file returned by a read that does not report it");
        ended = true;
      }
    } catch (const fuzz::RunStopped& s) {
      FUZZ_CHECK(s.status == 2, "a formatted read stopped the run with status " + std::to_string(s.status));
      FUZZ_CHECK(fuzz::contains(s.where, "formatted read of \"table.txt\"") &&
                     fuzz::contains(s.where, std::string("edit list \"") + lay.list + "\""),
                 "diagnostic without its place: " + s.where);
      const std::string& c = s.cause;
      FUZZ_CHECK(c == "end of file" || c == "bad value during integer read" || c == "overflow during integer read" ||
                     c == "bad value during floating-point read" || c == "range error during floating-point read",
                 "unexpected cause: " + c);
      FUZZ_CHECK(!(eof && c == "end of file"), "end of file was fatal in a read that reports it");
      ended = true;
    }
  }
  FUZZ_CHECK(ended, "the reads did not come to an end");
  check_fields(text, lay);
  return 0;
}
