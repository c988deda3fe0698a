// Tests of the bracketing root finder RZERO with functions of the tests' own. The exact call
// sequences are traced by hand from the step rules (bisection, interpolation, confirmation) on
// fixtures whose arithmetic is exact in binary; the properties at the end hold for any function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/records.h"
#include "upperlim/rzero.h"

namespace {

constexpr double eps10 = 0x1p-10;  // relative accuracy used by the fixtures (exact in binary)

const char* const same_sign_line = " ***** Modified RZERO ... F(A) AND F(B) HAVE THE SAME SIGN\n";
const char* const too_many_line = " ***** Modified RZERO ... TOO MANY FUNCTION CALLS\n";

struct Call {
  double x;
  std::int32_t index;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "(" << c.x << ", " << c.index << ")";
}

// A function that records every call made to it.
class Recorder {
 public:
  explicit Recorder(std::function<double(double)> g) : g_(std::move(g)) {}
  double operator()(double& x, std::int32_t& index) {
    calls_.push_back({x, index});
    return g_(x);
  }
  const std::vector<Call>& calls() const { return calls_; }

 private:
  std::function<double(double)> g_;
  std::vector<Call> calls_;
};

struct Outcome {
  double x0 = -1.0;
  double r = -1.0;
  std::vector<Call> calls;
  std::string out;
};

Outcome run(double a, double b, double eps, std::int32_t mxf, std::function<double(double)> g) {
  Outcome o;
  Recorder f(std::move(g));
  testing::internal::CaptureStdout();
  RZERO(a, b, o.x0, o.r, eps, mxf, f);
  records::standard_output().flush();
  o.out = testing::internal::GetCapturedStdout();
  o.calls = f.calls();
  return o;
}

double line(double x) { return x - 0.375; }

// 4x - 1 with a flat shelf at +2^-12 on (0.2, 0.3): the sign changes only at the jump x = 0.2,
// and a confirming probe from an estimate near 0.25 finds no sign change.
double shelf(double x) { return (x > 0.2 && x < 0.3) ? 0x1p-12 : 4.0 * x - 1.0; }

// 4x - 1 with a gentle positive ramp 2^-8 (x - 0.1875) on (0.2, 0.3) instead (2^-12 at 0.25):
// the ramp's own zero lies outside it, the sign still changes only at the jump x = 0.2.
double ramp(double x) { return (x > 0.2 && x < 0.3) ? 0x1p-8 * (x - 0.1875) : 4.0 * x - 1.0; }

// ---- exact call sequences ----

TEST(Rzero, CollinearPointsGiveTheZeroOfTheirLine) {
  // [0, 1]: midpoint 0.5; the points (0, -3/8), (1, 5/8), (1/2, 1/8) lie on one line, ca = 0,
  // and step 6.3 gives its zero 3/8; the estimate moves by 1/8, so 3/8 is evaluated (counted),
  // the next parabola (again a line) returns 3/8 with r = 0, the confirmation finds f = 0.
  const Outcome o = run(0.0, 1.0, eps10, 500, line);
  const std::vector<Call> expected = {{0.0, 1}, {1.0, 2}, {0.5, 2}, {0.375, 2}, {0.375, 2},
                                      {0.375, 3}};
  EXPECT_EQ(o.calls, expected);
  EXPECT_EQ(o.x0, 0.375);
  EXPECT_EQ(o.r, eps10 * 1.375);
  EXPECT_EQ(o.out, "");
}

TEST(Rzero, ReversedBracketBehavesAsTheOrderedOne) {
  const Outcome forward = run(0.0, 1.0, eps10, 500, line);
  const Outcome reversed = run(1.0, 0.0, eps10, 500, line);
  EXPECT_EQ(reversed.calls, forward.calls);
  EXPECT_EQ(reversed.x0, forward.x0);
  EXPECT_EQ(reversed.r, forward.r);
}

TEST(Rzero, ARootAtEitherEndIsNoFailure) {
  // f(0) = 0: the product fa fb = 0 passes; the line through (0, 0), (1, 1), (1/2, 1/2) gives 0,
  // which is evaluated (counted) and then confirmed at -0 (the line's zero -cc/cb).
  const Outcome lower = run(0.0, 1.0, eps10, 500, [](double x) { return x; });
  const std::vector<Call> lower_calls = {{0.0, 1}, {1.0, 2}, {0.5, 2}, {0.0, 2}, {0.0, 2},
                                         {0.0, 3}};
  EXPECT_EQ(lower.calls, lower_calls);
  EXPECT_EQ(lower.x0, 0.0);
  EXPECT_EQ(lower.r, eps10);
  EXPECT_EQ(lower.out, "");

  // f(1) = 0: the first line already gives 1, which coincides with x2 (r = 0) and is confirmed.
  const Outcome upper = run(0.0, 1.0, eps10, 500, [](double x) { return x - 1.0; });
  const std::vector<Call> upper_calls = {{0.0, 1}, {1.0, 2}, {0.5, 2}, {1.0, 2}, {1.0, 3}};
  EXPECT_EQ(upper.calls, upper_calls);
  EXPECT_EQ(upper.x0, 1.0);
  EXPECT_EQ(upper.r, 2.0 * eps10);
  EXPECT_EQ(upper.out, "");
}

TEST(Rzero, ABracketNarrowerThanTheToleranceReturnsItsMidpoint) {
  // Half-width 2^-21 <= eps (|x0| + 1): no counted evaluation, one final call at the midpoint.
  const double a = 1.0;
  const double b = 1.0 + 0x1p-20;
  const double mid = 1.0 + 0x1p-21;
  const Outcome o = run(a, b, eps10, 0, [](double x) { return x - (1.0 + 0x1p-22); });
  const std::vector<Call> expected = {{a, 1}, {b, 2}, {mid, 3}};
  EXPECT_EQ(o.calls, expected);
  EXPECT_EQ(o.x0, mid);
  EXPECT_EQ(o.r, eps10 * (mid + 1.0));
  EXPECT_EQ(o.out, "");
}

TEST(Rzero, NoSignChangeWritesTheSameSignMessage) {
  // Only the two ends are evaluated; r = -2 (xb - xa).
  const Outcome o = run(2.0, -1.0, eps10, 500, [](double x) { return x * x + 1.0; });
  const std::vector<Call> expected = {{-1.0, 1}, {2.0, 2}};
  EXPECT_EQ(o.calls, expected);
  EXPECT_EQ(o.out, same_sign_line);
  EXPECT_EQ(o.x0, 0.0);
  EXPECT_EQ(o.r, -6.0);

  // a = b: r = -2 * 0 = -0, negative only by its sign bit.
  const Outcome point = run(0.5, 0.5, eps10, 500, [](double x) { return x; });
  EXPECT_EQ(point.out, same_sign_line);
  EXPECT_EQ(point.x0, 0.0);
  EXPECT_EQ(point.r, 0.0);
  EXPECT_TRUE(std::signbit(point.r));
}

TEST(Rzero, AConfirmationWithoutSignChangeCountsTwoAndSearchesOnFromTheProbe) {
  // Hand trace, alike for shelf and ramp on [0, 1]: ends (0, -1), (1, 3); the midpoint 0.5
  // gives 1 (counted, 1); the line through the three points gives 0.25, f = 2^-12 (counted, 2);
  // the parabola through (1, 3), (0.5, 1), (0.25, 2^-12) has its zero at
  // x5 = 0.24993894496785160633 (50-digit solution of the quadratic), within ee of 0.25, so x5
  // is confirmed: f(x5) > 0 with fa < 0 sends the probe down to x5 - ee, where f is again
  // positive: no sign change, counted 2 (total 4), the probe becomes the upper bracket end and
  // the search goes on from the points (0.25, x5, probe) without a new evaluation.
  // - shelf: the three values are equal (ca = cb = 0), so the next call bisects [0, probe].
  // - ramp: the three points lie on the line 2^-8 (x - 0.1875) (values and differences exact
  //   by Sterbenz's lemma, so ca = 0), and the next call is at its zero 0.1875.
  struct Case {
    const char* name;
    double (*g)(double);
    bool bisects;
  };
  const Case cases[] = {{"shelf", shelf, true}, {"ramp", ramp, false}};
  for (const Case& c : cases) {
    const Outcome o = run(0.0, 1.0, eps10, 500, c.g);
    ASSERT_GE(o.calls.size(), 7U) << c.name;
    const std::vector<Call> head(o.calls.begin(), o.calls.begin() + 4);
    const std::vector<Call> expected_head = {{0.0, 1}, {1.0, 2}, {0.5, 2}, {0.25, 2}};
    EXPECT_EQ(head, expected_head) << c.name;
    const double x5 = o.calls[4].x;
    // Rounding: -u3 + sqrt(u4) cancels two terms near 1536 (ulp 2.3e-13).
    EXPECT_NEAR(x5, 0.24993894496785160633, 1e-12) << c.name;
    EXPECT_EQ(o.calls[4].index, 2) << c.name;
    const double probe = x5 - eps10 * (x5 + 1.0);
    EXPECT_EQ(o.calls[5], (Call{probe, 2})) << c.name;
    EXPECT_EQ(o.calls[6].index, 2) << c.name;
    if (c.bisects) {
      EXPECT_EQ(o.calls[6].x, 0.5 * probe) << c.name;
    } else {
      // -cc/cb from rounded sums near 0.5 whose difference is about 1.3e-3: relative 1e-13.
      EXPECT_NEAR(o.calls[6].x, 0.1875, 1e-13) << c.name;
    }

    // The search ends at the jump, within the accuracy returned.
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.calls.back(), (Call{o.x0, 3})) << c.name;
    EXPECT_LE(std::fabs(o.x0 - 0.2), o.r) << c.name;
  }
}

