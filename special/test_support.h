// Helpers shared by the special-function tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "records/records.h"

namespace special::testing {

// Runs fn and returns what it wrote to standard output through the record layer.
template <class Fn>
std::string captured_stdout(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  records::standard_output().flush();
  return ::testing::internal::GetCapturedStdout();
}

// Largest error seen over a sweep, with the argument that gave it, for failure messages.
struct Worst {
  double ratio = 0.0;  // error / tolerance
  double error = 0.0;
  double x = 0.0;
  double y = 0.0;
  void note(double err, double tol, double at_x, double at_y = 0.0) {
    if (err / tol > ratio) {
      ratio = err / tol;
      error = err;
      x = at_x;
      y = at_y;
    }
  }
};

}  // namespace special::testing
