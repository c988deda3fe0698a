// `upperlim scan --config FILE`: a mass scan of several data sets combined into one curve.
//
//   upperlim scan --config FILE [--out PREFIX] [--threads K] [--tables DIR]
//
// The YAML file holds the common settings and one block per data set (paths relative to the
// file's folder):
//
//   sigma0: 1e-45            # the reference cross-section of every spectrum
//   method: minimum          # concatenate (default) or minimum
//   cl: 0.9                  # optional: fmin_index, trials, seed, out, mass_unit, sigma_unit
//   expected: 100            # optional: background-only pseudo-experiments per mass (expected_seed)
//   datasets:
//     - name: ge
//       events: ge_events.csv         # energy_column: optional
//       spectra: ge_spectra.csv
//       efficiency: ge_efficiency.csv  # optional
//       exposure: 2.0                 # optional
//       window: [2.0, 60.0]           # optional
//       background_spectrum: ge_background.csv  # optional: the known background
//       background_model_only: false  # true: the spectrum only draws the pseudo-experiments
//     - name: xe
//       ...
//
// Every data set's spectra must hold the same masses. Per mass the combined limit on the
// cross-section (sigma0 x the limit on the strength) and each data set's own limit go to
// PREFIX.csv, PREFIX.json (with the configuration's text and SHA-256 in the provenance),
// PREFIX.yaml (HEPData: the combined curve, each data set's curve and the combination's band as
// dependent variables) and PREFIX.png (when gnuplot is on PATH). With `expected`, pseudo-
// experiment k of every data set is drawn from its background spectrum and the data sets'
// draws combined as the observed events are, giving the combination's band. A
// data set with no signal in its window at a mass takes no part in that mass's combination.
// Exit status 2 on bad input (one line on standard error, before any limit is computed).

#include "tools/scan_config.h"

#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scan/combined.h"
#include "scan/core.h"
#include "scan/io.h"
#include "scan/output.h"
#include "tools/cli_parse.h"
#include "tools/input.h"
#include "tools/report.h"
#include "common/sha256.h"
#include "tables/table_folder.h"
#include "upperlim/combine.h"