TEST(Rzero, TooManyCountedEvaluationsWriteTheMessageWithTheBracketReached) {
  // Counted evaluations of the traces above: line 2 (3/8 found on the second); shelf and ramp
  // 4 by the unsuccessful confirmation and 5 at the following evaluation. The limit check comes
  // before the bracket is updated.
  struct Case {
    const char* name;
    double (*g)(double);
    std::int32_t mxf;
    std::size_t calls;  // evaluations made before the stop
    double r;           // -0.5 |xb - xa| for a fixed bracket
    bool probe_end;     // the bracket is [0, probe] instead: r = -0.5 probe
  };
  const Case cases[] = {
      {"line", line, 0, 3, -0.5, false},    // first count exceeds 0; bracket still [0, 1]
      {"line", line, 1, 4, -0.25, false},   // second count; bracket [0, 0.5]
      {"shelf", shelf, 1, 4, -0.25, false}, // second count; bracket [0, 0.5]
      {"shelf", shelf, 2, 6, 0.0, true},    // the confirmation's 2 make 4 > 2
      {"shelf", shelf, 3, 6, 0.0, true},    // 4 > 3
      {"shelf", shelf, 4, 7, 0.0, true},    // 4 passes; the bisection's count 5 > 4
      {"ramp", ramp, 3, 6, 0.0, true},      // as shelf: 4 > 3
      {"ramp", ramp, 4, 7, 0.0, true},      // 4 passes; the count 5 at the line's zero > 4
  };
  // The probe x5 - ee is the same for both fixtures (their first five calls agree).
  const double probe = run(0.0, 1.0, eps10, 500, shelf).calls.at(5).x;
  for (const Case& c : cases) {
    const Outcome o = run(0.0, 1.0, eps10, c.mxf, c.g);
    const double expected_r = c.probe_end ? -0.5 * probe : c.r;
    EXPECT_EQ(o.out, too_many_line) << c.name << " mxf " << c.mxf;
    EXPECT_EQ(o.calls.size(), c.calls) << c.name << " mxf " << c.mxf;
    EXPECT_EQ(o.x0, 0.0) << c.name << " mxf " << c.mxf;
    EXPECT_EQ(o.r, expected_r) << c.name << " mxf " << c.mxf;
    for (const Call& call : o.calls) EXPECT_NE(call.index, 3) << c.name << " mxf " << c.mxf;
  }
  // One more allowed evaluation and the line succeeds.
  EXPECT_EQ(run(0.0, 1.0, eps10, 2, line).out, "");
}

