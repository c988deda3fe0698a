// `upperlim scan`: event energies and signal spectra (or precomputed fractions) in, a limit per
// mass out, as a table, a JSON record with provenance, a HEPData record and an exclusion plot.
//
// Exit status: 0 success; 2 any bad option or input, missing tables or unwritable outputs (one
// line on standard error, before any limit is computed, and no output file is left behind);
// 3 when the root search failed for an observed limit (the outputs are written and the mass
// flagged). The engine's diagnostics of the observed limits are shown as warnings.
#include "tools/scan_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tools/cli_parse.h"
#include "tools/input.h"
#include "tools/report.h"
#include "scan/core.h"
#include "scan/tables.h"
#include "scan/io.h"
#include "scan/merge.h"
#include "scan/output.h"
#include "common/sha256.h"
#include "tables/table_folder.h"

#ifndef UPPERLIM_VERSION
// Drives a mass scan from the command line to the finished files. ScanMain validates the options,
// then the tables, then the inputs, which become a PreparedScan either from spectra or from
// ready-made fractions; temporary outputs are opened before RunScan starts, and WriteOutputs fills
// and commits them at the end. With --merge it leaves that path early, and Merge rebuilds the same
// structures from shard records and shares the output steps. Helpers report through a message
// string and a false return, which the callers turn into exit status 2 with Fail.
#define UPPERLIM_VERSION "unknown"
#endif

namespace upperlim_tool {
namespace {

using namespace upperlim_scan;

constexpr int kExitBadInput = 2;
constexpr int kExitSearchFailed = 3;

// Messages can quote file names or option values that hold line breaks, so these become blanks and
// the error stays on one line. The exit status is returned so that callers can write return
// Fail(...); ParseCommandLine takes the same function as its error handler.
int Fail(const std::string& message) {
  std::string line = message;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "upperlim scan: %s\n", line.c_str());
  return kExitBadInput;
}

// Has no effect on the exit status, and leaves line breaks in the message as they are.
void Warn(const std::string& message) {
  std::fprintf(stderr, "upperlim scan: warning: %s\n", message.c_str());
}

// True when s is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms. The lead
      // byte gives the number of continuation bytes and the top bits of the code point: for C3 A9,
      // n = 1 and cp = 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must exist. A lone C3 at the end of
    // the text gives i + 1 == size and is refused before the loop reads past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Needs the whole code point, since the lead byte does not settle these cases: E0 80 80 has a
    // valid pattern but decodes to 0, below the 0x800 that three bytes are for, and F4 90 80 80
    // decodes to 0x110000, one past the last code point.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A one-line progress bar on standard error, only when it is a terminal.
// "1 min 20 s", "45 s", "2 h 5 min", "0.3 s": a duration as a person reads it.
std::string Duration(double seconds) {
  char buf[64];
  // From one minute on, the parts are cut and not rounded, so 119.9 seconds reads 1 min 59 s and a
  // seconds part of 60 cannot appear.
  if (seconds < 10.0) std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  else if (seconds < 60.0) std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  else if (seconds < 3600.0)
    std::snprintf(buf, sizeof buf, "%d min %d s", static_cast<int>(seconds / 60.0),
                  static_cast<int>(std::fmod(seconds, 60.0)));
  else
    std::snprintf(buf, sizeof buf, "%d h %d min", static_cast<int>(seconds / 3600.0),
                  static_cast<int>(std::fmod(seconds, 3600.0) / 60.0));
  return buf;
}

}  // namespace

// Works from its arguments alone, with no clock or terminal, and returns the text without carriage
// return or line feed; ProgressBar adds those. Bar and percentage round down: 5 of 30 gives 40 * 5
// / 30 = 6 marks and 16 %, so 100 % waits for the last limit. A total of 0 counts as complete,
// which also avoids the division.
std::string ProgressLine(std::int64_t done, std::int64_t total, double elapsed_seconds) {
  const int width = 40;
  const int filled = total > 0 ? static_cast<int>(width * done / total) : width;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(width, '.');
  char head[160];
  std::snprintf(head, sizeof head, "upperlim scan: [%s] %3d%% %lld/%lld limits", bar.c_str(),
                total > 0 ? static_cast<int>(100 * done / total) : 100,
                static_cast<long long>(done), static_cast<long long>(total));
  std::string line = head;
  // A finished scan shows the time taken, a running one an estimate: 5 of 30 limits after 10
  // seconds gives 10 * 25 / 5 = 50 s left. The test on done keeps the division away from zero, and
  // during the first half second no estimate is shown.
  if (done >= total) {
    line += " in " + Duration(elapsed_seconds);
  } else if (done > 0 && elapsed_seconds >= 0.5) {
    // The rate so far, which the threads keep steady.
    const double left = elapsed_seconds * static_cast<double>(total - done) / static_cast<double>(done);
    line += ", about " + Duration(left) + " left";
  }
  // Blanks over the end of a longer line before it.
  const std::size_t shown = 96;
  if (line.size() < shown) line.resize(shown, ' ');
  return line;
}

