// Fixture table writers for tests (see tables/testing.h).
#include "tables/testing.h"

#include "tables/families.h"
#include "tables/grids.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

namespace tables::testing {
namespace {

// Writes small table files in fixed-column layouts for the tests. Values come from callbacks or
// closed formulas; field_F and field_I turn them into fields, put_reals breaks the fields into
// records, and each table writer builds its whole text in memory before write_text_file stores it.
// The *_from_function writers tabulate a formula on the grid of the file, inverting it by
// bisection for the level lists and undoing a change of variable for the large-mean tables. A
// value or file that cannot be written as asked aborts the process here, so a test does not go on
// with a damaged table.
[[noreturn]] void fixture_failure(const std::string& what) {
  std::fprintf(stderr, "tables_testing: %s\n", what.c_str());
  std::abort();
}

// Fw.d field, correctly rounded (printf rounds the exact binary value). A value that needs more
// than w columns is a fixture bug.
std::string field_F(double v, int w, int d) {
  // Tested first because printf would write "inf" or "nan", which fits the field and would pass
  // the width check.
  if (!std::isfinite(v)) fixture_failure("non-finite value " + std::to_string(v));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
  // A negative value that rounds to zero is written without its sign.
  if (std::strchr(buf, '-') != nullptr && std::strtod(buf, nullptr) == 0.0) {
    // In F9.5, -0.000001 prints as -0.00000 and is written again as 0.00000.
    n = std::snprintf(buf, sizeof buf, "%*.*f", w, d, 0.0);
  }
  // printf treats w as a minimum and lets long values grow: 12345.678 just fills F9.3, while
  // 123456.789 takes 10 columns and is refused. Fields have no separators, so one extra column
  // would shift all that follow in the record.
  if (n > w) {
    fixture_failure("value " + std::string(buf) + " does not fit F" + std::to_string(w) + "." +
                    std::to_string(d));
  }
  return buf;
}

std::string field_I(long long v, int w) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%*lld", w, v);
  if (n > w) fixture_failure("integer " + std::string(buf) + " does not fit I" + std::to_string(w));
  return buf;
}

// Values written with an edit list "(nFw.d)": `per_record` fields per record, reversion to a new
// record, the last record holding the remainder. An empty list writes nothing.
void put_reals(std::string& out, std::span<const double> v, int per_record, int w, int d) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += field_F(v[i], w, d);
    // The second condition closes a short last record without doubling the newline after a full
    // one: 425 values at 10 per record give 42 full lines and one of 5.
    if ((i + 1) % static_cast<std::size_t>(per_record) == 0 || i + 1 == v.size()) out += '\n';
  }
}

std::string read_back_cwd() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) fixture_failure("cannot read the working directory: " + ec.message());
  return p.string();
}

// Needs c to rise with x on 0 .. mean. Each step halves the bracket, so about 40 steps reach the
// tolerance (2^-40 is 9.1e-13) and 200 is only a cap. A level that is not reached inside the
// bracket ends up at the mean, which is why the caller compares it with the end value first.
double bisect_level(const LevelFunction& c, int m, double mean, double level) {
  double lo = 0.0;
  double hi = mean;
  for (int it = 0; it < 200 && hi - lo > 1e-12 * mean; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (c(m, mid, mean) < level) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return 0.5 * (lo + hi);
}

// Level lists of a closed form: every level below the end value C(m, mean, mean), inverted and
// rounded to the file's 5 decimals.
LevelList lists_from_function(const LevelFunction& c, const std::vector<double>& levels) {
  // The function and the levels are captured by value, because the returned callback outlives this
  // call's arguments.
  return [c, levels](int m, int /*i*/, double mean) {
    std::vector<double> xs;
    const double top = c(m, mean, mean);
    for (double level : levels) {
      // Levels must ascend, since the first one out of reach ends the list. For an end value of
      // 0.264, levels 0.01, 0.05, 0.1, 0.2, 0.3 give four entries. The negated test also stops on
      // a NaN end value.
      if (!(level < top)) break;
      const double x = std::round(bisect_level(c, m, mean, level) * 1e5) / 1e5;
      if (!xs.empty() && !(x > xs.back())) break;  // keep the list strictly increasing
      // Rounding to 5 decimals can lift x to the mean itself; such an entry is left out.
      if (!(x < mean)) break;
      xs.push_back(x);
    }
    return xs;
  };
}

}  // namespace