// ---- properties for any function ----

struct Subject {
  const char* name;
  double a, b, eps;
  double root;  // where the sign changes
  double (*g)(double);
};

const Subject subjects[] = {
    {"line", 0.0, 1.0, eps10, 0.375, line},
    {"shelf", 0.0, 1.0, eps10, 0.2, shelf},
    // Newton's cubic x^3 - 2x - 5, root 2.0945514815423265 (classical value, 17 digits).
    {"cubic", 2.0, 3.0, 1e-12, 2.0945514815423265,
     [](double x) { return (x * x - 2.0) * x - 5.0; }},
    {"exp", 0.0, 1.0, 1e-9, 0.6931471805599453, [](double x) { return std::exp(x) - 2.0; }},
    {"steep", -1.0, 2.0, 1e-6, 0.3, [](double x) { return std::cbrt(x - 0.3); }},
    {"flat ninth power", 0.0, 1.0, 1e-4, 0.3, [](double x) { return std::pow(x - 0.3, 9); }},
    {"step", 3.0, -2.0, 1e-8, 0.1, [](double x) { return x < 0.1 ? -1.0 : 1.0; }},
    {"decreasing", 0.0, 10.0, static_cast<double>(1e-4f), 7.5, [](double x) { return 7.5 - x; }},
    {"sigmoid", -1.0, 2.0, 1e-8, 0.3, [](double x) { return std::tanh(40.0 * (x - 0.3)); }},
    {"fast exponential", 0.0, 1.0, 1e-10, 0.034657359027997264,  // ln 2 / 20
     [](double x) { return std::exp(20.0 * x) - 2.0; }},
    {"reciprocal", 0.1, 1.0, 1e-10, 1.0 / 3.0, [](double x) { return 1.0 / x - 3.0; }},
    {"kink", 0.0, 1.0, 1e-9, 0.3,
     [](double x) { return x < 0.3 ? 100.0 * (x - 0.3) : 0.01 * (x - 0.3); }},
    // Roots closer to an end than the tolerance: the confirming probe would pass the end.
    {"root just below the upper end", 0.0, 1.0, 1e-3, 0.9995,
     [](double x) { return std::exp(x) - std::exp(0.9995); }},
    {"root just above the lower end", 0.0, 1.0, 1e-3, 0.0005,
     [](double x) { return std::exp(x) - std::exp(0.0005); }},
    {"concave", 0.0, 4.0, 1e-9, 2.0, [](double x) { return std::sqrt(x) - std::sqrt(2.0); }},
    {"odd cubic", -2.0, 1.0, 1e-9, -0.5,
     [](double x) { return std::pow(x + 0.5, 3) + 1e-3 * (x + 0.5); }},
};

