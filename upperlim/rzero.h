// Bracketing root finder: bisection combined with quadratic interpolation, with a confirming probe
// one tolerance step beyond an accepted estimate.
//
// Contract
// - RZERO(a, b, x0, r, eps, mxf, f): f is called as f(double& x, int32_t& index) with index 1 at
//   the lower bracket end, 2 for every other evaluation of the search, 3 once at the returned root.
// - Success: x0 is the root, r = eps * (|x0| + 1) >= 0, and the last call of f is at x0 (index 3).
// - Failure: x0 = 0 and r < 0 after a one-line message on standard output: "same sign" with
//   r = -2 (xb - xa), or "too many function calls" after more than mxf counted evaluations with
//   r = -0.5 |xb - xa| of the bracket reached. At most mxf + 5 evaluations in all.
//   With a = b and f(a) != 0 the same-sign failure gives r = -0: test std::signbit(r) (or r < 0
//   together with a != b) to tell failure from success.
// - No state between calls; generic over the function object.
#pragma once

#include <cstdint>

namespace upperlim::detail {
void message_same_sign();
void message_too_many_calls();
}  // namespace upperlim::detail

template <class Fn>
void RZERO(const double& a, const double& b, double& x0, double& r, const double& eps,
           const std::int32_t& mxf, Fn&& f);

#include "upperlim/rzero_impl.h"
