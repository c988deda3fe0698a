// The upper-limit engine: UpperLim (argument checks, interval table, root search, multiple-root
// scan, optimum interval), the interval confidence function fup, the large-mean estimate, and
// the module-level records fupcom and upperlimcom.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fupcom.h"
#include "records/records.h"
#include "rzero.h"
#include "tables/tables.h"
#include "upperlim.h"

FupCom fupcom = {};

namespace {

UpperLimCom upperlimcom_state = {};

// Candidate total mean before the first interval size of a large-mean pass.
constexpr double kNoCandidate = 10000000000.0;

// Large-mean estimate of the limit without background, for n >= 55 events.
//
//   mu_{p+1} = min over m with f(m) > fmin of x_m / f(m),
//   x_m = m + (y^2 + sqrt((4m + y^2) y^2)) / 2,  y = y_vs_CLf(CMaxinf(cl, ifmin, mu_p), f(m)),
//
// starting from mu_1 = n; x_m is the larger root of x - |y| sqrt(x) - m = 0, the expected content
// at which m events lie |y| standard deviations low. Converged when, from the second pass on,
// |mu_p - mu_{p+1}| / mu_{p+1} < eps. Domain: fupcom.f filled for m = 0 .. n. Gives up (returns
// false) when a trial mean is below 54.5, when y_vs_CLf reports a status above 2 (after the line
// "y_vs_CLf returned with status" and the status), or after five passes (adding 1 to iflag).
// Statuses 1 and 2 of y_vs_CLf add 4 and 8 to iflag (bitwise). On convergence mu, iflagopt (the
// status of the chosen size) and fupcom.mmax (the chosen size) are written.
bool large_mean_estimate(const double& cl, const std::int64_t& ifmin, const std::int64_t& n,
                         const double& mub, std::int64_t& iflag, double& mu,
                         std::int64_t& iflagopt) {
  const double fmin = kFmin[ifmin];
  double mu0 = static_cast<double>(n);
  for (int pass = 1; pass <= 5; ++pass) {
    if (mu0 < fupcom.meanmax) return false;
    const double cmax = CMaxinf(cl, ifmin, mu0);
    double best = kNoCandidate;
    for (std::int64_t m = 0; m <= n; ++m) {
      const double fm = fupcom.f[m];
      if (!(fm > fmin)) continue;
      const double y = y_vs_CLf(cmax, fm, fupcom.istat);
      if (fupcom.istat > 2) {
        records::standard_output().write_list({"y_vs_CLf returned with status", fupcom.istat});
        return false;
      }
      iflag |= 4 * fupcom.istat;
      const double y2 = y * y;
      const double dm = static_cast<double>(m);
      const double x = dm + 0.5 * (y2 + std::sqrt((4.0 * dm + y2) * y2));
      const double mutmp = x / fm;
      if (mutmp < best) {
        best = mutmp;
        iflagopt = fupcom.istat;
        fupcom.mmax = m;
      }
    }
    if (pass > 1 && std::fabs(mu0 - best) / best < kEps) {
      mu = best;
      return true;
    }
    mu0 = std::max(best, mub);
    if (pass == 5) iflag += 1;
  }
  return false;
}

[[noreturn]] void stop_after_message() { records::normal_stop(); }

}  // namespace

const UpperLimCom& upperlimcom() { return upperlimcom_state; }

// Interval confidence function: the function whose zero is the upper limit.
//
//   fup(x) = CMax(x) - CMaxinf(cl1, if1, x),
//
// CMax(x) as computed by CMaxOfEvents for the event list in fupcom at the minimum fraction
// fmin1(if1); with a background (mub1 != 0) the interval table is first rebuilt for the trial
// total x, with weights 1 - mub1/x on the signal and mub1/x on the background fractions.
// Domain: x > 0, fupcom filled by UpperLim. Errors: a ConfLevNew status 2 gives exactly 0 with
// fupcom.istat = 5. Writes fupcom.mmax and fupcom.istat (and fupcom.f with a background).
double fup(const double& x, const std::int32_t& i) {
  static_cast<void>(i);  // the call index does not affect the value
  const double cmxinf = CMaxinf(fupcom.cl1, fupcom.if1, x);
  if (fupcom.mub1 != 0.0) {
    const double wb = fupcom.mub1 / x;
    BuildWeightedIntervalTable(fupcom.n1, fupcom.fc1, fupcom.fb1, 1.0 - wb, wb, fupcom.f);
  }
  const double fmin[1] = {fupcom.fmin1[fupcom.if1 >= 1 && fupcom.if1 <= 7 ? fupcom.if1 : 1]};
  double cmax[1] = {0.0};
  std::int64_t mmax[1] = {fupcom.mmax};
  const bool valid =
      CMaxOfEvents(x, fupcom.n1, fupcom.f, fmin, fupcom.meanmax, cmax, mmax, fupcom.istat);
  fupcom.mmax = mmax[0];
  if (!valid) return 0.0;
  return cmax[0] - cmxinf;
}