namespace upperlim_tool {
namespace {

// Returning 2 lets a caller refuse input with a single `return Fail(...)`, and the same function
// is handed to ParseCommandLine. Line breaks inside the message become spaces, so text taken from
// an exception still prints as one line.
int Fail(const std::string& message) {
  std::string line;
  for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  std::fprintf(stderr, "upperlim scan: %s\n", line.c_str());
  return 2;
}

// "runs/a.yaml" gives "runs" and "a.yaml" gives ".". "/a.yaml" gives an empty string, which still
// works because Resolve puts the slash back: "" and "ge.csv" make "/ge.csv".
std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// An absolute path is kept as it is. With folder "runs", "ge.csv" becomes "runs/ge.csv", so the
// result does not depend on the directory the command is started from unless the configuration's
// own path does.
std::string Resolve(const std::string& folder, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : folder + "/" + path;
}

// Infinities are written as "nan" too, so a CSV reader has one non-finite spelling to handle. Ten
// significant digits need at most 17 characters with sign and exponent, well inside the buffer.
std::string Csv(double v) {
  if (!std::isfinite(v)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

// Looks only for the option's presence and leaves its value to ScanConfigMain, which parses the
// same arguments again. Both "--config FILE" and "--config=FILE" match, but "--configure" does
// not. Index 0 is skipped because it holds the program's name.
bool WantsConfigScan(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--config" || a.rfind("--config=", 0) == 0) return true;
  }
  return false;
}

// The steps run in a fixed order: settings, data sets, threads, tables, the scan, then the output
// files. `common` collects what all data sets share, `blocks` holds the prepared data sets, and
// `rows`, `csv` and `masses` gather the results for the writers at the end.
int ScanConfigMain(int argc, char** argv) {
  CLI::App app{"A mass scan of several data sets combined into one curve.", "upperlim scan"};
  std::string config_path, out_prefix, threads_text, tables_text;
  app.add_option("--config", config_path, "YAML analysis file: settings and one block per data set")
      ->type_name("FILE")
      ->required();
  app.add_option("--out", out_prefix, "output prefix: PREFIX.csv, PREFIX.json (default: the file's out)")
      ->type_name("PREFIX");
  auto* threads_opt = app.add_option("--threads", threads_text, "threads (default: all cores)")->type_name("K");
  auto* tables_opt = app.add_option("--tables", tables_text, "folder holding the seven tables")->type_name("DIR");
  // A returned status means the run ends here with that exit code; an empty result means parsing
  // succeeded and the scan goes on.
  if (const auto status = ParseCommandLine(app, argc, argv, Fail)) return *status;

  // The text is kept for the whole run because the provenance hashes and embeds it. YAML is parsed
  // from this string and not from the file again, so the recorded text is exactly what was used.
  std::string config_text, message;
  if (!upperlim_scan::ReadWholeFile(config_path, config_text, message)) return Fail(message);
  YAML::Node root;
  try {
    root = YAML::Load(config_text);
  } catch (const YAML::Exception& e) {
    return Fail(config_path + ": not YAML: " + e.what());
  }
  // An empty file parses to a null node, which is not a map, so it is refused here too.
  if (!root.IsMap()) return Fail(config_path + ": a mapping of settings and datasets is needed");
  const std::string folder = Folder(config_path);
  // Keys are checked against these sets so that a misspelt setting is an error and does not
  // silently leave a default in force. A new setting has to be added here as well as read below.
  static const std::set<std::string> kKeys = {"sigma0", "method", "cl", "fmin_index", "trials",
                                              "seed", "out", "expected", "expected_seed",
                                              "mass_unit", "sigma_unit", "datasets"};
  static const std::set<std::string> kBlockKeys = {"name", "events", "energy_column", "spectra",
                                                   "efficiency", "exposure", "window",
                                                   "background_spectrum",
                                                   "background_model_only"};
  double sigma0 = 0.0;
  std::int64_t expected = 0;
  std::uint64_t expected_seed = 1;
  std::string mass_unit = "GeV", sigma_unit = "cm^2";
  upperlim::CombineProblem common;
  std::string method = "concatenate";
  // `as<T>()` throws when a value cannot be converted, so one handler covers every conversion in
  // this block.
  try {
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      if (!kKeys.count(key)) return Fail(config_path + ": unknown setting \"" + key + "\"");
    }
    if (!root["sigma0"]) return Fail(config_path + ": sigma0 is needed");
    sigma0 = root["sigma0"].as<double>();
    // Written as a negated condition so that NaN is refused as well: every comparison with NaN is
    // false. YAML can spell both .nan and .inf, so both can arrive here.
    if (!(sigma0 > 0.0 && std::isfinite(sigma0))) return Fail(config_path + ": sigma0 is not a positive number");
    if (root["method"]) method = root["method"].as<std::string>();
    // The default goes through the same parser as a given name. The enum drives the computation,
    // while the string is kept for the reports and labels.
    if (!upperlim::parse_method(method, common.method))
      return Fail(config_path + ": unknown method \"" + method + "\" (concatenate or minimum)");
    // These four are only converted here, with no range test; they reach CheckCombinedSettings
    // later as part of `settings.combine`.
    if (root["cl"]) common.cl = root["cl"].as<double>();
    if (root["fmin_index"]) common.fmin_index = root["fmin_index"].as<std::int64_t>();
    if (root["trials"]) common.trials = root["trials"].as<std::int64_t>();
    if (root["seed"]) common.seed = root["seed"].as<std::uint64_t>();
    if (root["expected"]) expected = root["expected"].as<std::int64_t>();
    if (expected < 0 || expected > upperlim_scan::kMaxExpected)
      return Fail(config_path + ": expected is not a count from 0 to " + std::to_string(upperlim_scan::kMaxExpected));
    if (root["expected_seed"]) expected_seed = root["expected_seed"].as<std::uint64_t>();
    if (root["mass_unit"]) mass_unit = root["mass_unit"].as<std::string>();
    if (root["sigma_unit"]) sigma_unit = root["sigma_unit"].as<std::string>();
    // The command line wins over the file. The file's `out` is taken relative to the
    // configuration's folder, whereas --out is used as typed.
    if (out_prefix.empty() && root["out"]) out_prefix = Resolve(folder, root["out"].as<std::string>());
  } catch (const YAML::Exception& e) {
    return Fail(config_path + ": " + e.what());
  }
  if (out_prefix.empty()) return Fail("--out PREFIX is needed (or out: in the file)");
  // Refusing an empty list here is what allows `blocks[0]` to be read after the loop.
  if (!root["datasets"] || !root["datasets"].IsSequence() || root["datasets"].size() == 0)
    return Fail(config_path + ": datasets: a list of data set blocks is needed");

  // Only these three fields are set before the data sets are prepared. `settings.combine` is
  // filled after the loop, so PrepareCombinedDataSet sees it with its initial values.
  upperlim_scan::CombinedSettings settings;
  settings.sigma0 = sigma0;
  settings.expected = expected;
  settings.expected_seed = expected_seed;
  std::vector<upperlim_scan::PreparedDataSet> blocks;
  std::set<std::string> names;
  for (const YAML::Node& b : root["datasets"]) {
    upperlim_scan::CombinedDataSet block;
    // A block joins `blocks` only once it is fully prepared, so size + 1 is the current block's
    // number counted from 1. An error in the second block therefore says "data set 2".
    const std::string where = config_path + ": data set " + std::to_string(blocks.size() + 1);
    std::string events, spectra, efficiency, background, energy_column;
    try {
      if (!b.IsMap()) return Fail(where + ": a mapping is needed");
      for (const auto& kv : b) {
        const std::string key = kv.first.as<std::string>();
        if (!kBlockKeys.count(key)) return Fail(where + ": unknown key \"" + key + "\"");
      }
      // Unnamed blocks are called d1, d2 and so on by position. These names share one namespace
      // with the given ones: if the first block is named "d2" and the second has no name, the
      // second is refused as a duplicate.
      block.name = b["name"] ? b["name"].as<std::string>() : "d" + std::to_string(blocks.size() + 1);
      if (!b["events"] || !b["spectra"]) return Fail(where + ": events and spectra are needed");
      events = Resolve(folder, b["events"].as<std::string>());
      spectra = Resolve(folder, b["spectra"].as<std::string>());
      if (b["efficiency"]) efficiency = Resolve(folder, b["efficiency"].as<std::string>());
      if (b["background_spectrum"]) background = Resolve(folder, b["background_spectrum"].as<std::string>());
      if (b["background_model_only"]) block.background_model_only = b["background_model_only"].as<bool>();
      if (b["energy_column"]) energy_column = b["energy_column"].as<std::string>();
      if (b["exposure"]) block.problem.exposure = b["exposure"].as<double>();
      // The test also runs when no exposure is given, so the default held in `problem` has to pass
      // it.
      if (!(block.problem.exposure > 0.0 && std::isfinite(block.problem.exposure)))
        return Fail(where + ": exposure is not a positive number");
      if (b["window"]) {
        const YAML::Node w = b["window"];
        if (!w.IsSequence() || w.size() != 2) return Fail(where + ": window is not [EMIN, EMAX]");
        // The flag records that the limits were set by the user; without it the two numbers keep
        // their initial values.
        block.problem.window_given = true;
        block.problem.window_low = w[0].as<double>();
        block.problem.window_high = w[1].as<double>();
        // Negated for the same reason as the sigma0 test: a NaN limit fails it. Equal ends such as
        // [5, 5] are refused, while a lower end of 0 is accepted.
        if (!(block.problem.window_low >= 0.0 && block.problem.window_high > block.problem.window_low))
          return Fail(where + ": window is not a range (0 <= EMIN < EMAX)");
      }
    } catch (const YAML::Exception& e) {
      return Fail(where + ": " + e.what());
    }
    // Names must be unique because they form CSV column names and label the JSON entries, HEPData
    // variables and plot curves.
    if (!names.insert(block.name).second) return Fail(where + ": name \"" + block.name + "\" is given twice");
    std::string text;
    // `text` is one buffer reused for each input file. The `||` makes parsing run only after a
    // successful read, and either step leaves its reason in `message`. From here on errors are
    // prefixed with the data set's name instead of its position.
    if (!upperlim_scan::ReadWholeFile(events, text, message) ||
        !upperlim_scan::ParseEvents(events, text, energy_column, block.problem.energies, message))
      return Fail(block.name + ": " + message);
    if (!upperlim_scan::ReadWholeFile(spectra, text, message) ||
        !upperlim_scan::ParseSpectra(spectra, text, block.problem.masses, block.problem.spectra, message))
      return Fail(block.name + ": " + message);
    // When no file is named, the curve in `problem` is left untouched; a named file that cannot be
    // read or parsed stops the run.
    if (!efficiency.empty() &&
        (!upperlim_scan::ReadWholeFile(efficiency, text, message) ||
         !upperlim_scan::ParseCurve(efficiency, text, block.problem.efficiency, message)))
      return Fail(block.name + ": " + message);
    if (!background.empty() &&
        (!upperlim_scan::ReadWholeFile(background, text, message) ||
         !upperlim_scan::ParseCurve(background, text, block.problem.background, message)))
      return Fail(block.name + ": " + message);
    upperlim_scan::PreparedDataSet prepared;
    if (!upperlim_scan::PrepareCombinedDataSet(block, settings, prepared, message)) return Fail(message);
    blocks.push_back(std::move(prepared));
  }
  if (blocks.size() > upperlim::kMaxDataSets)
    return Fail(config_path + ": at most " + std::to_string(upperlim::kMaxDataSets) + " data sets");
  // This has to come before `nmass` is taken, since the first data set's mass list then stands for
  // them all.
  if (!upperlim_scan::CheckCombinedMasses(blocks, message)) return Fail(message);
  const std::size_t nmass = blocks[0].prepared.masses.size();
  // hardware_concurrency may return 0 when the number of cores is unknown, hence the floor of one
  // thread.
  common.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (threads_opt->count()) {
    std::int64_t t = 0;
    if (!common::ParseInteger(threads_text, t) || t < 1) return Fail("--threads: \"" + threads_text + "\" is not a count >= 1");
    // The cap is applied while the value is still 64 bits wide, so a request for 5000000000
    // becomes 1024 and does not overflow the int.
    common.threads = static_cast<int>(std::min<std::int64_t>(t, 1024));
  }
  // This is a copy, so it must follow the thread count; a later change to `common` would not reach
  // the scan.
  settings.combine = common;
  if (!upperlim_scan::CheckCombinedSettings(settings, message)) return Fail(message);
  const std::string table_folder = tables_opt->count() ? tables_text : tables::DefaultTableFolder();
  if (!tables::CheckTableFolder(table_folder, message)) return Fail(message);
  // `load` owns the result for the rest of the function, and the scan below uses its tables
  // through a dereference.
  auto load = upperlim::TableSet::load(table_folder);
  if (!load) return Fail("cannot load the tables: " + load.error->message());

  // Per mass: the combined limit, each data set's own and the combination's band.
  struct Row {
    // Keeps the numbers that the HEPData and plot writers need after the loop. `own` is in the
    // order of `blocks`, so index k means the same data set in both.
    double mass = 0.0, sigma = NAN;
    std::vector<double> own;
    upperlim_scan::ExpectedBand band;
  };
  std::vector<Row> rows;
  // The ordered variant keeps keys in the order they are added, so the file reads in the order of
  // the assignments.
  nlohmann::ordered_json masses = nlohmann::ordered_json::array();
  // The header fixes the order in which the loop appends its fields. Data sets ge and xe add
  // ge_sigma_limit, ge_events, xe_sigma_limit, xe_events after status, and the band's five columns
  // come last.
  std::string csv = "mass,sigma_limit,sigma_uncertainty,status";
  for (const auto& b : blocks) csv += "," + b.name + "_sigma_limit," + b.name + "_events";
  if (expected > 0) csv += ",expected_median,expected_low68,expected_high68,expected_low95,expected_high95";
  csv += "\n";
  // The range expression is evaluated once, so the whole scan is finished before the first row is
  // formatted.
  for (const upperlim_scan::CombinedRow& c : upperlim_scan::RunCombinedScan(*load.tables, blocks, settings)) {
    nlohmann::ordered_json row;
    row["mass"] = c.mass;
    if (c.status == "refused") row["message"] = c.message;
    row["status"] = c.status;
    // A non-finite number is dumped as null, since JSON has no NaN; the CSV line for the same mass
    // says "nan".
    row["sigma_limit"] = c.sigma_limit;
    row["sigma_uncertainty"] = c.sigma_uncertainty;
    csv += Csv(c.mass) + "," + Csv(c.sigma_limit) + "," + Csv(c.sigma_uncertainty) + "," + c.status;
    // `per` points into `row`, whose ordered storage may move when another key is added. It must
    // therefore not be used after row["expected"] is inserted below.
    auto& per = row["datasets"] = nlohmann::ordered_json::array();
    Row out;
    out.mass = c.mass;
    out.sigma = c.sigma_limit;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const upperlim_scan::CombinedDataSetRow& d = c.datasets[k];
      // A braced list of pairs that each start with a string is turned into a JSON object, so each
      // data set becomes one object in the array.
      per.push_back({{"name", blocks[k].name}, {"mu0", d.mu0}, {"events", d.events}, {"sigma_limit", d.sigma_limit}});
      csv += "," + Csv(d.sigma_limit) + "," + std::to_string(d.events);
      out.own.push_back(d.sigma_limit);
    }
    if (c.status == "ok" && expected > 0) {
      out.band = c.band;
      row["expected"] = {{"count", out.band.count}, {"median", out.band.median},
                         {"low68", out.band.low68}, {"high68", out.band.high68},
                         {"low95", out.band.low95}, {"high95", out.band.high95}};
      csv += "," + Csv(out.band.median) + "," + Csv(out.band.low68) + "," + Csv(out.band.high68) +
             "," + Csv(out.band.low95) + "," + Csv(out.band.high95);
    }
    csv += "\n";
    masses.push_back(row);
    rows.push_back(std::move(out));
  }