TEST(Rzero, EveryRunKeepsTheCallIndicesLimitsAndAccuracy) {
  for (const Subject& s : subjects) {
    Outcome previous;
    bool previous_success = false;
    for (std::int32_t mxf = 0; mxf <= 60; ++mxf) {
      const Outcome o = run(s.a, s.b, s.eps, mxf, s.g);
      const std::string where = std::string(s.name) + " mxf " + std::to_string(mxf);
      ASSERT_GE(o.calls.size(), 2U) << where;
      EXPECT_LE(o.calls.size(), static_cast<std::size_t>(mxf) + 5) << where;
      EXPECT_EQ(o.calls[0], (Call{std::fmin(s.a, s.b), 1})) << where;
      EXPECT_EQ(o.calls[1], (Call{std::fmax(s.a, s.b), 2})) << where;
      int index1 = 0;
      int index3 = 0;
      int outside = 0;
      for (const Call& c : o.calls) {
        index1 += c.index == 1;
        index3 += c.index == 3;
        outside += !(c.x >= std::fmin(s.a, s.b) && c.x <= std::fmax(s.a, s.b));
      }
      EXPECT_EQ(outside, 0) << where;
      EXPECT_EQ(index1, 1) << where;
      const bool success = !std::signbit(o.r);
      if (success) {
        EXPECT_EQ(o.out, "") << where;
        EXPECT_EQ(index3, 1) << where;
        EXPECT_EQ(o.calls.back(), (Call{o.x0, 3})) << where;
        EXPECT_EQ(o.r, s.eps * (std::fabs(o.x0) + 1.0)) << where;
        EXPECT_LE(std::fabs(o.x0 - s.root), o.r) << where;
      } else {
        EXPECT_EQ(o.out, too_many_line) << where;
        EXPECT_EQ(index3, 0) << where;
        EXPECT_EQ(o.x0, 0.0) << where;
        EXPECT_LT(o.r, 0.0) << where;
        EXPECT_LE(o.calls.size(), static_cast<std::size_t>(mxf) + 4) << where;
      }
      // The limit only cuts the search short: a failed run's calls start the next run's, and
      // a successful run stays the same with a larger limit.
      if (mxf > 0) {
        if (previous_success) {
          EXPECT_TRUE(success) << where;
          EXPECT_EQ(o.calls, previous.calls) << where;
        } else {
          ASSERT_GE(o.calls.size(), previous.calls.size()) << where;
          EXPECT_TRUE(std::equal(previous.calls.begin(), previous.calls.end(), o.calls.begin()))
              << where;
        }
      }
      previous = o;
      previous_success = success;
    }
    EXPECT_TRUE(previous_success) << s.name << " does not converge within 60 counted calls";
  }
}

