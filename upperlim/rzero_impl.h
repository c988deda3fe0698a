// Body of the bracketing root finder RZERO (included by rzero.h).
#pragma once

#include <cmath>
#include <cstdint>

// RZERO: a zero of f inside the bracket [min(a, b), max(a, b)].
// Domain: f(a) and f(b) of opposite sign or one of them zero; eps > 0 relative accuracy; mxf
//   limit on counted evaluations.
// Method: bisection steps alternate with inverse-free quadratic interpolation: the parabola
//   through the last three points is written as ca x^2 + cb x + cc (times x1 - x0) and its zero
//   on the estimate's side of the axis is taken while it stays inside the bracket. Once an
//   estimate moves by no more than ee = eps (|x0| + 1), f is evaluated there and one step ee
//   beyond, towards the side the sign says; a sign change within that step (or the step
//   reaching the bracket end) accepts the estimate, otherwise the search goes on from the probe.
// Evaluations: f(xa, 1) and f(xb, 2) at the ends, f(x, 2) during the search and f(x0, 3) once at
//   an accepted root, so that state left by f belongs to the root. Counted: one per bisection or
//   interpolation evaluation, two per confirmation that shows no sign change; at most mxf + 5
//   evaluations in all.
// Errors: no sign change at the ends writes the same-sign message and returns x0 = 0,
//   r = -2 (xb - xa); more than mxf counted evaluations writes the too-many message and returns
//   x0 = 0, r = -0.5 |xb - xa| of the bracket reached. Success: r = ee for the returned x0.
template <class Fn>
void RZERO(const double& a, const double& b, double& x0, double& r, const double& eps,
           const std::int32_t& mxf, Fn&& f) {
  // Inputs are copied first: the caller may pass the same variable for an input and an output.
  const double eps_in = eps;
  const std::int32_t mxf_in = mxf;
  double xa = a < b ? a : b;
  double xb = a < b ? b : a;

  auto call = [&f](double& x, std::int32_t index) -> double { return f(x, index); };

  double fa = call(xa, 1);
  double fb = call(xb, 2);
  if (fa * fb > 0.0) {
    upperlim::detail::message_same_sign();
    r = -2.0 * (xb - xa);
    x0 = 0.0;
    return;
  }

  std::int32_t mc = 0;
  double x = 0.0;   // current estimate
  double fx = 0.0;  // f at the current estimate
  double x1 = 0.0, f1 = 0.0, x2 = 0.0, f2 = 0.0, x3 = 0.0, f3 = 0.0;
  double xx = 0.0, ff = 0.0;
  double ee = 0.0;
  double rr = 0.0;  // working accuracy

  enum class Step { bisect, evaluate, interpolate, confirm, success, too_many };
  Step step = Step::bisect;
  for (;;) {
    switch (step) {
      case Step::bisect:  // step 4
        x = 0.5 * (xa + xb);
        rr = x - xa;
        ee = eps_in * (std::fabs(x) + 1.0);
        if (rr <= ee) {
          step = Step::success;
          break;
        }
        x1 = xa;
        f1 = fa;
        x2 = xb;
        f2 = fb;
        step = Step::evaluate;
        break;

      case Step::evaluate:  // step 5
        fx = call(x, 2);
        mc = mc + 1;
        if (mc > mxf_in) {
          step = Step::too_many;
          break;
        }
        if (fx * fa > 0.0) {
          xa = x;
          fa = fx;
        } else {
          xb = x;
          fb = fx;
        }
        step = Step::interpolate;
        break;

      case Step::interpolate: {  // step 6
        double u1 = f1 - f2;
        double u2 = x1 - x2;
        double u3 = f2 - fx;
        double u4 = x2 - x;
        if (u2 == 0.0 || u4 == 0.0) {
          step = Step::bisect;
          break;
        }
        x3 = x;
        f3 = fx;
        u1 = u1 / u2;
        u2 = u3 / u4;
        const double ca = u1 - u2;
        const double cb = (x1 + x2) * u2 - (x2 + x) * u1;
        const double cc = (x1 - x) * f1 - x1 * (ca * x1 + cb);
        if (ca == 0.0) {
          if (cb == 0.0) {
            step = Step::bisect;
            break;
          }
          x = -cc / cb;
        } else {
          u3 = cb / (2.0 * ca);
          u4 = u3 * u3 - cc / ca;
          if (u4 < 0.0) {
            step = Step::bisect;
            break;
          }
          // The zero on the same side of the axis -u3 as the current estimate (sign of +-0 kept).
          x = -u3 + std::copysign(std::sqrt(u4), x + u3);
        }
        if (x < xa || x > xb) {
          step = Step::bisect;
          break;
        }
        rr = std::fmin(std::fabs(x - x3), std::fabs(x - x2));
        ee = eps_in * (std::fabs(x) + 1.0);
        if (rr > ee) {
          x1 = x2;
          f1 = f2;
          x2 = x3;
          f2 = f3;
          step = Step::evaluate;
          break;
        }
        step = Step::confirm;
        break;
      }

      case Step::confirm:  // steps 7 and 8
        fx = call(x, 2);
        if (fx == 0.0) {
          step = Step::success;
          break;
        }
        if (fx * fa < 0.0) {
          xx = x - ee;
          if (xx <= xa) {
            step = Step::success;
            break;
          }
          ff = call(xx, 2);
          xb = xx;
          fb = ff;
        } else {
          xx = x + ee;
          if (xx >= xb) {
            step = Step::success;
            break;
          }
          ff = call(xx, 2);
          xa = xx;
          fa = ff;
        }
        if (fx * ff > 0.0) {
          mc = mc + 2;
          if (mc > mxf_in) {
            step = Step::too_many;
            break;
          }
          x1 = x3;
          f1 = f3;
          x2 = x;
          f2 = fx;
          x = xx;
          fx = ff;
          step = Step::interpolate;
          break;
        }
        step = Step::success;
        break;

      case Step::success:  // step 9
        rr = ee;
        call(x, 3);
        x0 = x;
        r = rr;
        return;

      case Step::too_many:  // step 10
        upperlim::detail::message_too_many_calls();
        r = -0.5 * std::fabs(xb - xa);
        x0 = 0.0;
        return;
    }
  }
}
