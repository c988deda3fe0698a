// The batch driver's loop (see driver.h).
#include "driver.h"

#include <charconv>
#include <cmath>
#include <span>
#include <string>

#include "records.h"
#include "upperlim.h"

namespace driver {
namespace {

// Per-run state: the event fractions (index 0 .. 12), the background fractions (never filled:
// mub is 0, so UpperLim neither reads nor writes them) and the previous event count.
double fc[13] = {};
double fb[13] = {};
std::int64_t n = 0;

constexpr int kValues = 14;

std::string number_text(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The warning line of decision 4: decreasing fractions, fractions outside [0, 1], and a mu0 that
// is not a positive finite number. Nothing is written when the hypothesis has none of these.
void warn_about_values(std::int64_t k, double mu0) {
  std::string problems;
  auto add = [&problems](const std::string& p) {
    if (!problems.empty()) problems += "; ";
    problems += p;
  };
  for (std::int64_t i = 1; i <= n; ++i)
    if (!(fc[i] >= 0.0 && fc[i] <= 1.0))
      add("fraction " + std::to_string(i) + " = " + number_text(fc[i]) + " lies outside [0, 1]");
  for (std::int64_t i = 2; i <= n; ++i)
    if (fc[i] < fc[i - 1])
      add("fraction " + std::to_string(i) + " = " + number_text(fc[i]) + " is below fraction " +
          std::to_string(i - 1) + " = " + number_text(fc[i - 1]));
  if (!(mu0 > 0.0 && std::isfinite(mu0))) add("mu0 = " + number_text(mu0) + " is not a positive finite number");
  if (!problems.empty())
    records::standard_output().write_record("hypothesis " + std::to_string(k) + ": warning: " + problems);
}

}  // namespace

std::int64_t event_count(const double* f) {
  for (std::int64_t i = 1; i <= 11; ++i)
    if (f[i] > kLastFractionThreshold) return i;
  return 0;
}

double cross_section_limit(double sigma0, double mu0, double fc0) { return (sigma0 / mu0) * fc0; }

void run_batch() {
  static const records::Format out_format("(D12.3,F7.3,2I4,F8.3)");
  auto in = records::InputFile::open_existing("ULinput");
  auto out = records::OutputFile::open_existing("ULoutput");
  out->lock_exclusive();  // a second run in this folder stops here, before ULoutput is cut
  double sigma0 = 0.0, mw = 0.0, mu0 = 0.0;
  double* const targets[kValues] = {&sigma0, &mw,     &mu0,    &fc[1], &fc[2],  &fc[3],  &fc[4],
                                    &fc[5],  &fc[6],  &fc[7],  &fc[8], &fc[9],  &fc[10], &fc[11]};
  for (std::int64_t k = 1;; ++k) {
    if (in->read_list(targets) == records::ReadStatus::end_of_file) {
      if (const std::size_t j = in->last_list_items(); j > 0)
        records::standard_output().write_record("ULinput ends inside hypothesis " + std::to_string(k) + " after " +
                                                std::to_string(j) + " of 14 values; it is not processed");
      break;
    }
    if (in->last_list_first_record() != in->last_list_last_record())
      records::standard_output().write_record("hypothesis " + std::to_string(k) + ": values read from lines " +
                                              std::to_string(in->last_list_first_record()) + " to " +
                                              std::to_string(in->last_list_last_record()));
    fc[0] = 0.0;
    n = event_count(fc);
    if (n == 0) {
      n = 11;
      records::standard_output().write_record("hypothesis " + std::to_string(k) +
                                              ": no fraction above 0.9999; all eleven fractions taken as events");
    }
    fc[n + 1] = 1.0;
    warn_about_values(k, mu0);
    std::int64_t iflag = 0;
    const double fc0 = UpperLim(cl, ifmin, n, std::span<double>(fc), mub, std::span<double>(fb), iflag);
    const double sigma = cross_section_limit(sigma0, mu0, fc0);
    out->write(out_format, {sigma, mw, iflag, n, fc0});
  }
  out->close();
}

}  // namespace driver