  nlohmann::ordered_json j;
  j["command"] = "upperlim scan --config";
  j["method"] = method;
  j["cl"] = common.cl;
  j["fmin_index"] = common.fmin_index;
  j["sigma0"] = sigma0;
  // Trials and seed are reported only for the minimum method, so a concatenated result does not
  // list them even if the file sets them.
  if (common.method == upperlim::CombineMethod::minimum) {
    j["trials"] = common.trials;
    j["seed"] = common.seed;
  }
  j["masses"] = masses;
  j["provenance"] = {{"config", {{"path", config_path}, {"sha256", common::sha256_hex(config_text)}, {"text", config_text}}},
                     {"tables", table_folder}};
  if (expected > 0) {
    j["expected"] = expected;
    j["expected_seed"] = expected_seed;
  }
  // HEPData: the combined curve, each data set's own curve and the band as dependent variables.
  const std::string cl_text = common::ShortestReal(std::round(common.cl * 1e4) / 1e2);
  std::string hep = "independent_variables:\n- header: {name: Mass, units: " + mass_unit + "}\n  values:\n";
  for (const Row& r : rows) hep += "  - {value: " + upperlim_scan::YamlReal(r.mass) + "}\n";
  hep += "dependent_variables:\n";
  // Appends one dependent variable to `hep`, with `value_of` choosing the number from each row.
  // Values are matched to masses by position alone, so this loop must visit `rows` in the same
  // order as the mass list above.
  auto variable = [&](const std::string& name, auto value_of) {
    hep += "- header: {name: '" + name + "', units: '" + sigma_unit + "'}\n";
    hep += "  qualifiers:\n  - {name: CL, value: '" + cl_text + " %'}\n  - {name: Method, value: '" +
           method + " of " + std::to_string(blocks.size()) + " data sets'}\n  values:\n";
    for (const Row& r : rows) hep += "  - {value: " + upperlim_scan::YamlReal(value_of(r)) + "}\n";
  };
  variable("Combined cross-section upper limit", [](const Row& r) { return r.sigma; });
  for (std::size_t k = 0; k < blocks.size(); ++k)
    variable("Cross-section upper limit, " + blocks[k].name + " alone", [k](const Row& r) { return r.own[k]; });
  if (expected > 0) {
    variable("Expected median, combined", [](const Row& r) { return r.band.median; });
    variable("Expected 68 % low, combined", [](const Row& r) { return r.band.low68; });
    variable("Expected 68 % high, combined", [](const Row& r) { return r.band.high68; });
    variable("Expected 95 % low, combined", [](const Row& r) { return r.band.low95; });
    variable("Expected 95 % high, combined", [](const Row& r) { return r.band.high95; });
  }
  // The plot: the combined curve, every data set's own curve thin, the combination's band.
  std::string plot_data = "$scan << EOD\n";
  // These starting values let the first drawable number set both ends. If `ymax` is still 0
  // afterwards, nothing could be drawn.
  double ymin = INFINITY, ymax = 0.0;
  for (const Row& r : rows) {
    // Formats a value and widens the y range in one step. Zero and negative values have no place
    // on a logarithmic axis, so they become the same "NaN" marker that the script declares as
    // missing. The mass does not pass through here because it belongs to the x axis.
    auto v = [&](double x) {
      if (std::isfinite(x) && x > 0.0) {
        ymin = std::min(ymin, x);
        ymax = std::max(ymax, x);
        return common::ShortestReal(x);
      }
      return std::string("NaN");
    };
    // The band columns are written even when no band was requested, which keeps the own limits
    // starting at column 8.
    plot_data += common::ShortestReal(r.mass) + " " + v(r.sigma) + " " + v(r.band.median) + " " + v(r.band.low68) + " " +
                 v(r.band.high68) + " " + v(r.band.low95) + " " + v(r.band.high95);
    for (double o : r.own) plot_data += " " + v(o);
    plot_data += "\n";
  }
  plot_data += "EOD\n";
  std::string script = plot_data;
  script += "set terminal pngcairo size 1000,700 font ',11'\nset output '" + out_prefix + ".png'\n";
  script += "set logscale xy\nset datafile missing 'NaN'\nset format x '%g'\nset format y '10^{%L}'\n";
  script += "set grid lc rgb '#dddddd'\nset key outside below center horizontal box\n";
  script += "set xlabel 'Mass [" + mass_unit + "]'\nset ylabel 'Cross-section upper limit [" + sigma_unit + "]'\n";
  script += "set title '" + cl_text + " % CL upper limit, optimum interval method, " + method + " of " +
            std::to_string(blocks.size()) + " data sets'\n";
  // Leaves a factor of two on each side: limits from 1e-45 to 4e-44 give an axis from 5e-46 to
  // 8e-44. With no drawable value `ymin` is still infinite, so no range is set.
  if (ymax > 0.0)
    script += "set yrange [" + common::ShortestReal(ymin / 2) + ":" + common::ShortestReal(ymax * 2) + "]\n";
  std::string plot = "plot ";
  // gnuplot paints in the order listed, so the wide 95 % band comes first, then the 68 % band over
  // it, the median, and finally the limit curves on top.
  if (expected > 0)
    plot += "$scan using 1:6:7 with filledcurves lc rgb '#ffe000' title 'Expected 95 %', "
            "$scan using 1:4:5 with filledcurves lc rgb '#00c000' title 'Expected 68 %', "
            "$scan using 1:3 with lines dt 2 lw 2 lc rgb 'black' title 'Expected median', ";
  plot += "$scan using 1:2 with linespoints lw 2.5 pt 7 ps 0.5 lc rgb 'black' title 'Combined'";
  const char* colours[] = {"#1f5fbf", "#c0392b", "#7d3c98", "#16a085", "#d35400", "#2c3e50"};
  // Data set k is in column 8 + k, so the second one is drawn from column 9. The six colours
  // repeat, giving the seventh data set the first colour again.
  for (std::size_t k = 0; k < blocks.size(); ++k)
    plot += ", $scan using 1:" + std::to_string(8 + k) + " with lines lw 1 lc rgb '" + colours[k % 6] +
            "' title '" + blocks[k].name + " alone'";
  script += plot + "\n";
  // The files are written in this order and the first failure ends the run, so those already
  // written stay on disk.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{out_prefix + ".csv", csv},
                                   {out_prefix + ".json", j.dump(1) + "\n"},
                                   {out_prefix + ".yaml", hep}}) {
    // Binary mode keeps the line ends as "\n" on every platform, and an existing file of the same
    // name is replaced.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return Fail("cannot write " + name);
  }
  // Without gnuplot the plot is skipped and the run still succeeds. If gnuplot is found but fails,
  // the exit status is 2, although the three data files have been written by then.
  if (!upperlim_scan::FindOnPath("gnuplot").empty() && !upperlim_scan::RunGnuplot(script, message))
    return Fail("the plot: " + message);
  std::printf("upperlim scan: %zu masses of %zu data sets combined (%s): %s.csv, .json, .yaml, .png\n",
              nmass, blocks.size(), method.c_str(), out_prefix.c_str());
  return 0;
}

}  // namespace upperlim_tool