// ---- Working folder ----

ScopedTableDir::ScopedTableDir() : previous_(read_back_cwd()) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/upperlim_tables_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    fixture_failure("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = buf.data();
  // The working directory belongs to the whole process: nested objects must be destroyed in
  // reverse order, and relative paths in other threads move too.
  if (chdir(path_.c_str()) != 0) fixture_failure("cannot enter " + path_);
}

ScopedTableDir::~ScopedTableDir() {
  if (chdir(previous_.c_str()) != 0) {
    std::fprintf(stderr, "tables_testing: cannot return to %s\n", previous_.c_str());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_text_file(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) fixture_failure("cannot write " + path);
  f << text;
  f.close();
  // Buffered text may reach the disk only at close, so a full disk can show up here and not at the
  // first check.
  if (!f) fixture_failure("cannot write " + path);
}

namespace {
// The same text as dir/deficit/name (the folder made when missing).
void write_deficit_copy(const std::string& dir, const std::string& name, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/deficit", ec);
  if (ec) fixture_failure("cannot make " + dir + "/deficit: " + ec.message());
  // With the same text in both places, a set reads equal critical values whether deficit_levels is
  // on or off.
  write_text_file(dir, "deficit/" + name, text);
}
}  // namespace

// ---- Grids ----

double cmax_cl(int i) { return grids::cmax_level(i); }
// These forwards take the grid points from grids.h instead of repeating its formulas; the writers
// below call them with indices from 1.
double cmax_low_cl(int i) { return grids::low_level(i); }
double cmax_low_mu(int k) { return grids::low_mean(k); }
double cmax_medium_mu(int k) { return grids::medium_mean(k); }
double cltable_mean(int i) { return grids::coarse_mean(i); }
double cltablenew_mean(int i) { return grids::fine_mean(i); }
double y_vs_clf_cl(int j) { return grids::y_level(j); }

std::vector<double> default_fmins() { return {0.0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5}; }

std::vector<double> default_main_mus() {
  std::vector<double> mus;
  for (int k = 1; k <= 49; ++k) {
    // Evenly spaced in ln(mu): k = 1 gives 54.6, k = 49 gives 5000, each mean about 1.099 times
    // the one before. Rounding to the 3 decimals of the file lets callbacks work with the very
    // means that are written.
    const double mu = 54.6 * std::pow(5000.0 / 54.6, (k - 1) / 48.0);
    mus.push_back(std::round(mu * 1000.0) / 1000.0);
  }
  return mus;
}

// ---- CMax files ----

void write_CMaxf(const std::string& dir, const CMaxfContent& c) {
  if (!c.value) fixture_failure("write_CMaxf needs a value callback");
  std::vector<double> cls = c.cls;
  if (cls.empty()) {
    for (int i = 1; i <= c.ncls; ++i) cls.push_back(cmax_cl(i));
  }
  std::vector<double> fmins = c.fmins;
  if (fmins.empty()) {
    const auto all = default_fmins();
    // Planes past the seventh get fraction 0, so a file with a plane count above 7 can be written
    // too.
    for (int j = 0; j < c.nfmin; ++j) fmins.push_back(j < 7 ? all[static_cast<std::size_t>(j)] : 0.0);
  }
  const std::vector<double> mus = c.mus.empty() ? default_main_mus() : c.mus;

  std::string out = field_I(c.ncls, 4) + field_I(c.nfmin, 4) + "\n";
  std::vector<double> head(cls);
  head.insert(head.end(), fmins.begin(), fmins.end());
  // Levels and fractions share one list: 40 levels and 7 fractions fill exactly one record of 47
  // fields.
  put_reals(out, head, 47, 6, 3);
  std::vector<double> plane(static_cast<std::size_t>(c.ncls));
  for (std::size_t k = 0; k < mus.size(); ++k) {
    out += field_F(mus[k], 9, 3) + "\n";
    for (int j = 1; j <= c.nfmin; ++j) {
      for (int i = 1; i <= c.ncls; ++i) {
        plane[static_cast<std::size_t>(i - 1)] = c.value(i, j, static_cast<int>(k) + 1);
      }
      put_reals(out, plane, 10, 9, 5);
    }
  }
  if (c.with_coefficients) {
    if (!c.a || !c.b) fixture_failure("write_CMaxf needs a and b callbacks for coefficients");
    // A mean of 0.000 stands where the next mean would, ahead of the coefficients. The pairs a, b
    // then run on across the planes without a break: 40 levels and 7 planes make 560 values in 56
    // records.
    out += field_F(0.0, 9, 3) + "\n";
    std::vector<double> ab;
    for (int j = 1; j <= c.nfmin; ++j) {
      for (int i = 1; i <= c.ncls; ++i) {
        ab.push_back(c.a(i, j));
        ab.push_back(c.b(i, j));
      }
    }
    put_reals(out, ab, 10, 9, 5);
  }
  write_text_file(dir, "CMaxf.txt", out);
}

void write_CMaxfLow(const std::string& dir, int ncls, int nfmin, int ncols,
                    const std::function<double(int, int, int)>& value) {
  std::string out;
  // An estimate of 9 characters per value, 8 per plane for newlines and 16 per mean record; 40
  // levels, 7 planes and 730 columns reserve about 1.9 MB at once. A low estimate would only cost
  // reallocations.
  out.reserve(static_cast<std::size_t>(ncols) * static_cast<std::size_t>(nfmin) *
              (static_cast<std::size_t>(ncls) * 9 + 8) + 16 * static_cast<std::size_t>(ncols));
  std::vector<double> plane(static_cast<std::size_t>(ncls));
  for (int k = 1; k <= ncols; ++k) {
    out += field_F(cmax_medium_mu(k), 9, 3) + "\n";
    for (int j = 1; j <= nfmin; ++j) {
      for (int i = 1; i <= ncls; ++i) plane[static_cast<std::size_t>(i - 1)] = value(i, j, k);
      put_reals(out, plane, 10, 9, 5);
    }
  }
  write_text_file(dir, "CMaxfLow.txt", out);
  write_deficit_copy(dir, "CMaxfLow.txt", out);
}

void write_CMaxflowNew(const std::string& dir, int ncols,
                       const std::function<double(int, int)>& value) {
  std::string out;
  std::vector<double> cl3s;
  for (int i = 1; i <= 80; ++i) cl3s.push_back(cmax_low_cl(i));
  put_reals(out, cl3s, 10, 9, 5);
  // Slot 0 holds the mean and slots 1 to 80 the values, so the level index needs no shift. The 81
  // reals take eight full records and a ninth with one value.
  std::vector<double> block(81);
  for (int k = 1; k <= ncols; ++k) {
    block[0] = cmax_low_mu(k);
    for (int i = 1; i <= 80; ++i) block[static_cast<std::size_t>(i)] = value(i, k);
    put_reals(out, block, 10, 9, 5);
  }
  write_text_file(dir, "CMaxflowNew.txt", out);
  write_deficit_copy(dir, "CMaxflowNew.txt", out);
}

void write_cmax_tables(const std::string& dir,
                       const std::function<double(double, int, double)>& crit,
                       const std::function<double(double, int)>& asym_a,
                       const std::function<double(double, int)>& asym_b) {
  CMaxfContent c;
  c.mus = default_main_mus();
  const std::vector<double> mus = c.mus;
  // Capturing by reference is sound because c is used only inside this call. The mean is looked up
  // in the same list that write_CMaxf prints.
  c.value = [&](int i, int j, int k) { return crit(cmax_cl(i), j, mus[static_cast<std::size_t>(k - 1)]); };
  if (asym_a && asym_b) {
    c.with_coefficients = true;
    c.a = [&](int i, int j) { return asym_a(cmax_cl(i), j); };
    c.b = [&](int i, int j) { return asym_b(cmax_cl(i), j); };
  }
  write_CMaxf(dir, c);
  write_CMaxfLow(dir, 40, 7, 730,
                 [&](int i, int j, int k) { return crit(cmax_cl(i), j, cmax_medium_mu(k)); });
  // This table has no fraction planes, so the critical value is taken for plane 1.
  write_CMaxflowNew(dir, 840, [&](int i, int k) { return crit(cmax_low_cl(i), 1, cmax_low_mu(k)); });
}

// The value passes through F9.5 fields, so one with more than 5 decimals is read back rounded.
void write_cmax_constant(const std::string& dir, double value) {
  write_cmax_tables(
      dir, [value](double, int, double) { return value; }, [value](double, int) { return value; },
      [](double, int) { return 0.0; });
}

// ---- CL files ----

void write_CLtable(const std::string& dir, const std::vector<double>& levels, const LevelList& xlist,
                   const std::vector<double>& muval, const std::vector<double>& cmaxval) {
  std::string out;
  std::vector<double> mv(muval), cv(cmaxval);
  // Short lists are filled with zeros and long ones cut, so that both records have exactly 70
  // fields whatever the caller passes.
  mv.resize(70, 0.0);
  cv.resize(70, 0.0);
  put_reals(out, mv, 70, 8, 4);
  put_reals(out, cv, 70, 8, 4);
  std::vector<double> lv(levels);
  lv.resize(22, 0.0);
  put_reals(out, lv, 22, 8, 5);
  for (int i = 1; i <= 41; ++i) {
    const double mean = cltable_mean(i);
    std::vector<std::vector<double>> lists(51);
    std::string head = field_F(mean, 9, 5);
    // The record of the mean carries the lengths of all 51 lists, so every list is fetched before
    // any is written. The line is 9 + 51 * 3 = 162 characters long.
    for (int m = 0; m <= 50; ++m) {
      lists[static_cast<std::size_t>(m)] = xlist(m, i, mean);
      head += field_I(static_cast<long long>(lists[static_cast<std::size_t>(m)].size()), 3);
    }
    out += head + "\n";
    // An empty list adds no record; its count of 0 in the head is the sole trace of it.
    for (const auto& l : lists) put_reals(out, l, 22, 9, 5);
  }
  write_text_file(dir, "CLtable.txt", out);
}

void write_CLtableNew(const std::string& dir, const std::vector<double>& levels,
                      const LevelList& xlist) {
  std::string out;
  std::vector<double> lv(levels);
  lv.resize(44, 0.0);
  put_reals(out, lv, 10, 9, 5);
  for (int i = 1; i <= 51; ++i) {
    const double mean = cltablenew_mean(i);
    std::vector<std::vector<double>> lists(6);
    std::string head = field_F(mean, 9, 5);
    for (int m = 0; m <= 5; ++m) {
      lists[static_cast<std::size_t>(m)] = xlist(m, i, mean);
      // The counts are 4 columns wide here, against 3 in "CLtable.txt".
      head += field_I(static_cast<long long>(lists[static_cast<std::size_t>(m)].size()), 4);
    }
    out += head + "\n";
    for (const auto& l : lists) put_reals(out, l, 10, 9, 5);
  }
  write_text_file(dir, "CLtableNew.txt", out);
}

std::vector<double> default_cltable_levels() {
  return {0.01, 0.05, 0.1,  0.2,  0.3,  0.4,  0.5,  0.6,  0.7,  0.8,  0.85,
          0.88, 0.9,  0.92, 0.94, 0.95, 0.96, 0.97, 0.98, 0.99, 0.995, 0.998};
}

std::vector<double> default_cltablenew_levels() {
  // The levels must ascend for lists_from_function. The groups add up to 3 + 15 + 4 + 7 + 7 + 8 =
  // 44, the number of fields write_CLtableNew keeps; a further level would be cut off there.
  std::vector<double> v = {0.01, 0.02, 0.05};
  for (int k = 2; k <= 16; ++k) v.push_back(0.05 * k);  // 0.1 .. 0.8
  for (double x : {0.82, 0.84, 0.86, 0.88}) v.push_back(x);
  for (int k = 89; k <= 95; ++k) v.push_back(0.01 * k);  // 0.89 .. 0.95
  for (int k = 1; k <= 7; ++k) v.push_back(0.95 + 0.005 * k);  // 0.955 .. 0.985
  for (double x : {0.99, 0.992, 0.994, 0.996, 0.997, 0.998, 0.999, 0.9995}) v.push_back(x);
  return v;  // 44 levels
}

void write_CLtable_from_function(const std::string& dir, const LevelFunction& c,
                                 const std::vector<double>& levels) {
  const auto lv = levels.empty() ? default_cltable_levels() : levels;
  write_CLtable(dir, lv, lists_from_function(c, lv));
}

void write_CLtableNew_from_function(const std::string& dir, const LevelFunction& c,
                                    const std::vector<double>& levels) {
  const auto lv = levels.empty() ? default_cltablenew_levels() : levels;
  write_CLtableNew(dir, lv, lists_from_function(c, lv));
}

double poisson_tail(int m, double mu) {
  // 1 - sum_{k <= m} e^-mu mu^k / k!, summed directly (fixtures only need ~1e-12 accuracy).
  if (mu <= 0.0) return 0.0;
  double term = std::exp(-mu);
  double sum = term;
  for (int k = 1; k <= m; ++k) {
    // Each term follows from the one before, so no factorial is formed. For m = 1, mu = 1 the sum
    // is 0.36788 + 0.36788 and the tail 0.26424.
    term *= mu / k;
    sum += term;
  }
  const double tail = 1.0 - sum;
  // Rounding can carry the sum just past 1; the tail is then 0, not negative.
  return tail < 0.0 ? 0.0 : tail;
}

double largest_gap_level(double x, double mu) {
  // C_0(x, mu) = 1 + sum_{k=1..K} e^(-k x) ((k x - mu)^k - k (k x - mu)^(k-1)) / k!, K = floor(mu/x).
  if (x <= 0.0) return 0.0;
  if (x > mu) return 1.0;
  const long kmax = static_cast<long>(std::floor(mu / x));
  double s = 1.0;
  for (long k = 1; k <= kmax; ++k) {
    const double u = k * x - mu;
    // The logarithm of k!; working with logarithms keeps large k from overflowing the factorial
    // and the power. The 1e-300 below keeps the logarithm finite at u = 0.
    const double lf = std::lgamma(static_cast<double>(k) + 1.0);
    // e^(-kx) u^(k-1) (u - k) / k!, with the sign of u^(k-1) kept apart from its logarithm.
    const double mag = std::exp(-k * x + (k - 1) * std::log(std::fabs(u) > 0 ? std::fabs(u) : 1e-300) - lf);
    double sign = (u < 0 && (k - 1) % 2 == 1) ? -1.0 : 1.0;
    // At u = 0 the factor u^(k-1) is 0 for k > 1 but 1 for k = 1. So x = mu leaves the single term
    // -e^-mu, and mu = 2 gives 1 - 0.1353 = 0.8647.
    if (u == 0.0 && k > 1) sign = 0.0;
    s += sign * mag * (u - k);
  }
  return s;
}

double proportional_level(int m, double x, double mu) {
  if (x <= 0.0) return 0.0;
  if (x > mu) return 1.0;
  // A straight line from 0 up to P(N > m) at x = mu, so an inverted level can be checked by hand:
  // m = 1, mu = 1, level 0.1 gives x = 0.1 / 0.26424 = 0.37844.
  return poisson_tail(m, mu) * x / mu;
}

// ---- Large-mean files ----

void write_ymintable(const std::string& dir, double ylow, double yhigh, int nf, int ntable,
                     const std::function<double(int, int)>& value) {
  // The fields follow the order of LargeMeanHeader: ylow, yhigh, nmin, nf, ntable, ntrials, with 0
  // and 1000 as fixed entries for nmin and ntrials.
  std::string out = field_F(ylow, 9, 5) + field_F(yhigh, 9, 5) + field_I(0, 5) + field_I(nf, 5) +
                    field_I(ntable, 5) + field_I(1000, 9) + "\n";
  std::vector<double> col(static_cast<std::size_t>(ntable));
  for (int c = 1; c <= nf; ++c) {
    for (int k = 1; k <= ntable; ++k) col[static_cast<std::size_t>(k - 1)] = value(k, c);
    put_reals(out, col, 10, 9, 6);
  }
  write_text_file(dir, "ymintable.txt", out);
}

void write_ymintable_from_function(const std::string& dir,
                                   const std::function<double(double, double)>& cinf, double ylow,
                                   double yhigh, int nf, int ntable) {
  const double dy = (yhigh - ylow) / ntable;
  write_ymintable(dir, ylow, yhigh, nf, ntable, [&](int k, int c) {
    const double f = static_cast<double>(c) / nf;
    // Row k stands for the upper end of its step: the first row lies at ylow + dy and the last at
    // yhigh.
    const double t = ylow + k * dy;
    const double flog = std::log(f);
    // Solves t = y * (1 - 0.3 ln f) - 1.7 ln f for y, as the rows are evenly spaced in t. For f =
    // 1 this is y = t; for f = 0.1 and t = 5 it is (5 - 3.914) / 1.691 = 0.642.
    return cinf((t + 1.7 * flog) / (1.0 - 0.3 * flog), f);
  });
}

void write_y_vs_CLf(const std::string& dir, int nf, const std::function<double(int, int)>& value) {
  std::vector<double> all;
  all.reserve(425 * static_cast<std::size_t>(nf));
  double lo = 0.0, hi = 0.0;
  for (int k = 1; k <= nf; ++k) {
    for (int j = 1; j <= 425; ++j) {
      const double t = value(j, k);
      all.push_back(t);
      // The first value sets both limits; starting from 0 alone would give a wrong lower limit for
      // a table of positive values.
      if (all.size() == 1 || t < lo) lo = t;
      if (all.size() == 1 || t > hi) hi = t;
    }
  }
  // The header holds the range of the values, so the whole table is computed before the first line
  // is formed.
  std::string out = field_F(lo, 9, 5) + field_F(hi, 9, 5) + field_I(0, 5) + field_I(nf, 5) +
                    field_I(425, 5) + field_I(1000, 9) + "\n";
  for (int k = 0; k < nf; ++k) {
    // Each column starts a new record, so its 425 values take 43 lines, the last with 5 values.
    put_reals(out, std::span<const double>(all).subspan(static_cast<std::size_t>(k) * 425, 425), 10, 9, 5);
  }
  write_text_file(dir, "y_vs_CLf.txt", out);
}

void write_y_vs_CLf_from_function(const std::string& dir,
                                  const std::function<double(double, double)>& y, int nf) {
  write_y_vs_CLf(dir, nf, [&](int j, int k) {
    const double f = static_cast<double>(k) / nf;
    const double flog = std::log(f);
    // The change of variable that write_ymintable_from_function undoes: f = 0.1 and y = 0.642 are
    // stored as 0.642 * 1.691 + 3.914 = 5.000.
    return y(y_vs_clf_cl(j), f) * (1.0 - 0.3 * flog) - 1.7 * flog;
  });
}

// erfc keeps its relative accuracy far down the lower tail, where 1 + erf would cancel.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double normal_quantile(double p) {
  // Written as a negation so that NaN is refused too.
  if (!(p > 0.0 && p < 1.0)) fixture_failure("normal_quantile needs 0 < p < 1");
  double lo = -40.0, hi = 40.0;
  for (int it = 0; it < 200 && hi - lo > 1e-15 * (1.0 + std::fabs(lo)); ++it) {
    const double mid = 0.5 * (lo + hi);
    if (normal_cdf(mid) < p) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return 0.5 * (lo + hi);
}

void write_all_simple_tables(const std::string& dir, double cmax) {
  write_cmax_constant(dir, cmax);
  // At x = mu both formulas give P(N > m), since largest_gap_level ends at 1 - e^-mu there.
  const LevelFunction level = [](int m, double x, double mu) {
    return m == 0 ? largest_gap_level(x, mu) : proportional_level(m, x, mu);
  };
  write_CLtable_from_function(dir, level);
  write_CLtableNew_from_function(dir, level);
  write_ymintable_from_function(dir, [](double y, double) { return normal_cdf(-y); });
  // The inverse of the function tabulated just above: level 0.95 gives y = -1.645, and
  // normal_cdf(1.645) is 0.95 again, so the two large-mean files agree with each other.
  write_y_vs_CLf_from_function(dir, [](double cl, double) { return -normal_quantile(cl); });
}

// ---- Module resets ----

void reset_CMaxinf() { DefaultTablesAccess::reset_cmax(); }
void reset_y_vs_CLf() { DefaultTablesAccess::reset_y_vs_clf(); }
void reset_ConfLev() { DefaultTablesAccess::reset_conflev(); }
void reset_ConfLevNew() { DefaultTablesAccess::reset_conflevnew(); }
void reset_Cinf() { DefaultTablesAccess::reset_cinf(); }

// Brings back zeroed tables and both option switches on, but not the folder: once a family was
// loaded, set_default_table_folder still refuses.
void reset_all() {
  reset_CMaxinf();
  reset_y_vs_CLf();
  reset_ConfLev();
  reset_ConfLevNew();
  reset_Cinf();
}

std::string sha256sum(const std::string& path) {
  std::string out;
  if (std::FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // The digest is the first 64 characters, ahead of the file name. If the command gave no output
  // this is an empty string, which matches no digest.
  return out.substr(0, 64);
}

}  // namespace tables::testing
