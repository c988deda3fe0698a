// Fuzz target: the scan's input readers (the text table under them; events, spectra in long and
// wide form, curves, fractions).
//
// Input: byte 0 chooses the reader (0 the table alone, 1 events, 2 spectra, 3 curve,
// 4 fractions); the rest is the file's text. Properties:
// - every reader ends with true, or false and a one-line message naming the file;
// - read twice, the same text gives the same verdict, message and values;
// - an accepted table has rows of the header's width, each with its line number, increasing;
//   written back with every cell quoted (RFC 4180) it reads back to the same header and rows;
// - accepted events are finite and not negative; accepted spectra are one curve per mass, each
//   of as many values as energies, energies strictly increasing, every value finite; an accepted
//   curve has finite values and as many values as energies; accepted fractions are finite with
//   fb empty or one per fs.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "scan/io.h"
#include "scan/table.h"

namespace {

using namespace upperlim_scan;

constexpr std::string_view kSource = "in.csv";

void check_message(bool ok, const std::string& message, const char* reader) {
  if (ok) return;
  FUZZ_CHECK(!message.empty(), std::string(reader) + ": refused without a message");
  FUZZ_CHECK(message.find('\n') == std::string::npos, std::string(reader) + ": a message of two lines");
  FUZZ_CHECK(message.rfind(kSource, 0) == 0, std::string(reader) + ": a message not naming the file: " + message);
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void all_finite(const std::vector<double>& v, const char* what) {
  for (double x : v) FUZZ_CHECK(std::isfinite(x), std::string(what) + ": a value that is not finite was accepted");
}

std::string quoted(const std::string& cell) {
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void table(std::string_view text) {
  TextTable a, b;
  std::string ma, mb;
  const bool ok = ReadTextTable(kSource, text, a, ma);
  const bool ok2 = ReadTextTable(kSource, text, b, mb);
  FUZZ_CHECK(ok == ok2 && ma == mb, "the table read twice differs");
  check_message(ok, ma, "table");
  if (!ok) return;
  FUZZ_CHECK(a.header == b.header && a.rows == b.rows && a.lines == b.lines, "the table read twice differs");
  FUZZ_CHECK(!a.header.empty(), "an accepted table without header cells");
  FUZZ_CHECK(a.rows.size() == a.lines.size(), "rows and line numbers differ in count");
  std::int64_t previous = a.header_line;
  for (std::size_t r = 0; r < a.rows.size(); ++r) {
    FUZZ_CHECK(a.rows[r].size() == a.header.size(), "a row not of the header's width");
    FUZZ_CHECK(a.lines[r] > previous, "line numbers not increasing");
    previous = a.lines[r];
  }
  // Round trip through RFC 4180 quoting, comma-separated.
  std::string back;
  for (std::size_t c = 0; c < a.header.size(); ++c) back += (c ? "," : "") + quoted(a.header[c]);
  back += '\n';
  for (const auto& row : a.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) back += (c ? "," : "") + quoted(row[c]);
    back += '\n';
  }
  TextTable t;
  std::string mt;
  FUZZ_CHECK(ReadTextTable(kSource, back, t, mt), "the table written back quoted is refused: " + mt);
  FUZZ_CHECK(t.header == a.header, "the header written back quoted reads differently");
  FUZZ_CHECK(t.rows == a.rows, "the rows written back quoted read differently");
}

void events(std::string_view text) {
  std::vector<double> a, b;
  std::string ma, mb;
  const bool ok = ParseEvents(kSource, text, "", a, ma);
  FUZZ_CHECK(ok == ParseEvents(kSource, text, "", b, mb) && ma == mb && (!ok || same(a, b)),
             "the events read twice differ");
  check_message(ok, ma, "events");
  if (!ok) return;
  for (double e : a) FUZZ_CHECK(std::isfinite(e) && e >= 0.0, "a negative or non-finite energy was accepted");
}

void spectra(std::string_view text) {
  std::vector<double> ma_, mb_;
  std::vector<Curve> ca, cb;
  std::string ma, mb;
  const bool ok = ParseSpectra(kSource, text, ma_, ca, ma);
  const bool ok2 = ParseSpectra(kSource, text, mb_, cb, mb);
  FUZZ_CHECK(ok == ok2 && ma == mb, "the spectra read twice differ");
  check_message(ok, ma, "spectra");
  if (!ok) return;
  FUZZ_CHECK(same(ma_, mb_) && ca.size() == cb.size(), "the spectra read twice differ");
  FUZZ_CHECK(ma_.size() == ca.size(), "masses and spectra differ in count");
  all_finite(ma_, "masses");
  for (std::size_t i = 0; i < ca.size(); ++i) {
    FUZZ_CHECK(same(ca[i].x, cb[i].x) && same(ca[i].y, cb[i].y), "the spectra read twice differ");
    FUZZ_CHECK(ca[i].x.size() == ca[i].y.size(), "a spectrum with energies and values of other counts");
    all_finite(ca[i].x, "spectrum energies");
    all_finite(ca[i].y, "spectrum values");
    for (std::size_t k = 1; k < ca[i].x.size(); ++k)
      FUZZ_CHECK(ca[i].x[k] > ca[i].x[k - 1], "spectrum energies not strictly increasing");
  }
}

void curve(std::string_view text) {
  Curve a, b;
  std::string ma, mb;
  const bool ok = ParseCurve(kSource, text, a, ma);
  FUZZ_CHECK(ok == ParseCurve(kSource, text, b, mb) && ma == mb && (!ok || (same(a.x, b.x) && same(a.y, b.y))),
             "the curve read twice differs");
  check_message(ok, ma, "curve");
  if (!ok) return;
  FUZZ_CHECK(a.x.size() == a.y.size(), "a curve with energies and values of other counts");
  all_finite(a.x, "curve energies");
  all_finite(a.y, "curve values");
  // The core's check of a curve decides on it without reading past its arrays.
  std::string message;
  if (!CheckCurve(a, "curve", false, message)) FUZZ_CHECK(!message.empty(), "CheckCurve refused without a message");
}

void fractions(std::string_view text) {
  std::vector<FractionsMass> a, b;
  std::string ma, mb;
  const bool ok = ParseFractions(kSource, text, a, ma);
  FUZZ_CHECK(ok == ParseFractions(kSource, text, b, mb) && ma == mb && a.size() == b.size(),
             "the fractions read twice differ");
  check_message(ok, ma, "fractions");
  if (!ok) return;
  for (std::size_t i = 0; i < a.size(); ++i) {
    FUZZ_CHECK(same(a[i].fs, b[i].fs) && same(a[i].fb, b[i].fb), "the fractions read twice differ");
    FUZZ_CHECK(a[i].fb.empty() || a[i].fb.size() == a[i].fs.size(), "fb neither empty nor one per fs");
    all_finite(a[i].fs, "fs");
    all_finite(a[i].fb, "fb");
    FUZZ_CHECK(std::isfinite(a[i].mass) && std::isfinite(a[i].sigma0) && std::isfinite(a[i].mu0),
               "a mass, sigma0 or mu0 that is not finite");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: table(text); break;
    case 1: events(text); break;
    case 2: spectra(text); break;
    case 3: curve(text); break;
    default: fractions(text); break;
  }
  return 0;
}
