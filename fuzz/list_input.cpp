// Fuzz target: the list-directed reader of "ULinput" (records::InputFile::read_list).
//
// The input is the whole file. It is read hypothesis by hypothesis, 14 targets at a time as the
// batch driver does, until the end of the file or a stop. Properties:
// - a read never takes more items than it has targets, and one that reports end of file has
//   taken fewer than all of them;
// - the only stop is the fatal one (status 2), for a bad value, a bad repeat count or a range
//   error, and its diagnostic names the list-directed read of "ULinput" and the item;
// - every token that holds no repeat count converts exactly as the C library's strtod converts
//   the same number (D and sign-only exponents written as E), or is rejected exactly when it is
//   not a number of the list-directed form; a range error exactly when strtod overflows, or gives
//   0 for a nonzero number.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "records/detail.h"
#include "records/records.h"

namespace {

constexpr int kTargets = 14;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The list-directed number form: [sign] digits with at most one point (one digit at least),
// then optionally an exponent letter E D e d with an optional sign, or a sign alone, and at
// least one digit. On a match, the strtod form of the same number.
bool canonical_value(std::string_view t, std::string& canon, bool& nonzero) {
  canon.clear();
  nonzero = false;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') canon += '-';
    ++i;
  }
  int digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      canon += c;
      ++digits;
      if (c != '0') nonzero = true;
    } else if (c == '.') {
      if (point) return false;
      point = true;
      canon += c;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < t.size()) {
    const char c = t[i];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') ++i;
    else if (c != '+' && c != '-') return false;
    canon += 'e';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) canon += t[i++];
    if (i == t.size()) return false;
    for (; i < t.size(); ++i) {
      if (!is_digit(t[i])) return false;
      canon += t[i];
    }
  }
  return true;
}

void check_token(std::string_view tok) {
  if (tok.empty() || tok.size() > 300 || tok.find('*') != std::string_view::npos) return;
  double got = 0.0;
  const auto st = records::detail::read_list_value(tok.data(), tok.size(), got);
  std::string canon;
  bool nonzero = false;
  const std::string shown = "list value [" + std::string(tok) + "]";
  if (!canonical_value(tok, canon, nonzero)) {
    FUZZ_CHECK(st == records::detail::FieldStatus::bad, shown + " is not a number but was accepted");
    return;
  }
  double want = 0.0;
  const int ref = fuzz::reference_double(canon, nonzero, want);
  if (ref == 2) {
    FUZZ_CHECK(st == records::detail::FieldStatus::range, shown + " should be a range error");
    return;
  }
  FUZZ_CHECK(st == records::detail::FieldStatus::ok, shown + " should convert");
  FUZZ_CHECK(std::memcmp(&got, &want, sizeof got) == 0, shown + " converts to a different double than strtod");
}

void check_tokens(std::string_view text) {
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '/'; };
  std::size_t i = 0;
  int n = 0;
  while (i < text.size() && n < 64) {
    while (i < text.size() && sep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    if (j > i) {
      check_token(text.substr(i, j - i));
      ++n;
    }
    i = j;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_stop_hook();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto in = records::InputFile::from_text("ULinput", text);
  double v[kTargets];
  double* const targets[kTargets] = {&v[0], &v[1], &v[2],  &v[3],  &v[4],  &v[5],  &v[6],
                                     &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13]};
  // Each read consumes at least one record, so the loop ends within size + 1 reads.
  bool ended = false;
  for (std::size_t reads = 0; reads <= size + 1 && !ended; ++reads) {
    try {
      const auto st = in->read_list(targets);
      FUZZ_CHECK(in->last_list_items() <= kTargets, "a read took more items than its targets");
      if (st == records::ReadStatus::end_of_file) {
        FUZZ_CHECK(in->last_list_items() < kTargets, "end of file reported after every target was filled");
        ended = true;
      }
    } catch (const fuzz::RunStopped& s) {
      FUZZ_CHECK(s.status == 2, "a list-directed read stopped the run with status " + std::to_string(s.status));
      FUZZ_CHECK(fuzz::contains(s.where, "list-directed read of \"ULinput\""), "diagnostic without its place: " + s.where);
      FUZZ_CHECK(fuzz::contains(s.cause, "bad real number, item ") ||
                     fuzz::contains(s.cause, "bad or zero repeat count, item ") ||
                     fuzz::contains(s.cause, "range error during floating-point read, item "),
                 "unexpected cause: " + s.cause);
      ended = true;
    }
  }
  FUZZ_CHECK(ended, "the reads did not come to an end");
  check_tokens(text);
  return 0;
}
