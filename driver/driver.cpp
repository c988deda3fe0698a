// The batch driver's loop (see driver.h).
#include "driver/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>

#include "records/records.h"
#include "tables/table_folder.h"
#include "tables/table_set.h"
#include "upperlim/upperlim.h"
#include "common/text.h"

#ifndef UPPERLIM_VERSION
#define UPPERLIM_VERSION "unknown"
#endif
#ifndef UPPERLIM_BIN_TO_TABLES
#define UPPERLIM_BIN_TO_TABLES "../share/upperlim/tables"
#endif

namespace driver {
namespace {

// Per-run state: the event fractions (index 0 .. 12), the background fractions (never filled:
// mub is 0, so UpperLim neither reads nor writes them) and the previous event count.
double fc[13] = {};
double fb[13] = {};
std::int64_t n = 0;

// The three leading numbers sigma0, mw and mu0 plus the eleven fractions fc[1] to fc[11]: 3 + 11 =
// 14.
constexpr int kValues = 14;

std::string number_text(double v) { return common::shortest_text(v); }

// The warning line of decision 4: decreasing fractions, fractions outside [0, 1], and a mu0 that
// is not a positive finite number. Nothing is written when the hypothesis has none of these.
void warn_about_values(std::int64_t k, double mu0) {
  // Findings are gathered into one string so that a hypothesis gets at most one warning line. The
  // checks read the shared fc and n, so n must already be settled for this hypothesis.
  std::string problems;
  auto add = [&problems](const std::string& p) {
    if (!problems.empty()) problems += "; ";
    problems += p;
  };
  // The negated range test also catches NaN, which fails both comparisons. Entries after n are not
  // looked at.
  for (std::int64_t i = 1; i <= n; ++i)
    if (!(fc[i] >= 0.0 && fc[i] <= 1.0))
      add("fraction " + std::to_string(i) + " = " + number_text(fc[i]) + " lies outside [0, 1]");
  // A NaN compares false here, so it is reported by the range check alone.
  for (std::int64_t i = 2; i <= n; ++i)
    if (fc[i] < fc[i - 1])
      add("fraction " + std::to_string(i) + " = " + number_text(fc[i]) + " is below fraction " +
          std::to_string(i - 1) + " = " + number_text(fc[i - 1]));
  if (!(mu0 > 0.0 && std::isfinite(mu0))) add("mu0 = " + number_text(mu0) + " is not a positive finite number");
  if (!problems.empty())
    records::standard_output().write_record("hypothesis " + std::to_string(k) + ": warning: " + problems);
}

std::string working_directory() {
  char buf[PATH_MAX + 1];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// The tables beside the program: "the installed tables" or "the build tree's tables". (A build
// tree's program in a folder with some of the seven stops at the first missing one with the
// plain diagnostic, as its reference outputs record.)
std::string fallback_name(const TableChoice& t) {
  return t.build ? "the build tree's tables" : "the installed tables";
}

// Applies the table choice to the run: the default table folder, the notice, and the note of the
// diagnostic for a missing table.
void use_tables(const TableChoice& t) {
  if (t.installed) {
    tables::set_default_table_folder(t.folder);
    records::standard_output().write_record(
        "tables: the working directory holds none of the seven table files; using " +
        fallback_name(t) + " in " + t.folder);
  } else if (t.present > 0 && t.present < 7 && !t.installed_folder.empty() && !t.build) {
    records::set_open_failure_note(
        " in the working directory " + working_directory(),
        "; the working directory holds " + std::to_string(t.present) + " of the 7 table files (missing: " +
            t.missing + "), so the installed tables in " + t.installed_folder +
            " are not used: tables from two places are never mixed");
  } else if (t.present == 0 && t.installed_folder.empty()) {
    records::set_open_failure_note(" in the working directory " + working_directory(),
                                   "; the working directory holds none of the 7 table files, and "
                                   "there are no installed tables in " + t.looked_in);
  }
}

// The build tree's bin folder and tables (set_build_tree_tables), "" when not set.
std::string g_build_bin_dir, g_build_tables;

// The build tree's tables when this program lies in the build tree's bin folder; "" otherwise
// (an installed or copied program, or none set).
std::string build_tree_table_folder(const std::string& exe_path) {
  const std::size_t slash = exe_path.rfind('/');
  if (g_build_bin_dir.empty() || slash == std::string::npos) return {};
  char here[PATH_MAX + 1], built[PATH_MAX + 1], tables_dir[PATH_MAX + 1];
  if (::realpath(exe_path.substr(0, slash).c_str(), here) == nullptr ||
      ::realpath(g_build_bin_dir.c_str(), built) == nullptr || std::string(here) != built ||
      ::realpath(g_build_tables.c_str(), tables_dir) == nullptr)
    return {};
  struct stat st {};
  if (::stat(tables_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return tables_dir;
}

}  // namespace

void set_build_tree_tables(const std::string& bin_dir, const std::string& tables_dir) {
  g_build_bin_dir = bin_dir;
  g_build_tables = tables_dir;
}

std::string installed_table_folder(const std::string& exe_path, const std::string& bin_to_tables) {
  if (exe_path.rfind('/') == std::string::npos) return {};
  const std::string candidate = tables::InstalledTableFolder(exe_path, bin_to_tables);
  char real[PATH_MAX + 1];
  if (::realpath(candidate.c_str(), real) == nullptr) return {};
  struct stat st {};
  if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return real;
}

TableChoice choose_tables() {
  TableChoice t;
  const tables::FolderCheck here = tables::check_table_folder("");
  t.present = 7 - static_cast<int>(here.missing.size());
  for (const std::string& m : here.missing) t.missing += (t.missing.empty() ? "" : ", ") + m;
  const std::string exe = tables::ExecutablePath();
  t.installed_folder = installed_table_folder(exe, UPPERLIM_BIN_TO_TABLES);
  t.looked_in = tables::InstalledTableFolder(exe, UPPERLIM_BIN_TO_TABLES);
  if (t.installed_folder.empty()) {
    t.installed_folder = build_tree_table_folder(exe);
    t.build = !t.installed_folder.empty();
  }
  if (here.content == tables::FolderContent::none && !t.installed_folder.empty()) {
    t.installed = true;
    t.folder = t.installed_folder;
  }
  return t;
}

int command_line(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  auto& out = records::standard_output();
  if (argc == 2 && arg == "--version") {
    out.write_record("VORAXUpper " UPPERLIM_VERSION);
    const TableChoice t = choose_tables();
    const std::string dir = t.installed ? t.folder : working_directory();
    out.write_record(t.installed ? (t.build ? "tables (the build tree's; the working directory holds none): "
                                            : "tables (the installed ones; the working directory holds none): ") +
                                       dir
                                 : "tables (the working directory): " + dir);
    for (const char* name : tables::kTableFileNames) {
      const std::string path = t.folder.empty() ? std::string(name) : t.folder + "/" + name;
      std::string hex;
      std::uint64_t bytes = 0;
      if (tables::file_sha256(path, hex, bytes)) out.write_record(hex + "  " + name);
      else out.write_record("(missing or unreadable)" + std::string(64 - 23 + 2, ' ') + name);
    }
    return 0;
  }
  out.write_record("usage: VORAXUpper");
  out.write_record("  Takes no arguments: reads the hypotheses of ULinput in the working directory, one per");
  out.write_record("  line (sigma0 mw mu0 fc(1) ... fc(11)), and writes one record per hypothesis to ULoutput");
  out.write_record("  there, which must exist (it is rewritten). The seven table files are read from the");
  out.write_record("  working directory, or from the installed tables when it holds none of them (the");
  out.write_record("  build tree's program: the build tree's tables).");
  out.write_record("  VORAXUpper --version   the version, and the SHA-256 of each table file it would read");
  out.write_record("  Given any argument it runs nothing and touches no file. See README.md.");
  return 0;
}

// Fractions 0.2, 0.5, 1.0 give 3, the position of the 1.0 itself. An input of 0.9999 also
// qualifies, because the single-precision threshold lies slightly below it. NaN entries are passed
// over.
std::int64_t event_count(const double* f) {
  for (std::int64_t i = 1; i <= 11; ++i)
    if (f[i] > kLastFractionThreshold) return i;
  return 0;
}

// For example, sigma0 = 1e-42, mu0 = 25 and fc0 = 5 give 2e-43. A zero mu0 is not caught here and
// yields an infinity or NaN.
double cross_section_limit(double sigma0, double mu0, double fc0) { return (sigma0 / mu0) * fc0; }

void run_batch() {
  static const records::Format out_format("(D12.3,F7.3,2I4,F8.3)");
  auto in = records::InputFile::open_existing("ULinput");
  auto out = records::OutputFile::open_existing("ULoutput");
  out->lock_exclusive();  // a second run in this folder stops here, before ULoutput is cut
  // ULinput and ULoutput being one file: the input is read whole before the first record cuts it.
  struct stat si {}, so {};
  // Device and inode are compared because two different names can lead to one file through a hard
  // or symbolic link.
  if (::stat("ULinput", &si) == 0 && ::stat("ULoutput", &so) == 0 && si.st_dev == so.st_dev &&
      si.st_ino == so.st_ino)
    in->read_rest_now();
  // This has to precede the loop, so that the table folder is chosen before the first UpperLim
  // call.
  use_tables(choose_tables());
  double sigma0 = 0.0, mw = 0.0, mu0 = 0.0;
  // fc[0] and fc[12] are not read from the input; the loop sets the end points itself.
  double* const targets[kValues] = {&sigma0, &mw,     &mu0,    &fc[1], &fc[2],  &fc[3],  &fc[4],
                                    &fc[5],  &fc[6],  &fc[7],  &fc[8], &fc[9],  &fc[10], &fc[11]};
  for (std::int64_t k = 1;; ++k) {
    if (in->read_list(targets) == records::ReadStatus::end_of_file) {
      // Zero items means the input ended cleanly between hypotheses, so nothing is reported.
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
    // The count has to be taken before fc[n + 1] is overwritten below, as it depends on the
    // fractions just read.
    n = event_count(fc);
    if (n == 0) {
      n = 11;
      records::standard_output().write_record("hypothesis " + std::to_string(k) +
                                              ": no fraction above 0.9999; all eleven fractions taken as events");
    }
    // With n = 3 this replaces the fourth fraction read; with n = 11 it fills fc[12], the last
    // element of the array.
    fc[n + 1] = 1.0;
    warn_about_values(k, mu0);
    std::int64_t iflag = 0;
    const double fc0 = UpperLim(cl, ifmin, n, std::span<double>(fc), mub, std::span<double>(fb), iflag);
    const double sigma = cross_section_limit(sigma0, mu0, fc0);
    // The record is written whatever iflag holds, so each complete hypothesis gets its line. The
    // values must stay in the order of the format's fields.
    out->write(out_format, {sigma, mw, iflag, n, fc0});
  }
  out->close();
}

}  // namespace driver
