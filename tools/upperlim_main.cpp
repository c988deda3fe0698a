// upperlim: the optimum interval upper limit for one list of events, with every setting of the
// engine open to the user.
//
//   upperlim [--cl X] [--fmin-index K] [--background MU] [--roots specified|last] [--tables DIR]
//            [--json] [EVENTS]
//   upperlim [--tables DIR] --version
//
// Exit status: 0 success; 2 bad input, bad option or missing tables (one line on standard error);
// 3 the root search failed (the limit is still reported, with a warning on standard error).
// Every input is checked before the engine runs; the tables are loaded as a table set from the
// folder (a failure is one line naming the file), and a confidence level or fraction index that
// they do not cover comes back from the engine as a status. The engine's diagnostics (root
// finder failures and the like) are written to standard error, so that the report (and the JSON
// object) on standard output stays clean.

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records/records.h"
#include "tools/cli_parse.h"
#include "tools/combine_main.h"
#include "tools/scan_config.h"
#include "tools/input.h"
#include "tools/report.h"
#include "tools/scan_main.h"
#include "tables/table_set.h"
#include "tables/table_folder.h"
#include "upperlim/engine.h"

#ifndef UPPERLIM_VERSION
#define UPPERLIM_VERSION "unknown"
#endif

namespace {

using common::Event;

constexpr int kExitBadInput = 2;
constexpr int kExitSearchFailed = 3;

// Fixed storage: the events as read, and their two fraction lists for the engine.
std::array<common::Event, static_cast<std::size_t>(upperlim::kMaxEvents)> g_events;
std::array<double, static_cast<std::size_t>(upperlim::kMaxEvents)> g_fc;
std::array<double, static_cast<std::size_t>(upperlim::kMaxEvents)> g_fb;

// One line on standard error; line ends become blanks and any other byte outside printable ASCII
// is written as an escape, so that no raw byte of the input reaches the terminal.
int Fail(const std::string& message) {
  std::fprintf(stderr, "upperlim: %s\n", upperlim_tool::TerminalLine(message).c_str());
  return kExitBadInput;
}

// Writes the report to standard output and makes sure it got there.
// The folder as an absolute path without "..", when it exists.
std::string Canonical(const std::string& folder) {
  char real[PATH_MAX + 1];
  return ::realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
}

// The SHA-256 of each table file in the folder, in the order of the seven names, then the two
// of deficit/; empty for a file that cannot be read.
std::vector<std::pair<std::string, std::string>> TableHashes(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> hashes;
  auto add = [&](const char* name) {
    std::string hex;
    std::uint64_t bytes = 0;
    if (!tables::file_sha256(folder + "/" + name, hex, bytes)) hex.clear();
    hashes.emplace_back(name, hex);
  };
  for (const char* name : tables::kTableFileNames) add(name);
  for (const char* name : tables::kDeficitTableFileNames) add(name);
  return hashes;
}

// --version: the version, the table folder and the SHA-256 of each of its tables.
int PrintVersion(const std::string& folder) {
  std::string s = "upperlim " UPPERLIM_VERSION "\ntables: " + Canonical(folder) + "\n";
  for (const auto& [name, hex] : TableHashes(folder))
    s += (hex.empty() ? "(missing or unreadable)" + std::string(64 - 23, ' ') : hex) + "  " + name + "\n";
  std::string message;
  if (!upperlim_tool::WriteReport(s, message)) return Fail(message);
  return 0;
}

int Run(int argc, char** argv) {
  CLI::App app{"Optimum interval upper limit on the expected signal count of one event list.",
               "upperlim"};
  app.footer("A scan over masses from event energies and spectra: upperlim scan --help");
  std::string cl_text, fmin_text, background_text, tables_text, events_text;
  bool json = false;
  bool version = false;
  const auto [cl_opt, fmin_opt] = upperlim_tool::AddLevelOptions(app, cl_text, fmin_text);
  auto* background_opt =
      app.add_option("--background", background_text, "known expected background count (default 0)")
          ->type_name("MU");
  auto* tables_opt =
      app.add_option("--tables", tables_text, "folder holding the seven table files")
          ->type_name("DIR");
  std::string roots = "last";
  app.add_option("--roots", roots,
                 "root choice: last (the largest mean not excluded, default) or specified (the "
                 "batch program's rule)")
      ->type_name("specified|last")
      ->check(CLI::IsMember({"specified", "last"}));
  std::string levels = "deficit";
  app.add_option("--levels", levels,
                 "interval levels near the whole range: deficit (from their deficit, with the "
                 "critical values of the folder's deficit/, default) or specified (the batch "
                 "program's rule and the seven files)")
      ->type_name("deficit|specified")
      ->check(CLI::IsMember({"deficit", "specified"}));
  app.add_flag("--json", json, "write one JSON object instead of the readable report");
  app.add_flag("--version", version,
               "print the version and the SHA-256 of each table file in the table folder");
  auto* events_opt = app.add_option(
      "EVENTS", events_text,
      "events file: per line a signal fraction, optionally a background fraction (default: "
      "standard input, also \"-\")")
                        ->type_name("FILE");
  if (const auto status = upperlim_tool::ParseCommandLine(app, argc, argv, Fail)) return *status;

  upperlim_tool::Options options;
  std::string message;
  if (!upperlim_tool::CheckOptions(cl_opt->count() ? &cl_text : nullptr,
                                   fmin_opt->count() ? &fmin_text : nullptr,
                                   background_opt->count() ? &background_text : nullptr, options,
                                   message))
    return Fail(message);
  options.json = json;
  options.tables_given = tables_opt->count() > 0;
  options.tables = tables_text;
  if (events_opt->count() > 0) options.events = events_text;
  const bool from_stdin = options.events.empty() || options.events == "-";
  const bool need_background = options.mub != 0.0;

  // The table folder, resolved against the working directory we were started in.
  const std::string folder =
      options.tables_given ? options.tables : tables::DefaultTableFolder();
  if (version) return PrintVersion(folder);
  const bool deficit_levels = levels == "deficit";
  if (!tables::CheckTableFolder(folder, message, deficit_levels)) return Fail(message);

  // The events, read line by line before we leave the working directory.
  std::int64_t n = 0;
  if (from_stdin) {
    if (!upperlim_tool::ReadEvents("-", stdin, need_background, g_events, n, message))
      return Fail(message);
  } else {
    std::FILE* fp = std::fopen(options.events.c_str(), "rb");
    if (!fp)
      return Fail("cannot open events file " + common::QuotedEscaped(options.events) +
                  ": " + std::strerror(errno));
    const bool ok =
        upperlim_tool::ReadEvents(options.events, fp, need_background, g_events, n, message);
    std::fclose(fp);
    if (!ok) return Fail(message);
  }
  const std::span<common::Event> events(g_events.data(), static_cast<std::size_t>(n));
  if (!common::SortEvents(events, need_background, message)) return Fail(message);
  // The tables, loaded only when there are events (the closed form of no events reads none).
  std::shared_ptr<const upperlim::TableSet> tables;
  if (n > 0) {
    upperlim::TableOptions table_options;
    table_options.deficit_levels = deficit_levels;
    auto load = upperlim::TableSet::load(folder, table_options);
    if (!load) return Fail("cannot load the tables: " + load.error->message());
    tables = std::move(load.tables);
  }

  for (std::int64_t i = 0; i < n; ++i) {
    g_fc[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].fc;
    g_fb[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].fb;
  }
  upperlim::Problem problem;
  problem.fc = std::span<const double>(g_fc.data(), static_cast<std::size_t>(n));
  if (need_background) problem.fb = std::span<const double>(g_fb.data(), static_cast<std::size_t>(n));
  problem.cl = options.cl;
  problem.fmin_index = options.ifmin;
  problem.mub = options.mub;
  problem.settings.root_choice =
      roots == "specified" ? upperlim::RootChoice::Specified : upperlim::RootChoice::LastCrossing;
  problem.settings.threads = 0;  // one list: its interval tables may use every core
  const upperlim::Result r =
      upperlim::compute_limit(tables ? *tables : upperlim::default_tables(), problem);
  for (const std::string& m : r.messages) std::fprintf(stderr, "%s\n", m.c_str());
  if (r.status == upperlim::Status::critical_value_out_of_range)
    return Fail("the tables in \"" + folder + "\" do not cover --cl " + common::ShortestReal(options.cl) +
                " with --fmin-index " + std::to_string(options.ifmin) + ": " + r.message);
  if (r.status != upperlim::Status::ok) return Fail(r.message);

  // Beside the result: the tables read and the other methods from the same problem (the events
  // already read, the same cl and background).
  upperlim_tool::ReportContext context;
  context.comparison = upperlim::compare_limits(problem);
  context.tables_folder = Canonical(folder);
  if (tables)
    for (const tables::TableFile& f : tables->files()) context.tables_sha256.emplace_back(f.name, f.sha256);
  const std::string report = options.json ? upperlim_tool::FormatJson(problem, r, context)
                                          : upperlim_tool::FormatText(problem, r, context);
  if (!upperlim_tool::WriteReport(report, message)) return Fail(message);

  if (upperlim_tool::WarnIfSearchFailed("upperlim", r.flags)) return kExitSearchFailed;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors 0-2 closed at start are opened on /dev/null, so that no file takes their place;
  // a report sent to a closed standard output could never be read, which is an error.
  const unsigned closed = records::open_standard_descriptors();
  // `upperlim scan ...` is the mass scan (its results go to files); anything else is the
  // one-list form.
  if (argc >= 2 && std::strcmp(argv[1], "scan") == 0) {
    // --config: several data sets combined; otherwise the one-data-set scan.
    if (upperlim_tool::WantsConfigScan(argc - 1, argv + 1))
      return upperlim_tool::ScanConfigMain(argc - 1, argv + 1);
    return upperlim_tool::ScanMain(argc - 1, argv + 1);
  }
  if (argc >= 2 && std::strcmp(argv[1], "combine") == 0)
    return upperlim_tool::CombineMain(argc - 1, argv + 1);
  if ((closed & 2u) != 0) return Fail("standard output is closed: the report cannot be written");
  return Run(argc, argv);
}
