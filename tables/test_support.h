// Helpers shared by the table tests (not part of any library).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace tables::testing {

inline constexpr double kEps = std::numeric_limits<double>::epsilon();

// The double a correctly rounding reader gets from `v` written as Fw.d (the fixture writers use
// printf's correctly rounded %w.df).
inline double as_written(double v, int w, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
  return std::strtod(buf, nullptr);
}
// The same through a 32-bit float target, widened.
inline double as_written_float(double v, int w, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
  return static_cast<double>(std::strtof(buf, nullptr));
}

// In a child process of a death test: standard output goes to `path`, so that the parent can
// check the message after the child has stopped.
inline void redirect_stdout(const std::string& path) {
  std::fflush(stdout);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::_Exit(99);
  ::dup2(fd, 1);
  ::close(fd);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Value at x of the quadratic through (x1, c1), (x2, c2), (x3, c3), in Newton's divided-difference
// form (an independent formula for the reference values of the parabolic interpolation).
inline double newton_quadratic(double x, double x1, double c1, double x2, double c2, double x3,
                               double c3) {
  const double d12 = (c2 - c1) / (x2 - x1);
  const double d23 = (c3 - c2) / (x3 - x2);
  const double d123 = (d23 - d12) / (x3 - x1);
  return c1 + (x - x1) * (d12 + (x - x2) * d123);
}

}  // namespace tables::testing
