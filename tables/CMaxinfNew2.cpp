// CMaxinf: critical value of CMax at a confidence level, minimum-fraction plane and mean, from the
// three tables "CMaxf.txt" (main table over log-spaced means, asymptotic coefficients),
// "CMaxfLow.txt" (medium means, up to 54.5) and "CMaxflowNew.txt" (low means, up to 12).
#include <cmath>
#include <span>

#include "records/records.h"
#include "tables/families.h"
#include "tables/lookups.h"
#include "tables/table_util.h"
#include "tables/tables.h"

namespace {

using tables::CMaxFamily;
constexpr int kRows = CMaxFamily::kRows;
constexpr int kPlanes = CMaxFamily::kPlanes;
constexpr int kMainCols = CMaxFamily::kMainCols;
constexpr int kMediumCols = CMaxFamily::kMediumCols;
constexpr int kLowCols = CMaxFamily::kLowCols;
constexpr double mucut = tables::grids::kMediumMeanTop;  // highest mean served by table2
constexpr double mucut3 = tables::grids::kLowMeanTop;    // highest mean served by table3

constexpr const char* kMainFile = "CMaxf.txt";
constexpr const char* kMediumFile = "CMaxfLow.txt";
constexpr const char* kLowFile = "CMaxflowNew.txt";
// The same two tables computed through the levels near the whole range from their deficit
// (TableOptions::deficit_levels): read in their place when that option is on.
constexpr const char* kMediumDeficitFile = tables::kDeficitTableFileNames[0];
constexpr const char* kLowDeficitFile = tables::kDeficitTableFileNames[1];

// True when the file holds at least one more record: one field is read with end-of-file report.
bool another_record(records::InputFile& in, const records::Format& fmt) {
  double dummy = 0.0;
  return in.read(fmt, {dummy}, true) == records::ReadStatus::done;
}

// "CMaxf.txt": (2I4) ncls, nfmin; (47F6.3) cls then fmins; then blocks of a mean (F9.3) and, per
// plane, the ncls values (10F9.5); a zero mean introduces the coefficients a(i, j), b(i, j),
// (10F9.5), plane by plane and row by row, and ends the reading, as does the end of the file
// where a mean is expected or inside the coefficients. Counts that do not fit (ncls outside
// 2 .. 40, nfmin outside 1 .. 7, more than 50 mean records, fewer than 4 mean columns) end the run
// with the fatal stop.
void load_main(const tables::detail::LoadContext& ctx, CMaxFamily& c) {
  c.nmus = 0;
  c.a[0][0] = 0.0;
  auto in = ctx.open_input(kMainFile);
  const records::Format fhead("(2I4)");
  const records::Format flev("(47F6.3)");
  const records::Format fmean("(F9.3)");
  const records::Format fval("(10F9.5)");
  in->read(fhead, {c.ncls, c.nfmin});
  if (c.ncls < 2 || c.ncls > kRows) tables::detail::reject_count(kMainFile, "ncls", c.ncls, 2, kRows);
  if (c.nfmin < 1 || c.nfmin > kPlanes) {
    tables::detail::reject_count(kMainFile, "nfmin", c.nfmin, 1, kPlanes);
  }
  const auto ncls = static_cast<std::size_t>(c.ncls);
  const auto nfmin = static_cast<std::size_t>(c.nfmin);
  in->read(flev, {std::span<double>(c.cls, ncls), std::span<double>(c.fmins, nfmin)});

  for (int records_read = 0;; ++records_read) {
    if (records_read == kMainCols) {
      if (another_record(*in, fmean)) {
        tables::detail::reject_count(kMainFile, "mean records", kMainCols + 1, 1, kMainCols);
      }
      break;
    }
    double mean = 0.0;
    if (in->read(fmean, {mean}, true) == records::ReadStatus::end_of_file) break;
    const auto k = static_cast<std::size_t>(c.nmus);
    c.mus[k] = mean;
    if (mean != 0.0) {
      c.logmu[k] = std::log(mean);
      for (std::size_t j = 0; j < nfmin; ++j) in->read(fval, {std::span<double>(c.table[k][j], ncls)});
      ++c.nmus;
      continue;
    }
    // Coefficients: staged in file order with the current values, so that an end of file inside
    // the read leaves the entries it did not reach as they were.
    double ab[2 * kRows * kPlanes];
    std::size_t n = 0;
    for (std::size_t j = 0; j < nfmin; ++j) {
      for (std::size_t i = 0; i < ncls; ++i) {
        ab[n++] = c.a[j][i];
        ab[n++] = c.b[j][i];
      }
    }
    in->read(fval, {std::span<double>(ab, n)}, true);
    n = 0;
    for (std::size_t j = 0; j < nfmin; ++j) {
      for (std::size_t i = 0; i < ncls; ++i) {
        c.a[j][i] = ab[n++];
        c.b[j][i] = ab[n++];
      }
    }
    break;
  }
  if (c.nmus < 4) tables::detail::reject_count(kMainFile, "mean columns", c.nmus, 4, kMainCols);
  c.imu24 = c.nmus / 2;
  c.imu14 = c.imu24 / 2;
  c.imu34 = 3 * c.nmus / 4;
  ctx.finish(*in);
}

// "CMaxfLow.txt": blocks of a mean (F9.3, discarded) and, per plane, the ncls values (10F9.5),
// until the end of the file where a mean is expected. More than 730 blocks, or fewer than the 723
// that the lookup reads, end the run.
void load_medium(const tables::detail::LoadContext& ctx, CMaxFamily& c) {
  const char* const file = ctx.options.deficit_levels ? kMediumDeficitFile : kMediumFile;
  auto in = ctx.open_input(file);
  const records::Format fmean("(F9.3)");
  const records::Format fval("(10F9.5)");
  const auto ncls = static_cast<std::size_t>(c.ncls);
  c.nmus2 = 0;
  for (int k = 0;; ++k) {
    if (k == kMediumCols) {
      if (another_record(*in, fmean)) {
        tables::detail::reject_count(file, "column blocks", kMediumCols + 1, 1, kMediumCols);
      }
      break;
    }
    double mean = 0.0;
    if (in->read(fmean, {mean}, true) == records::ReadStatus::end_of_file) break;
    for (std::int64_t j = 0; j < c.nfmin; ++j) {
      in->read(fval, {std::span<double>(c.table2[k][j], ncls)});
    }
    ++c.nmus2;
  }
  if (c.nmus2 < tables::grids::kMediumColumnsNeeded) {
    tables::detail::reject_count(file, "column blocks", c.nmus2, tables::grids::kMediumColumnsNeeded,
                                 kMediumCols);
  }
  ctx.finish(*in);
}

// "CMaxflowNew.txt": the 80 levels cl3s (10F9.5), then blocks of 81 values (10F9.5): the mean and
// the 80 critical values, until the end of the file anywhere in a block; nmus3 counts the complete
// blocks. More than 840 blocks, or fewer than the 834 that the lookup reads, end the run. Then the
// lowest row is forced to 0.8 in columns 2 .. 112 (means 1.6125 .. 2.9875).
void load_low(const tables::detail::LoadContext& ctx, CMaxFamily& c) {
  c.nmus3 = 0;
  const char* const file = ctx.options.deficit_levels ? kLowDeficitFile : kLowFile;
  auto in = ctx.open_input(file);
  const records::Format fval("(10F9.5)");
  in->read(fval, {std::span<double>(c.cl3s)});
  for (int k = 0;; ++k) {
    if (k == kLowCols) {
      if (another_record(*in, fval)) {
        tables::detail::reject_count(file, "column blocks", kLowCols + 1, 1, kLowCols);
      }
      break;
    }
    if (in->read(fval, {c.mus3[k], std::span<double>(c.table3[k])}, true) ==
        records::ReadStatus::end_of_file) {
      break;
    }
    ++c.nmus3;
  }
  if (c.nmus3 < tables::grids::kLowColumnsNeeded) {
    tables::detail::reject_count(file, "column blocks", c.nmus3, tables::grids::kLowColumnsNeeded, kLowCols);
  }
  for (int k = 2; k <= 112; ++k) c.table3[k - 1][0] = 0.8;
  ctx.finish(*in);
}

inline double bilinear(double xcl, double xmu, double t11, double t12, double t21, double t22) {
  return (1.0 - xcl) * ((1.0 - xmu) * t11 + xmu * t12) + xcl * ((1.0 - xmu) * t21 + xmu * t22);
}

const records::Format& ifmin_message_format() {
  static const records::Format f("(I9,' is outside the allowed range of Ifmin values')");
  return f;
}
const records::Format& cl_message_format() {
  static const records::Format f("(F9.4,' is outside the allowed range of CL values')");
  return f;
}

}  // namespace

