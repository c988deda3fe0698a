// Text of numbers shared by the programs and libraries above the ground floor.
#pragma once

#include <charconv>
#include <string>

namespace common {

// The shortest text that reads back to the same double: std::to_chars' round-trip form
// ("1e-45", "0.9", "150"; "inf", "-inf", "nan" and "-nan" for those). The project's one
// formatter of this kind: reports, messages, JSON numbers and file names all use it.
inline std::string shortest_text(double v) {
  char buf[32];  // the longest shortest form of a double, "-2.2250738585072014e-308", is 24
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace common
