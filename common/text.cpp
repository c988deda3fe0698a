// Text helpers of the ground floor: numbers read from and written into text, blanks, quoting.
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace common {

// Reads numbers from whole text fields and writes numbers and raw bytes as text for messages. Both
// parsers drop one leading '+', which from_chars does not accept, require every character to be
// consumed, and assign the output only on success. The quoting code builds on the single-byte
// escape, and the two number writers share one shortest form, differing only for non-finite
// values.
RealStatus ParseRealStatus(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and be read as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return RealStatus::bad;
  }
  if (text.empty()) return RealStatus::bad;
  double v = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // Tested before the range, so "1e999x" is bad while "1e999" is range.
  if (ptr != last) return RealStatus::bad;
  // A well-formed number beyond the largest double or below the smallest subnormal one.
  if (ec == std::errc::result_out_of_range) return RealStatus::range;
  // from_chars accepts "inf" and "nan", hence the finiteness test.
  if (ec != std::errc() || !std::isfinite(v)) return RealStatus::bad;
  value = v;
  return RealStatus::ok;
}

bool ParseReal(std::string_view text, double& value) {
  return ParseRealStatus(text, value) == RealStatus::ok;
}

bool ParseInteger(std::string_view text, std::int64_t& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  if (text.empty()) return false;
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v, 10);
  // Overflow sets ec too: 9223372036854775808 is rejected, not wrapped.
  if (ec != std::errc() || ptr != last) return false;
  value = v;
  return true;
}

void AppendPrintableOrHex(std::string& out, char ch) {
  static const char kHex[] = "0123456789abcdef";
  // Where char is signed, byte 0xe9 would be negative and its shifted value no valid index into
  // kHex.
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 0x20 && c < 0x7f) {
    out += ch;
  } else {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

std::string QuotedEscaped(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Only the backslash is added here; the character itself is printable and follows unchanged.
    if (ch == '\\' || ch == '"') out += '\\';
    AppendPrintableOrHex(out, ch);
  }
  out += '"';
  return out;
}

std::string ShortestReal(double v) {
  return std::isfinite(v) ? shortest_text(v) : "null";
}

std::string MessageReal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return ShortestReal(v);
}

}  // namespace common