TEST(Rzero, AnInterpolatedZeroOutsideTheBracketFallsBackToBisection) {
  // Hand traces on [0, 1], the parabolas' zeros solved to 40 digits:
  // - sqrt(x) - 1/8 (root 1/64): midpoint 0.5 (bracket [0, 0.5]); the parabola through
  //   (0, .), (1, .), (0.5, .) gives x4 = 0.07062467173529167344 (bracket [0, x4]); the next,
  //   through (1, .), (0.5, .), (x4, .), has its zero on the estimate's side at -0.03897, below
  //   the bracket, so the fifth call is the midpoint of [0, x4].
  // - sqrt(1 - x) - 1/16 (root 255/256): midpoint 0.5 (bracket [0.5, 1]); then
  //   x4 = 0.96527115631129252674 and x5 = 0.98877039449153738854 (brackets [x4, 1], [x5, 1]);
  //   the parabola through (0.5, .), (x4, .), (x5, .) gives 1.000884, above the bracket, so the
  //   sixth call is the midpoint of [x5, 1].
  struct Case {
    const char* name;
    double (*g)(double);
    std::vector<double> interpolated;  // the estimates evaluated after the midpoint 0.5
    bool above;                        // the bracket left is [last estimate, 1], else [0, it]
    double root;
  };
  const Case cases[] = {
      {"below", [](double x) { return std::sqrt(x) - 0.125; }, {0.07062467173529167344}, false,
       1.0 / 64.0},
      {"above", [](double x) { return std::sqrt(1.0 - x) - 0.0625; },
       {0.96527115631129252674, 0.98877039449153738854}, true, 255.0 / 256.0},
  };
  for (const Case& c : cases) {
    const Outcome o = run(0.0, 1.0, eps10, 500, c.g);
    const std::size_t n = c.interpolated.size();
    ASSERT_GE(o.calls.size(), 4 + n) << c.name;
    const std::vector<Call> head(o.calls.begin(), o.calls.begin() + 3);
    const std::vector<Call> expected_head = {{0.0, 1}, {1.0, 2}, {0.5, 2}};
    EXPECT_EQ(head, expected_head) << c.name;
    for (std::size_t i = 0; i < n; ++i) {
      // Coefficients from values of size 1 and a square root: a few ulps of the result.
      EXPECT_NEAR(o.calls[3 + i].x, c.interpolated[i], 1e-14) << c.name << " estimate " << i;
      EXPECT_EQ(o.calls[3 + i].index, 2) << c.name;
    }
    const double last = o.calls[2 + n].x;
    const double midpoint = c.above ? 0.5 * (last + 1.0) : 0.5 * (0.0 + last);
    EXPECT_EQ(o.calls[3 + n], (Call{midpoint, 2})) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_LE(std::fabs(o.x0 - c.root), o.r) << c.name;
  }
}