// The three files, main first; the medium table always, the low-mean one when switched on.
void tables::detail::load_cmax(const LoadContext& ctx, CMaxFamily& c) {
  c.usetable2 = true;
  c.usetable3 = ctx.options.low_mean_cmax;
  load_main(ctx, c);
  if (c.usetable2) load_medium(ctx, c);
  if (c.usetable3) load_low(ctx, c);
}

// CMaxinf(cl, ifmin, mu): critical value of CMax.
//
//   mu <= 12 (low-mean table on): bilinear in cl over the levels cl3s and in mu over the grid
//     (k + 127)/80; a mean below 1.6 takes column 1.
//   mu <= 54.5: bilinear in cl over cls and in mu over the medium grid, plane ifmin; 0 below 1.6
//     (only with the low-mean table off); the asymptotic form when mu lies above the main table.
//   mu > 54.5: main table, linear in ln mu between the bracketing columns (scan from the quarter
//     positions), extrapolated below the first column; above the last column the asymptotic form
//     a + b / sqrt(mu), interpolated in cl, when coefficients were read, else the last column.
//   The result is max(cl, value), except the 0 of the medium road.
// Errors: ifmin outside 1 .. nfmin, or cl outside the road's level bins, print one line and stop
// the run normally. Reads only the loaded tables.
double tables::cmaxinf(const TableSet& t, double cl, std::int64_t ifmin, double mu, CMaxinfError& error) {
  const CMaxFamily& c = t.cmax();
  error = CMaxinfError::none;
  if (ifmin > c.nfmin || ifmin < 1) {
    error = CMaxinfError::fmin_index_out_of_range;
    return 0.0;
  }

  double value;
  if (c.usetable3 && mu <= mucut3) {
    // Low-mean road. trunc(v) lies in 0 .. 79 exactly when -1 < v < 80; 0 is taken as bin 1.
    const double v = tables::grids::low_level_bin(cl);
    if (!(v > -1.0 && v < 80.0)) {
      error = CMaxinfError::cl_out_of_range;
      return 0.0;
    }
    std::int64_t icl = static_cast<std::int64_t>(v);
    if (icl == 0) icl = 1;
    const double xcl = (cl - c.cl3s[icl - 1]) / (c.cl3s[icl] - c.cl3s[icl - 1]);
    double xmu = tables::grids::low_mean_bin(mu);
    std::int64_t imu;
    if (xmu < 1.0) {  // below the first column (mean 1.6): its value
      imu = 1;
      xmu = 0.0;
    } else {
      imu = static_cast<std::int64_t>(xmu);
      xmu -= static_cast<double>(imu);
    }
    const double* k1 = c.table3[imu - 1];
    const double* k2 = c.table3[imu];
    value = bilinear(xcl, xmu, k1[icl - 1], k2[icl - 1], k1[icl], k2[icl]);
  } else {
    const double v = tables::grids::cmax_level_bin(cl);
    if (!(v > -1.0 && v < static_cast<double>(c.ncls))) {
      error = CMaxinfError::cl_out_of_range;
      return 0.0;
    }
    std::int64_t icl = static_cast<std::int64_t>(v);
    if (icl == 0) icl = 1;
    const std::size_t j = static_cast<std::size_t>(ifmin - 1);

    bool medium = false;
    std::int64_t imu;
    double xmu = 0.0;
    double lmu = 0.0;
    if (c.usetable2 && mu <= mucut) {
      medium = true;
      xmu = tables::grids::medium_mean_bin(mu);
      if (xmu < 1.0) return 0.0;  // below the first column (1.6)
      imu = static_cast<std::int64_t>(xmu);
      xmu -= static_cast<double>(imu);
    } else {
      lmu = std::log(mu);
      std::int64_t start;
      if (mu <= c.mus[c.imu24 - 1]) {
        start = mu <= c.mus[c.imu14 - 1] ? 2 : c.imu14;
      } else {
        start = mu <= c.mus[c.imu34 - 1] ? c.imu24 : c.imu34;
      }
      imu = c.nmus + 1;
      for (std::int64_t i = start; i <= c.nmus; ++i) {
        if (mu <= c.mus[i - 1]) {
          imu = i;
          break;
        }
      }
      if (imu > c.nmus) {  // above the last column: held there
        imu = c.nmus;
        lmu = c.logmu[c.nmus - 1];
      }
    }

    const double xcl = (cl - c.cls[icl - 1]) / (c.cls[icl] - c.cls[icl - 1]);
    if (mu > c.mus[c.nmus - 1] && c.a[0][0] != 0.0) {
      const double sqrtmu = std::sqrt(mu);
      value = (1.0 - xcl) * (c.a[j][icl - 1] + c.b[j][icl - 1] / sqrtmu) +
              xcl * (c.a[j][icl] + c.b[j][icl] / sqrtmu);
    } else if (medium) {
      const double* k1 = c.table2[imu - 1][j];
      const double* k2 = c.table2[imu][j];
      value = bilinear(xcl, xmu, k1[icl - 1], k2[icl - 1], k1[icl], k2[icl]);
    } else {
      imu -= 1;
      xmu = (lmu - c.logmu[imu - 1]) / (c.logmu[imu] - c.logmu[imu - 1]);
      const double* k1 = c.table[imu - 1][j];
      const double* k2 = c.table[imu][j];
      value = bilinear(xcl, xmu, k1[icl - 1], k2[icl - 1], k1[icl], k2[icl]);
    }
  }
  return cl > value ? cl : value;
}

std::string tables::cmaxinf_message(CMaxinfError error, double cl, std::int64_t ifmin) {
  if (error == CMaxinfError::fmin_index_out_of_range)
    return records::format_records(ifmin_message_format(), {ifmin}).front();
  if (error == CMaxinfError::cl_out_of_range) return records::format_records(cl_message_format(), {cl}).front();
  return {};
}

// The specified CMaxinf: the lookup on the default set; a range error writes its message and
// stops the run normally.
double CMaxinf(const double& cl, const std::int64_t& ifmin, const double& mu) {
  tables::CMaxinfError error;
  const double value = tables::cmaxinf(tables::default_tables(), cl, ifmin, mu, error);
  if (error == tables::CMaxinfError::fmin_index_out_of_range) {
    records::standard_output().write(ifmin_message_format(), {ifmin});
    records::normal_stop();
  }
  if (error == tables::CMaxinfError::cl_out_of_range) {
    records::standard_output().write(cl_message_format(), {cl});
    records::normal_stop();
  }
  return value;
}

double usenewcmax(const bool& use) {
  tables::DefaultTablesAccess::switch_low_mean_cmax(use);
  return 0.0;
}