// Upper limit on the expected signal count by the optimum interval method.
//
// The limit mu solves fup(mu) = 0: below it CMax stays under its critical value, above it the
// trial mean is excluded at confidence level cl. Closed form ln(1/(1 - cl)) for n = 0; the
// large-mean estimate for mub = 0 and n >= 55 when it converges; else a bracketing root search
// on [max(mub, ln(1/(1 - cl))), n + 4 sqrt(n) + 5], followed, for limits in (2.5, max(12,
// 15 cl - 1.5)), by a scan of fup in steps of 0.01 over 3.0 from min(mu - 1.5, 2.5) for up to
// three sign changes. The result excludes the background: mu - mub.
//
// Domain and errors: see upperlim.h. The optimum interval (the first interval of the maximising
// size with the largest signal share) is left in upperlimcom().endpoints.
double UpperLim(const double& cl, const std::int64_t& ifmin, const std::int64_t& n,
                std::span<double> fc, const double& mub, std::span<double> fb,
                std::int64_t& iflag) {
  auto& out = records::standard_output();
  if (n > kMaxEvents) {
    out.write_list({n, ", the number of events, is above ", kMaxEvents});
    stop_after_message();
  }
  if (n < 0) {
    out.write_list({n, ", the number of events, is below 0"});
    stop_after_message();
  }
  const auto needed = static_cast<std::size_t>(n) + 2;
  if (fc.size() < needed) {
    records::fatal_stop("UpperLim", "the signal fraction array holds fewer than n + 2 entries");
  }
  if (mub != 0.0 && fb.size() < needed) {
    records::fatal_stop("UpperLim", "the background fraction array holds fewer than n + 2 entries");
  }

  double mucand[4] = {0.0, -1.0, -1.0, -1.0};  // entries 1 .. 3
  fupcom.meanmax = kMeanMax;
  fc[0] = 0.0;
  fc[n + 1] = 1.0;
  fupcom.mub1 = mub;
  for (int k = 1; k <= 7; ++k) fupcom.fmin1[k] = kFmin[k];
  if (mub != 0.0) {
    fb[0] = 0.0;
    fb[n + 1] = 1.0;
    std::copy_n(fc.data(), n + 2, fupcom.fc1);
    std::copy_n(fb.data(), n + 2, fupcom.fb1);
  }

  if (cl < 0.8 || cl > 0.995) {
    out.write_list({cl, " is out of the permissible confidence level range."});
    stop_after_message();
  }
  if (ifmin < 1 || ifmin > 7) {
    out.write_list({ifmin, " is out of the permissible value selecting fmin."});
    stop_after_message();
  }
  iflag = 0;

  UpperLimCom& com = upperlimcom_state;
  if (n == 0) {
    com.endpoints[1] = 0;
    com.endpoints[2] = 0;
    return std::log(1.0 / (1.0 - cl));
  }

  if (mub == 0.0) BuildIntervalTable(n, fc.data(), fupcom.f);

  std::int64_t i1 = 1;
  double mu = 0.0;
  std::int64_t iflagopt = 0;
  const bool estimated = mub == 0.0 && large_mean_estimate(cl, ifmin, n, mub, iflag, mu, iflagopt);

  if (!estimated) {
    iflagopt = 0;
    fupcom.n1 = n;
    fupcom.cl1 = cl;
    fupcom.if1 = ifmin;
    const double dn = static_cast<double>(n);
    const double topmu = dn + 4.0 * std::sqrt(dn) + 5.0;
    const double botmu = std::max(mub, std::log(1.0 / (1.0 - cl)));

    if (mub > 0.0 && fup(botmu, 1) > 0.0) {
      iflag += 192;
      return 0.0;
    }

    double r = 0.0;
    RZERO(botmu, topmu, mu, r, kEps, kMaxEvaluations, fup);
    if (r < 0.0 || fupcom.istat > 4) iflag += 64;

    // Multiple-root scan: further sign changes of fup just below and above a small limit.
    if (mu > 2.5 && mu < std::max(12.0, 15.0 * cl - 1.5)) {
      double botnow = std::min(mu - 1.5, 2.5);
      double topnow = botnow;
      double fupbot = fup(botnow, 1);
      for (int step = 0; step < 300; ++step) {
        topnow += 0.01;
        const double fupnow = fup(topnow, 1);
        if (fupbot * fupnow < 0.0) {
          double rcand = 0.0;
          RZERO(botnow, topnow, mucand[i1], rcand, kEps, kMaxEvaluations, fup);
          botnow = topnow;
          fupbot = fupnow;
          ++i1;
          if (i1 > 3) break;
        }
      }
    }
  }

  double result = mu - mub;
  if (i1 > 2) {
    // Three roots: the limit is the top of the second range of excluded means. Two roots: the
    // scan closed the range it opened, so the limit is the main root, unless the second root
    // lies above it.
    result = i1 > 3 ? mucand[3] - mub : std::max(mu, mucand[2]) - mub;
    com.exclude_low[1] = mucand[1] - mub;
    com.exclude_low[2] = mucand[2] - mub;
    iflag += 256;
  }
  iflag += 16 * iflagopt;

  // Optimum interval: the first interval of the maximising size with the largest signal share.
  const std::int64_t mmax = fupcom.mmax;
  if (mmax < 0 || mmax > n) {
    com.endpoints[1] = 0;  // no size of this event list gave a positive level
    com.endpoints[2] = 0;
  } else {
    double best = -1.0;
    std::int64_t ibest = 0;
    for (std::int64_t i = 0; i <= n - mmax; ++i) {
      const double d = fc[i + mmax + 1] - fc[i];
      if (d > best) {
        best = d;
        ibest = i;
      }
    }
    com.endpoints[1] = ibest;
    com.endpoints[2] = ibest + mmax + 1;
  }
  return result;
}
