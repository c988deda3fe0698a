// Text of numbers, blanks and quoting shared by the programs and libraries above the ground floor.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The shortest text that reads back to the same double: std::to_chars' round-trip form
// ("1e-45", "0.9", "150"; "inf", "-inf", "nan" and "-nan" for those). The project's one
// formatter of this kind: reports, messages, JSON numbers and file names all use it.
inline std::string shortest_text(double v) {
  char buf[32];  // the longest shortest form of a double, "-2.2250738585072014e-308", is 24
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Blank characters of an input line: space, tab, carriage return, vertical tab, form feed.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The text without its leading and trailing blanks.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Longest line of an events file (without its line end). The file is read line by line, so
// memory stays flat in its length; a longer line is rejected.
inline constexpr std::size_t kMaxLineLength = std::size_t{1} << 20;

// Parses a whole field as a finite double with std::from_chars (general format, optional leading
// '+'). Leading or trailing characters, an empty field, "nan" and "inf" are rejected (bad), and
// so is a number whose magnitude is too large or too small for a double (range); the value is
// left alone unless the result is ok.
enum class RealStatus { ok, bad, range };
RealStatus ParseRealStatus(std::string_view text, double& value);
// The same, true when ok.
bool ParseReal(std::string_view text, double& value);

// Text for a message: s between double quotes, with every byte outside printable ASCII, the
// backslash and the double quote written as escapes (\xHH, \\, \"), so that no raw byte of
// the input reaches the terminal.
std::string QuotedEscaped(std::string_view s);
// Appends byte ch to out as it is when it is printable ASCII (0x20 .. 0x7e), else as \xHH
// (lowercase hex): the one escape of the messages' texts.
void AppendPrintableOrHex(std::string& out, char ch);
// Parses a whole field as a decimal 64-bit integer (optional sign); anything else is rejected.
bool ParseInteger(std::string_view text, std::int64_t& value);

// Shortest text that reads back to the same double ("null" for non-finite values).
std::string ShortestReal(double v);
// The same for messages: non-finite values as "nan", "inf" and "-inf" (not JSON's "null").
std::string MessageReal(double v);

}  // namespace common