namespace {

// Shared by the scan's threads. The mutex guards finished_, shown_ and last_ as well as the
// printing, so lines from two threads cannot mix; enabled_ and start_ are set at construction and
// only read afterwards.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled && ::isatty(STDERR_FILENO)) {}
  // Called by every thread after each limit; counts may arrive out of order. The final count
  // always waits for the lock, so that the bar ends at 100 % with its line feed.
  void Update(std::int64_t done, std::int64_t total) {
    if (!enabled_) return;
    const bool final = done >= total;
    std::unique_lock lock(mu_, std::defer_lock);
    // Intermediate counts are dropped when another thread is printing, so a worker does not wait
    // for the terminal. The last count has no successor to make up for it and must therefore
    // block.
    if (final) lock.lock();
    else if (!lock.try_lock()) return;
    // Keeps the bar from moving backwards: a thread that finished limit 7 may arrive after the one
    // that reported 8. Once the final line is out, late counts are ignored, or they would start a
    // new bar below it.
    if (finished_ || done <= shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // Limits redraws to about ten a second. The final count is exempt, since otherwise a scan
    // ending within 100 ms of the last redraw would stop short of 100 %.
    if (!final && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = done;
    finished_ = final;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r%s", ProgressLine(done, total, elapsed).c_str());
    if (final) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  bool enabled_;
  bool finished_ = false;
  // Starts below zero so that a count of 0 still passes the done <= shown_ test; an empty scan
  // then gets its finished line.
  std::int64_t shown_ = -1;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

bool ParsePositive(const std::string& option, const std::string& text, double& value,
                   std::string& message) {
  if (!common::ParseReal(text, value)) {
    message = option + ": \"" + text + "\" is not a number";
    return false;
  }
  // Written as a negation so that a NaN, for which each comparison is false, is refused along with
  // zero and negative numbers.
  if (!(value > 0.0)) {
    message = option + ": " + text + " is not positive";
    return false;
  }
  return true;
}

// The bound is inclusive and the caller's choice: --expected and --seed pass 0 and so accept 0,
// while --threads passes 1 and refuses it.
bool ParseCount(const std::string& option, const std::string& text, std::int64_t low,
                std::int64_t& value, std::string& message) {
  if (!common::ParseInteger(text, value)) {
    message = option + ": \"" + text + "\" is not an integer";
    return false;
  }
  if (value < low) {
    message = option + ": " + text + " is below " + std::to_string(low);
    return false;
  }
  return true;
}

// The output files of one run, created as temporary files at once.
struct OutputFiles {
  // Each number is an index handed out by OutputSet::Add, and -1 marks a file this run does not
  // write; Summary and WriteOutputs test for it instead of looking at the options again.
  int json = -1, csv = -1, yaml = -1, submission = -1, png = -1, svg = -1, fractions = -1;
};

// True when `path` names the same existing file as one of `inputs`.
bool SameFileAsInput(const std::string& path, const std::vector<InputFile>& inputs,
                     std::string& which) {
  struct stat out {};
  // A path that does not exist yet cannot be one of the inputs, so a failing stat counts as no
  // match.
  if (::stat(path.c_str(), &out) != 0) return false;
  for (const InputFile& in : inputs) {
    struct stat st {};
    // Device and inode identify the file whatever it is called, so a symbolic link, a hard link or
    // another spelling of the path is still recognised as the input.
    if (::stat(in.path.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) {
      which = in.path;
      return true;
    }
  }
  return false;
}

// The path as the system resolves it, for comparing outputs that need not exist yet: the real
// path of its folder, then its last name.
std::string Resolved(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // Three cases: no slash means the current folder, a slash at position 0 means the root, and
  // otherwise the part before the last slash. So out.json and ./out.json both resolve to the real
  // current folder plus out.json.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = ::realpath(dir.c_str(), nullptr);
  // A folder that cannot be resolved leaves the path as typed, so the comparison falls back to
  // plain text.
  if (real == nullptr) return path;
  std::string out = std::string(real) + "/" + base;
  // realpath allocates the buffer when its second argument is null, and the caller has to free it
  // with free.
  std::free(real);
  return out;
}

// Works in two passes: first the complete list of names is checked for clashes, then the prefix is
// locked and the temporary files are added. A clash is thus reported before anything is created.
// The list of names and the Add calls must stay in step, or a file would escape the checks.
bool OpenOutputs(const std::string& prefix, bool sharded, bool plot,
                 const std::string& fractions_out, const std::vector<InputFile>& inputs,
                 const std::vector<InputFile>& tables, OutputSet& set, OutputFiles& f,
                 std::string& message) {
  std::vector<std::string> names = {prefix + ".json"};
  if (!sharded) {
    for (const char* ext : {".csv", ".yaml", ".submission.yaml"}) names.push_back(prefix + ext);
    if (plot)
      for (const char* ext : {".png", ".svg"}) names.push_back(prefix + ext);
  }
  if (!fractions_out.empty()) names.push_back(fractions_out);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    std::string which;
    if (SameFileAsInput(n, inputs, which)) {
      message = "the output \"" + n + "\" would overwrite the input file \"" + which + "\"";
      return false;
    }
    if (SameFileAsInput(n, tables, which)) {
      message = "the output \"" + n + "\" would overwrite the table file \"" + which + "\"";
      return false;
    }
    // Compares each name with those before it, which is enough to cover each pair once. Resolved
    // catches two spellings of a file that does not exist yet; the stat comparison catches links
    // between files that do. A clash is possible because --fractions-out may name PREFIX.csv, for
    // example.
    for (std::size_t k = 0; k < i; ++k)
      if (Resolved(names[k]) == Resolved(n) ||
          SameFileAsInput(n, {InputFile{"output", names[k], ""}}, which)) {
        message = "the output \"" + n + "\" is also the output \"" + names[k] + "\" of this run";
        return false;
      }
  }
  if (!set.Lock(prefix, message)) return false;
  if ((f.json = set.Add(prefix + ".json", message)) < 0) return false;
  if (!sharded) {
    if ((f.csv = set.Add(prefix + ".csv", message)) < 0 ||
        (f.yaml = set.Add(prefix + ".yaml", message)) < 0 ||
        (f.submission = set.Add(prefix + ".submission.yaml", message)) < 0)
      return false;
    if (plot && ((f.png = set.Add(prefix + ".png", message)) < 0 ||
                 (f.svg = set.Add(prefix + ".svg", message)) < 0))
      return false;
  }
  if (!fractions_out.empty() && (f.fractions = set.Add(fractions_out, message)) < 0) return false;
  return true;
}

// The line printed on success: "N masses, K pseudo-experiments each; wrote PREFIX.csv, ...".
std::string Summary(const std::string& lead, const ScanSettings& settings,
                    const ScanResult& result, const OutputSet& set, const OutputFiles& f) {
  const std::size_t masses = result.masses.size();
  std::string s = "upperlim scan: " + lead + std::to_string(masses) +
                  (masses == 1 ? " mass, " : " masses, ");
  if (settings.expected == 0) {
    s += "observed limits only";
  } else if (settings.shard_count > 1) {
    // Pseudo-experiments k = I, I + N, ... below the total.
    const std::int64_t mine =
        (settings.expected - settings.shard_index + settings.shard_count - 1) / settings.shard_count;
    // The count rounds up over the indices left after the shard's first: with 10 in total and 3
    // shards, shard 1 has (10 - 1 + 2) / 3 = 3, namely 1, 4 and 7, while shard 0 has 12 / 3 = 4,
    // namely 0, 3, 6 and 9.
    s += "shard " + std::to_string(settings.shard_index) + " of " +
         std::to_string(settings.shard_count) + ": " + std::to_string(mine) + " of " +
         std::to_string(settings.expected) + " pseudo-experiments each";
  } else {
    s += std::to_string(settings.expected) + " pseudo-experiments each";
  }
  std::string files;
  for (int i : {f.csv, f.json, f.yaml, f.submission, f.png, f.svg, f.fractions})
    if (i >= 0) files += (files.empty() ? "" : ", ") + set.final_path(i);
  return s + "; wrote " + files;
}

// Everything goes to the temporary files first, and one Commit at the end puts them under their
// final names, so an error on the way returns before that step. The success line is printed after
// the commit, as it names the final paths. The lead is empty for a scan; Merge passes the number
// of shards.
bool WriteOutputs(const std::string& prefix, const PreparedScan& prepared,
                  const ScanSettings& settings, const ScanResult& result, const ScanMeta& meta,
                  OutputSet& set, const OutputFiles& f, std::string& message, const std::string& lead = "") {
  if (!set.Write(f.json, FormatScanJson(prepared, settings, result, meta), message)) return false;
  // OpenOutputs creates the CSV and the two YAML files together or not at all, so the CSV's index
  // answers for all three.
  if (f.csv >= 0) {
    const std::string p = prefix + ".yaml";
    const std::size_t slash = p.rfind('/');
    // The submission file lies in the same folder as the table it refers to, so it gets the bare
    // name: the prefix results/out gives out.yaml.
    const std::string data_name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!set.Write(f.csv, FormatScanCsv(prepared, settings, result, meta), message) ||
        !set.Write(f.yaml, FormatHepdataTable(prepared, settings, result, meta), message) ||
        !set.Write(f.submission, FormatHepdataSubmission(settings, meta, data_name), message))
      return false;
  }
  // gnuplot writes the images itself, so the script has to carry the temporary paths; with the
  // final paths the plots would bypass the commit.
  if (f.png >= 0 &&
      !RunGnuplot(PlotScript(settings, result, meta, set.temp_path(f.png), set.temp_path(f.svg)),
                  message))
    return false;
  if (f.fractions >= 0 && !set.Write(f.fractions, FormatFractions(prepared), message))
    return false;
  if (!set.Commit(message)) return false;
  std::printf("%s\n", Summary(lead, settings, result, set, f).c_str());
  std::fflush(stdout);
  return true;
}

// `upperlim scan --merge SHARD.json... --out PREFIX`.
// Qualifiers given to the merge replace those of the shards.
int Merge(const std::vector<std::string>& paths, const std::string& prefix, bool plot,
          bool keep_pseudo, const std::vector<std::string>& command,
          const std::vector<std::pair<std::string, std::string>>& qualifiers) {
  std::string message;
  std::vector<ScanRecord> shards(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string text;
    if (!ReadWholeFile(paths[i], text, message) ||
        !ReadScanRecord(paths[i], text, shards[i], message))
      return Fail(message);
  }
  ScanRecord merged;
  if (!MergeShards(paths, shards, merged, message)) return Fail(message);
  // The merged record describes this command and not those of the shards. The same holds for
  // keep_pseudo: each shard was run with it on, so taking it over would put the pseudo-experiments
  // into the merged file without being asked.
  merged.meta.command = command;
  merged.meta.keep_pseudo = keep_pseudo;
  if (!qualifiers.empty()) merged.meta.qualifiers = qualifiers;
  OutputSet set;
  OutputFiles files;
  std::vector<InputFile> shard_files;
  // The shards are passed on as inputs, so that an --out prefix equal to a shard's own is refused
  // instead of replacing that shard.
  for (const std::string& p : paths) shard_files.push_back(InputFile{"shard", p, ""});
  // Sharded is false because the merged result is a complete scan and gets the full set of files.
  // There is no fractions file and no table folder to protect, hence the empty arguments.
  if (!OpenOutputs(prefix, false, plot, "", shard_files, {}, set, files, message))
    return Fail(message);
  if (!WriteOutputs(prefix, merged.prepared, merged.settings, merged.result, merged.meta, set,
                    files, message, std::to_string(paths.size()) + " shards merged: "))
    return Fail(message);
  return 0;
}

}  // namespace

int ScanMain(int argc, char** argv) {
  CLI::App app{"Upper limits over a mass scan: from event energies and signal spectra (or "
               "precomputed fractions) to an exclusion curve.",
               "upperlim scan"};
  std::string events_path, spectra_path, efficiency_path, background_path, fractions_path;
  // Numeric options are taken as text and parsed below, so that an error can quote what was typed.
  // Whether one was given is asked of the option's count(), which keeps an empty value apart from
  // an absent option.
  std::string sigma0_text, exposure_text, window_text, cl_text, fmin_text, mub_text;
  std::string expected_text, seed_text, shard_text, threads_text, tables_text, out_prefix;
  std::string energy_column, grid_text, fractions_out;
  std::string mass_unit = "GeV", sigma_unit = "cm^2", energy_unit = "keV";
  bool model_only = false, no_plot = false, keep_pseudo = false, no_progress = false;
  app.add_option("--events", events_path, "observed events, one row per event")->type_name("FILE");
  app.add_option("--energy-column", energy_column,
                 "the events file's energy column (default: the first named energy..., else "
                 "the first)")->type_name("NAME");
  app.add_option("--spectra", spectra_path,
                 "signal spectra, long (mass,energy,rate) or wide form")->type_name("FILE");
  auto* sigma0_opt = app.add_option("--sigma0", sigma0_text,
                                    "reference cross-section of the spectra")->type_name("X");
  app.add_option("--efficiency", efficiency_path, "efficiency curve (energy, efficiency)")
      ->type_name("FILE");
  auto* exposure_opt =
      app.add_option("--exposure", exposure_text, "factor multiplying the signal rate")
          ->type_name("X");
  app.add_option("--background-spectrum", background_path,
                 "known background: energy, expected events per unit energy")->type_name("FILE");
  app.add_flag("--background-model-only", model_only,
               "use the background spectrum only for the pseudo-experiments, not in the limit");
  auto* window_opt = app.add_option("--window", window_text,
                                    "analysis window (default: the spectra's range)")
                         ->type_name("EMIN:EMAX");
  app.add_option("--fractions", fractions_path,
                 "precomputed fractions: mass,sigma0,mu0,fs[,fb], one row per event")
      ->type_name("FILE");
  auto* mub_opt = app.add_option("--background", mub_text,
                                 "with --fractions: the known expected background count")
                      ->type_name("MU");
  const auto [cl_opt, fmin_opt] = AddLevelOptions(app, cl_text, fmin_text);
  auto* expected_opt = app.add_option("--expected", expected_text,
                                      "background-only pseudo-experiments per mass")
                           ->type_name("N");
  auto* seed_opt = app.add_option("--seed", seed_text, "seed of the pseudo-experiments (default 1)")
                       ->type_name("S");
  auto* shard_opt = app.add_option("--expected-shard", shard_text,
                                   "compute only shard I of N of the pseudo-experiments (JSON "
                                   "only; combine with --merge)")->type_name("I/N");
  std::vector<std::string> merge_paths;
  app.add_option("--merge", merge_paths, "combine the JSON files of all shards")
      ->type_name("FILE...");
  auto* threads_opt = app.add_option("--threads", threads_text, "threads (default: all cores)")
                          ->type_name("K");
  auto* tables_opt = app.add_option("--tables", tables_text, "folder holding the seven tables")
                         ->type_name("DIR");
  app.add_option("--out", out_prefix, "output prefix: PREFIX.csv, .json, .yaml, .png, .svg")
      ->type_name("PREFIX");
  app.add_option("--mass-unit", mass_unit, "unit of the masses (default GeV)")->type_name("TEXT");
  app.add_option("--sigma-unit", sigma_unit, "unit of sigma0 (default cm^2)")->type_name("TEXT");
  app.add_option("--energy-unit", energy_unit, "unit of the energies (default keV)")
      ->type_name("TEXT");
  auto* grid_opt = app.add_option("--grid-accuracy", grid_text,
                                  "fraction error above which a spectrum grid is called too "
                                  "coarse (default 0.001)")->type_name("X");
  app.add_option("--fractions-out", fractions_out,
                 "also write the computed fractions (readable by --fractions)")->type_name("FILE");
  app.add_flag("--keep-pseudo-experiments", keep_pseudo,
               "write every pseudo-experiment's limit into PREFIX.json");
  std::string compare_text;
  auto* compare_opt = app.add_option("--compare", compare_text,
                                     "other methods beside each limit: none, or a list of poisson, "
                                     "maximum-gap, feldman-cousins (default poisson,maximum-gap)")
                          ->type_name("LIST");
  app.add_flag("--no-plot", no_plot, "do not draw PREFIX.png and PREFIX.svg");
  app.add_flag("--no-progress", no_progress, "no progress bar");
  std::vector<std::string> qualifier_texts;
  // Each --qualifier takes exactly one value. Without allow_extra_args(false) an option bound to a
  // vector would also swallow the arguments that follow it.
  app.add_option("--qualifier", qualifier_texts,
                 "a qualifier of every HEPData variable, e.g. \"Target=Xe\" (repeatable)")
      ->type_name("KEY=VALUE")
      ->take_all()
      ->allow_extra_args(false);
  // A value here means that the run ends now, with that exit status; an empty result lets the scan
  // go on.
  if (const auto status = upperlim_tool::ParseCommandLine(app, argc, argv, Fail)) return *status;
  // The JSON record holds the command line, file names and units as text, which JSON writes as
  // UTF-8 only. A byte that is not UTF-8 is refused here, before any work, rather than escaped:
  // an escaped name would no longer be the file's name in the record's provenance.
  for (int i = 1; i < argc; ++i)
    if (!IsUtf8(argv[i])) {
      // Named by its option (the argument before it, or the part before '=').
      const std::string_view arg = argv[i], before = argv[i - 1];
      std::string option;
      if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string_view::npos)
        option = std::string(arg.substr(0, arg.find('='))) + ": ";
      else if (i > 1 && before.rfind("--", 0) == 0 && before.find('=') == std::string_view::npos)
        option = std::string(before) + ": ";
      return Fail(option + common::QuotedEscaped(arg) +
                  " is not UTF-8 text: the JSON record keeps the command line, file names and "
                  "units as UTF-8 (rename the file or give the value in UTF-8)");
    }

  // ---- Options ----
  std::string message;
  std::vector<std::pair<std::string, std::string>> qualifiers;
  for (const std::string& q : qualifier_texts) {
    // Splits at the first equals sign, so the value may contain more of them: A=b=c gives key A
    // and value b=c. An empty key is refused, an empty value is not.
    const std::size_t eq = q.find('=');
    if (eq == std::string::npos || eq == 0)
      return Fail("--qualifier: \"" + q + "\" is not KEY=VALUE");
    const std::string key = q.substr(0, eq);
    for (const char* own : kScanQualifiers)
      if (key == own) return Fail("--qualifier: " + key + " is written by the scan itself");
    qualifiers.emplace_back(key, q.substr(eq + 1));
  }
  Options one;
  // A null pointer stands for an option that was not given, which leaves it to CheckOptions to
  // tell that apart from an empty text.
  if (!CheckOptions(cl_opt->count() ? &cl_text : nullptr, fmin_opt->count() ? &fmin_text : nullptr,
                    mub_opt->count() ? &mub_text : nullptr, one, message))
    return Fail(message);
  ScanSettings settings;
  settings.cl = one.cl;
  settings.ifmin = one.ifmin;
  settings.mub = one.mub;
  // --background-model-only does not stop the background file from being read and prepared; it
  // only clears this setting.
  settings.subtract_background = !model_only;
  if (out_prefix.empty()) return Fail("--out PREFIX is needed");
  const bool fractions_mode = !fractions_path.empty();
  const bool merge_mode = !merge_paths.empty();
  if (merge_mode) {
    bool others = false;
    // Lists what is allowed and not what is forbidden, so a newly added option is refused together
    // with --merge until its name is put here.
    for (const CLI::Option* o : app.get_options()) {
      const std::string name = o->get_name();
      if (o->count() > 0 && name != "--merge" && name != "--out" && name != "--no-plot" &&
          name != "--keep-pseudo-experiments" && name != "--no-progress" &&
          name != "--qualifier")
        others = true;
    }
    if (others)
      return Fail("--merge takes only the shard files, --out, --no-plot, "
                  "--keep-pseudo-experiments and --qualifier");
    // Looked up before the shards are read, so a missing plot program costs no work.
    if (!no_plot && FindOnPath("gnuplot").empty())
      return Fail("gnuplot not found on PATH (Debian package gnuplot-nox); give --no-plot to skip "
                  "the plot");
    std::vector<std::string> command;
    // argv[0] holds just the subcommand, so the full command name is put in its place to make the
    // recorded line one that can be typed again.
    for (int i = 0; i < argc; ++i) command.push_back(i == 0 ? "upperlim scan" : argv[i]);
    return Merge(merge_paths, out_prefix, !no_plot, keep_pseudo, command, qualifiers);
  }
  if (fractions_mode) {
    if (!events_path.empty() || !spectra_path.empty() || sigma0_opt->count() ||
        !efficiency_path.empty() || exposure_opt->count() || !background_path.empty() ||
        window_opt->count())
      return Fail("--fractions replaces --events, --spectra, --sigma0, --efficiency, --exposure, "
                  "--background-spectrum and --window");
  } else {
    if (events_path.empty() || spectra_path.empty() || !sigma0_opt->count())
      return Fail("--events, --spectra and --sigma0 are needed (or --fractions)");
    // The two modes state the background differently: a single count beside fractions, a spectrum
    // beside spectra.
    if (mub_opt->count())
      return Fail("--background goes with --fractions; with spectra give --background-spectrum");
  }
  SpectraProblem problem;
  if (sigma0_opt->count() && !ParsePositive("--sigma0", sigma0_text, problem.sigma0, message))
    return Fail(message);
  if (exposure_opt->count() &&
      !ParsePositive("--exposure", exposure_text, problem.exposure, message))
    return Fail(message);
  if (window_opt->count()) {
    const std::size_t colon = window_text.find(':');
    double lo = 0, hi = 0;
    // Both halves must parse in full, so 2:50 is accepted, while 2: and 2:50:60 are not: the
    // second half would be empty or 50:60.
    if (colon == std::string::npos || !common::ParseReal(window_text.substr(0, colon), lo) ||
        !common::ParseReal(window_text.substr(colon + 1), hi))
      return Fail("--window: \"" + window_text + "\" is not EMIN:EMAX");
    // The negated form also refuses a NaN on either side, and hi > lo rules out an empty window.
    if (!(lo >= 0.0 && hi > lo))
      return Fail("--window: " + window_text + " is not a range (0 <= EMIN < EMAX)");
    problem.window_given = true;
    problem.window_low = lo;
    problem.window_high = hi;
  }
  if (expected_opt->count() &&
      !ParseCount("--expected", expected_text, 0, settings.expected, message))
    return Fail(message);
  if (settings.expected > kMaxExpected)
    return Fail("--expected: " + expected_text + " is above " + std::to_string(kMaxExpected) +
                " pseudo-experiments per mass");
  if (compare_opt->count() &&
      !upperlim_scan::ParseComparedMethods(compare_text, settings.compare, message))
    return Fail(message);
  settings.seed = 1;
  if (seed_opt->count()) {
    std::int64_t s = 0;
    if (!ParseCount("--seed", seed_text, 0, s, message)) return Fail(message);
    settings.seed = static_cast<std::uint64_t>(s);
  }
  if (shard_opt->count()) {
    const std::size_t slash = shard_text.find('/');
    std::int64_t i = -1, n = 0;
    // The starting values i = -1 and n = 0 are themselves invalid. 1/4 is the second of four
    // shards; 4/4 is refused because the index counts from 0.
    if (slash == std::string::npos || !common::ParseInteger(shard_text.substr(0, slash), i) ||
        !common::ParseInteger(shard_text.substr(slash + 1), n) || n < 1 || i < 0 || i >= n)
      return Fail("--expected-shard: \"" + shard_text + "\" is not I/N with 0 <= I < N");
    if (settings.expected == 0) return Fail("--expected-shard needs --expected N");
    settings.shard_index = i;
    settings.shard_count = n;
  }
  // 0/1 is valid and leaves shard_count at 1, which is an ordinary full scan with all its files.
  const bool sharded = settings.shard_count > 1;
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number of cores is not known, and the scan needs at
  // least one thread.
  settings.threads = cores > 0 ? static_cast<int>(cores) : 1;
  if (threads_opt->count()) {
    std::int64_t t = 0;
    if (!ParseCount("--threads", threads_text, 1, t, message)) return Fail(message);
    // Capped before the narrowing to int, so a huge value ends as 1024 threads without an error.
    settings.threads = static_cast<int>(std::min<std::int64_t>(t, 1024));
  }
  if (grid_opt->count() &&
      !ParsePositive("--grid-accuracy", grid_text, settings.grid_accuracy, message))
    return Fail(message);
  settings.energy_unit = energy_unit;
  const bool plot = !no_plot && !sharded;
  if (plot && FindOnPath("gnuplot").empty())
    return Fail("gnuplot not found on PATH (Debian package gnuplot-nox); give --no-plot to skip "
                "the plot");

  // ---- Tables ----
  const std::string folder = tables_opt->count() ? tables_text : tables::DefaultTableFolder();
  // The default folder does not come from the arguments, so the check on argv has not covered it.
  if (!IsUtf8(folder))
    return Fail("the table folder " + common::QuotedEscaped(folder) +
                " is not UTF-8 text: the JSON record keeps it as UTF-8 (give --tables)");
  const auto table_set = OpenScanTables(folder, message);
  if (!table_set) return Fail(message);
  // Comes before the inputs are read: a confidence level or ifmin outside the tables should end
  // the run here and not in the middle of the scan.
  if (!CheckCoverage(*table_set, settings.cl, settings.ifmin, message))
    return Fail(message);

  // ---- Inputs ----
  ScanMeta meta;
  meta.version = UPPERLIM_VERSION;
  for (int i = 0; i < argc; ++i) meta.command.push_back(i == 0 ? "upperlim scan" : argv[i]);
  meta.mass_unit = mass_unit;
  meta.sigma_unit = sigma_unit;
  meta.energy_unit = energy_unit;
  meta.qualifiers = qualifiers;
  // A shard keeps its pseudo-experiment limits whether or not the flag was given, since its JSON
  // file is all that a later --merge reads.
  meta.keep_pseudo = keep_pseudo || sharded;
  auto read_input = [&](const std::string& role, const std::string& path, std::string& text) {
    if (!ReadWholeFile(path, text, message)) return false;
    // The digest is taken from the very bytes that are parsed next, so it describes the data used
    // even if the file changes during the scan. An input is recorded only after it was read, which
    // makes meta.inputs the list OpenOutputs protects.
    meta.inputs.push_back(InputFile{role, path, common::sha256_hex(text)});
    return true;
  };
  PreparedScan prepared;
  if (fractions_mode) {
    std::string text;
    std::vector<FractionsMass> masses;
    if (!read_input("fractions", fractions_path, text) ||
        !ParseFractions(fractions_path, text, masses, message) ||
        !PrepareFractionsScan(masses, settings, prepared, message))
      return Fail(message);
  } else {
    std::string text;
    if (!read_input("events", events_path, text) ||
        !ParseEvents(events_path, text, energy_column, problem.energies, message))
      return Fail(message);
    if (!read_input("spectra", spectra_path, text) ||
        !ParseSpectra(spectra_path, text, problem.masses, problem.spectra, message))
      return Fail(message);
    if (!efficiency_path.empty() &&
        (!read_input("efficiency", efficiency_path, text) ||
         !ParseCurve(efficiency_path, text, problem.efficiency, message)))
      return Fail(message);
    if (!background_path.empty() &&
        (!read_input("background-spectrum", background_path, text) ||
         !ParseCurve(background_path, text, problem.background, message)))
      return Fail(message);
    // Both modes end in the same PreparedScan, so nothing after this block needs to know which one
    // was used. Exposure and efficiency are noted for the spectra mode alone, as a fractions file
    // does not carry them.
    if (!PrepareSpectraScan(problem, settings, prepared, message)) return Fail(message);
    meta.exposure = problem.exposure;
    meta.has_efficiency = !problem.efficiency.empty();
  }

  // ---- Outputs: temporary files now, renamed into place at the end ----
  OutputSet outputs;
  OutputFiles files;
  // The MANIFEST is not among the files of the table set, so it is added by hand to be protected
  // from overwriting as well.
  std::vector<InputFile> table_files{InputFile{"table", folder + "/MANIFEST", ""}};
  for (const tables::TableFile& t : table_set->files())
    table_files.push_back(InputFile{"table", t.path, ""});
  // Done before the scan so that a prefix that cannot be written is found at once and not after a
  // long computation.
  if (!OpenOutputs(out_prefix, sharded, plot, fractions_out, meta.inputs, table_files, outputs,
                   files, message))
    return Fail(message);

  // Table digests as the table set recorded them, and the MANIFEST's view of them.
  meta.tables_folder = folder;
  const auto manifest = ReadManifest(folder);
  for (const tables::TableFile& f : table_set->files()) {
    TableFile tf;
    tf.name = f.name;
    tf.sha256 = f.sha256;
    const auto it = manifest.find(f.name);
    // A table without a MANIFEST entry keeps an empty digest, and the loop below takes that as
    // nothing to compare, not as a difference.
    if (it != manifest.end()) tf.manifest_sha256 = it->second;
    meta.tables.push_back(tf);
  }

  for (const TableFile& t : meta.tables)
    if (!t.manifest_sha256.empty() && t.manifest_sha256 != t.sha256)
      Warn("the table " + t.name + " in \"" + folder +
           "\" differs from its MANIFEST entry (sha256 " + t.sha256 + ", MANIFEST " +
           t.manifest_sha256 + "): the limits use the file as it is");
  // The collected warnings are printed only now, when options, inputs and outputs have all been
  // accepted, so a run refused earlier shows its error line without these before it.
  for (const std::string& w : prepared.warnings) Warn(w);
  for (const PreparedMass& m : prepared.masses)
    for (const std::string& w : m.warnings) Warn(w);
  if (prepared.events_outside > 0)
    Warn(std::to_string(prepared.events_outside) + " of " + std::to_string(prepared.events_read) +
         " events lie outside the window and are left out");

  // ---- The scan ----
  ScanResult result;
  {
    ProgressBar bar(!no_progress);
    // The callback runs on the scan's worker threads, so it may touch only what Update protects.
    // The bar lives in this block and has to outlive RunScan.
    result = RunScan(prepared, settings, *table_set,
                     [&](std::int64_t done, std::int64_t total) { bar.Update(done, total); });
  }

  // ---- Writing ----
  bool any_failed = false;
  // Only masses with status ok are looked at, because the others have no limit that could be
  // unreliable. The failure is remembered and not returned, so that the files are still written.
  for (const MassResult& r : result.masses)
    if (r.status == "ok" && upperlim::has_flag(r.limit.flags, upperlim::Flag::RootSearchFailed)) {
      any_failed = true;
      Warn("mass " + common::ShortestReal(r.mass) +
           ": the root search failed (flag 64); the limit reported is not reliable");
    }
  if (!WriteOutputs(out_prefix, prepared, settings, result, meta, outputs, files, message))
    return Fail(message);
  // A writing error has already returned 2 above, so status 3 implies that the files are in place.
  return any_failed ? kExitSearchFailed : 0;
}

}  // namespace upperlim_tool