TEST(Rzero, ZeroToleranceStaysInsideTheBracketAndEndsByTheRules) {
  // eps = 0 asks for the last bit: a confirming probe falls on the estimate itself, and the
  // midpoint of a bracket collapsed to two neighbouring doubles is one of them. Every
  // evaluation must still be a point of the bracket, and the run must end by success at a sign
  // change or by the limit. With the root 1/3 (not a double) the interpolation stops at a sign
  // change; with the root 0.1 (a double, f = 0 there) the collapsed bracket's midpoint is the
  // root itself, which bisection evaluates again and again until the limit.
  struct Case {
    double root;
    bool succeeds;
  };
  const Case cases[] = {{1.0 / 3.0, true}, {0.1, false}};
  for (const Case& c : cases) {
    for (const std::int32_t mxf : {40, 200}) {
      const Outcome o = run(0.0, 1.0, 0.0, mxf, [&](double x) { return x - c.root; });
      const std::string where = "root " + std::to_string(c.root) + " mxf " + std::to_string(mxf);
      EXPECT_LE(o.calls.size(), static_cast<std::size_t>(mxf) + 5) << where;
      for (const Call& call : o.calls) {
        EXPECT_TRUE(call.x >= 0.0 && call.x <= 1.0) << "call at " << call.x << ", " << where;
      }
      EXPECT_EQ(!std::signbit(o.r), c.succeeds) << where;
      if (c.succeeds) {
        EXPECT_EQ(o.r, 0.0) << where;
        EXPECT_EQ(o.out, "") << where;
        // The sign changes between x0 and one of its neighbours.
        const double g = o.x0 - c.root;
        const double below = std::nextafter(o.x0, 0.0) - c.root;
        const double above = std::nextafter(o.x0, 1.0) - c.root;
        EXPECT_TRUE(g == 0.0 || g * below <= 0.0 || g * above <= 0.0) << "x0 = " << o.x0;
      } else {
        EXPECT_EQ(o.out, too_many_line) << where;
        EXPECT_EQ(o.x0, 0.0) << where;
        // Half the width of a bracket no wider than the root's two neighbours.
        const double span = std::nextafter(c.root, 1.0) - std::nextafter(c.root, 0.0);
        EXPECT_LE(-o.r, 0.5 * span) << where;
      }
    }
  }
}

// ---- calling conventions ----

double plain_function(double& x, std::int32_t& index) {
  (void)index;
  return x - 0.375;
}

TEST(Rzero, TakesAPlainFunctionAndAnOutputThatAliasesAnInput) {
  // The engine passes a function, not an object. Here the root is written over the lower end.
  double x = 0.0;
  double r = 0.0;
  testing::internal::CaptureStdout();
  RZERO(x, 1.0, x, r, eps10, 500, plain_function);
  records::standard_output().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(x, 0.375);
  EXPECT_EQ(r, eps10 * 1.375);
}

}  // namespace
