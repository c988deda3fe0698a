// `upperlim combine`: the command line of combine_limit (upperlim/combine.h).

#include "tools/combine_main.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tools/cli_parse.h"
#include "tools/input.h"
#include "tools/report.h"
#include "tables/table_folder.h"
#include "upperlim/combine.h"

namespace upperlim_tool {
namespace {

// Turns a command line into one combined limit and prints it as text or JSON. Settings are parsed
// and checked first, then the data set arguments and the table folder, then the event files are
// read, and the tables are loaded last, so a wrong option is reported before the costly work
// starts. A refused input goes through one helper that prints a single line and yields status 2,
// which the caller returns at once. The report is built completely in memory and written in one go
// at the end, so these refusals leave standard output empty.
constexpr int kExitBadInput = 2;
// Kept apart from status 2 so that a script can tell a calculation that failed from input that was
// refused.
constexpr int kExitSearchFailed = 3;

// One line on standard error, every byte outside printable ASCII written as an escape.
int Fail(const std::string& message) {
  // The status is returned so that a caller can print and leave in one statement, as in return
  // Fail(message). ParseCommandLine receives this function too, which gives its errors the same
  // form.
  std::fprintf(stderr, "upperlim combine: %s\n", TerminalLine(message).c_str());
  return kExitBadInput;
}

// The compared methods of a result, in report order, by their JSON names.
std::array<std::pair<const char*, const upperlim::ComparisonLimit*>, 3> CompareEntries(
    const upperlim::Comparison& c) {
  // The entries point into c and own nothing, so c must outlive the array. Passing a temporary
  // Comparison would leave dangling pointers; the callers pass the comparison inside a result that
  // lives to the end of CombineMain.
  return {{{"poisson", &c.poisson}, {"maximum_gap", &c.maximum_gap}, {"feldman_cousins", &c.feldman_cousins}}};
}

// Six significant digits for the readable report: 0.123456789 becomes 0.123457 and 1234567 becomes
// 1.23457e+06. The JSON report stores the doubles themselves, so nothing there is rounded this
// way.
std::string Short(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Resolves links and relative parts to an absolute path for the JSON report. If realpath fails,
// the folder is returned as it was given, so the report still names it.
std::string Canonical(const std::string& folder) {
  char real[PATH_MAX + 1];
  return ::realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
}

}  // namespace

// Splits the text at commas into KEY=VALUE fields in any order, and checks each value as it is
// met. index is the position of the data set counted from 1 and serves only to build a default
// name. On false, message explains the refusal and set_arg may be partly filled, so its contents
// must not be used.
bool ParseDataSetArgument(const std::string& text, int index, DataSetArgument& set_arg, std::string& message) {
  set_arg = DataSetArgument{};
  std::set<std::string> seen;
  bool have_mu0 = false;
  std::size_t at = 0;
  const std::string where = "--dataset " + common::QuotedEscaped(text) + ": ";
  // The comparison is <= so that an empty last field is still seen and refused, as in a text
  // ending with a comma. For events=a.txt,mu0=2, of length 18, the first field ends at 12 and at
  // becomes 13; the second ends at 18, at becomes 19 and the loop stops.
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    at = end + 1;
    // The split is at the first equals sign, so a value may contain more of them: events=a=b.txt
    // names the file a=b.txt. A comma cannot be part of a value.
    const std::size_t eq = field.find('=');
    if (eq == std::string::npos) {
      message = where + "field " + common::QuotedEscaped(field) + " is not KEY=VALUE";
      return false;
    }
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    // A repeated key is refused even when both values agree, so that no field silently replaces an
    // earlier one.
    if (!seen.insert(key).second) {
      message = where + "field " + common::QuotedEscaped(key) + " is given twice";
      return false;
    }
    if (key == "name") {
      if (value.empty()) {
        message = where + "the name is empty";
        return false;
      }
      set_arg.name = value;
    } else if (key == "events") {
      if (value.empty()) {
        message = where + "the events file name is empty";
        return false;
      }
      set_arg.events = value;
    } else if (key == "mu0") {
      // Written as !(x > 0.0) rather than x <= 0.0 because comparisons with NaN are false: this
      // form refuses NaN, the other would let it through. The background check below is built the
      // same way but accepts 0.
      if (!common::ParseReal(value, set_arg.mu0) || !(set_arg.mu0 > 0.0)) {
        message = where + "mu0 " + common::QuotedEscaped(value) + " is not a positive finite number";
        return false;
      }
      have_mu0 = true;
    } else if (key == "background") {
      if (!common::ParseReal(value, set_arg.background) || !(set_arg.background >= 0.0)) {
        message = where + "background " + common::QuotedEscaped(value) + " is not a finite number >= 0";
        return false;
      }
    } else {
      message = where + "unknown field " + common::QuotedEscaped(key) +
                " (name, events, mu0, background)";
      return false;
    }
  }
  // An empty string can stand for a missing events field because an empty value was refused in the
  // loop. A number has no such mark, which is why mu0 has its own flag.
  if (set_arg.events.empty()) {
    message = where + "events=FILE is missing";
    return false;
  }
  if (!have_mu0) {
    message = where + "mu0=X is missing";
    return false;
  }
  // A default name can equal one given by hand: with name=d2 on the first data set and no name on
  // the second, both are d2. CombineMain catches this when it collects the names.
  if (set_arg.name.empty()) set_arg.name = "d" + std::to_string(index);
  return true;
}

int CombineMain(int argc, char** argv) {
  CLI::App app{"One upper limit on the signal strength from several data sets.",
               "upperlim combine"};
  std::vector<std::string> dataset_texts;
  // Numbers are taken as text so that the parsers below decide what is valid and the refusal can
  // quote what was typed. Whether an option was given is read from its count, not from the text
  // being empty.
  std::string method_text, trials_text, seed_text, cl_text, fmin_text, threads_text, tables_text;
  bool json = false;
  app.add_option("--dataset", dataset_texts,
                 "one data set: name=NAME,events=FILE,mu0=X[,background=B] (mu0: its expected "
                 "signal at the reference strength); repeat for each, in the order fixed before "
                 "looking at the data")
      ->type_name("DATASET")
      ->required();
  app.add_option("--method", method_text,
                 "concatenate (the data sets end to end in their shares) or minimum (the most "
                 "constraining data set, its critical value simulated)")
      ->type_name("concatenate|minimum")
      ->required();
  auto* trials_opt =
      app.add_option("--trials", trials_text, "minimum: pseudo-experiments per strength (default 20000, at least 1000)")
          ->type_name("N");
  auto* seed_opt = app.add_option("--seed", seed_text, "minimum: seed of the pseudo-experiments (default 1)")
                       ->type_name("S");
  const auto [cl_opt, fmin_opt] = AddLevelOptions(app, cl_text, fmin_text);
  auto* threads_opt =
      app.add_option("--threads", threads_text, "threads (default: every core; the result is the same for any)")
          ->type_name("K");
  auto* tables_opt =
      app.add_option("--tables", tables_text, "folder holding the seven table files")->type_name("DIR");
  app.add_flag("--json", json, "write one JSON object instead of the readable report");
  // A returned status means the program is to end here with it; without one, parsing succeeded and
  // the work goes on.
  if (const auto status = ParseCommandLine(app, argc, argv, Fail)) return *status;

  // Every setting checked before any file is read.
  upperlim::CombineProblem problem;
  if (!upperlim::parse_method(method_text, problem.method))
    return Fail("unknown --method " + common::QuotedEscaped(method_text) + " (concatenate or minimum)");
  Options options;
  std::string message;
  // A null pointer marks an option that was not given, which keeps it distinct from one given with
  // an empty value.
  if (!CheckOptions(cl_opt->count() ? &cl_text : nullptr, fmin_opt->count() ? &fmin_text : nullptr,
                    nullptr, options, message))
    return Fail(message);
  problem.cl = options.cl;
  problem.fmin_index = options.ifmin;
  if (trials_opt->count()) {
    std::int64_t t = 0;
    if (!common::ParseInteger(trials_text, t)) return Fail("--trials " + common::QuotedEscaped(trials_text) + " is not an integer");
    // When the option is absent, the default inside CombineProblem stands, here and for the seed.
    if (t < upperlim::kMinTrials)
      return Fail("--trials " + std::to_string(t) + " is below " + std::to_string(upperlim::kMinTrials));
    problem.trials = t;
  }
  if (seed_opt->count()) {
    std::int64_t s = 0;
    // The seed is parsed as a signed 64-bit number, so the largest accepted one is 2^63 - 1. With
    // negative values refused, the cast below keeps the value unchanged.
    if (!common::ParseInteger(seed_text, s) || s < 0)
      return Fail("--seed " + common::QuotedEscaped(seed_text) + " is not an integer >= 0");
    problem.seed = static_cast<std::uint64_t>(s);
  }
  // Zero stands for no --threads option, which the help text describes as using every core. Typing
  // 0 is refused, so the two cases do not mix.
  problem.threads = 0;
  if (threads_opt->count()) {
    std::int64_t k = 0;
    if (!common::ParseInteger(threads_text, k) || k < 1 || k > 1024)
      return Fail("--threads " + common::QuotedEscaped(threads_text) + " is not an integer from 1 to 1024");
    problem.threads = static_cast<int>(k);
  }
  if (dataset_texts.size() > upperlim::kMaxDataSets)
    return Fail(std::to_string(dataset_texts.size()) + " data sets given; at most " +
                std::to_string(upperlim::kMaxDataSets) + " can be combined");
  std::vector<DataSetArgument> arguments_of_sets(dataset_texts.size());
  std::set<std::string> names;
  for (std::size_t k = 0; k < dataset_texts.size(); ++k) {
    if (!ParseDataSetArgument(dataset_texts[k], static_cast<int>(k + 1), arguments_of_sets[k], message)) return Fail(message);
    // Checked after the default names are filled in, so a clash between a given and a default name
    // is found as well.
    if (!names.insert(arguments_of_sets[k].name).second)
      return Fail("data set name " + common::QuotedEscaped(arguments_of_sets[k].name) + " is given twice");
  }
  const std::string folder = tables_opt->count() ? tables_text : tables::DefaultTableFolder();
  if (!tables::CheckTableFolder(folder, message)) return Fail(message);

  // The events, all files sharing one store of the engine's capacity (so that too many events in
  // all are rejected at the first that does not fit).
  std::vector<common::Event> store(static_cast<std::size_t>(upperlim::kMaxEvents) + 1);
  std::vector<std::vector<double>> fc(arguments_of_sets.size()), fb(arguments_of_sets.size());
  std::int64_t used = 0;
  for (std::size_t k = 0; k < arguments_of_sets.size(); ++k) {
    const DataSetArgument& s = arguments_of_sets[k];
    // The second column matters only for a set with a background. Without one, fb[k] stays empty,
    // and that is what the library is handed.
    const bool need_background = s.background != 0.0;
    std::FILE* fp = s.events == "-" ? stdin : std::fopen(s.events.c_str(), "rb");
    if (fp == nullptr)
      return Fail("data set " + common::QuotedEscaped(s.name) + ": cannot open events file " +
                  common::QuotedEscaped(s.events) + ": " + std::strerror(errno));
    // The room is kMaxEvents less the events already taken: after a file of 4 events the next one
    // gets kMaxEvents - 4. The subtraction is unsigned, so it relies on used staying at or below
    // kMaxEvents, which holds while a read returns no more than its room.
    const std::span<common::Event> room(store.data(), store.size() - static_cast<std::size_t>(used) - 1);
    std::int64_t n = 0;
    const bool ok = ReadEvents(s.events, fp, need_background, room, n, message);
    // Closed before the result is looked at, so that a failed read does not leak the file.
    // Standard input was not opened here and is left open.
    if (fp != stdin) std::fclose(fp);
    if (!ok) return Fail("data set " + common::QuotedEscaped(s.name) + ": " + message);
    const std::span<common::Event> events(store.data(), static_cast<std::size_t>(n));
    if (!common::SortEvents(events, need_background, message))
      return Fail("data set " + common::QuotedEscaped(s.name) + ": " + message);
    // Both values are copied from the sorted events in one pass, so fc[k][i] and fb[k][i] describe
    // the same event.
    for (const common::Event& e : events) {
      fc[k].push_back(e.fc);
      if (need_background) fb[k].push_back(e.fb);
    }
    used += n;
  }

  std::vector<upperlim::DataSet> datasets;
  for (std::size_t k = 0; k < arguments_of_sets.size(); ++k)
    datasets.push_back({arguments_of_sets[k].name, fc[k], fb[k], arguments_of_sets[k].mu0, arguments_of_sets[k].background});
  problem.datasets = datasets;
  // The library's own check runs on the finished problem before the tables are loaded, so a
  // refusal does not wait for them.
  if (upperlim::check_combine_problem(problem, message) != upperlim::CombineStatus::ok)
    return Fail(message);

  auto load = upperlim::TableSet::load(folder);
  if (!load) return Fail("cannot load the tables: " + load.error->message());
  upperlim::CombineResult r;
  upperlim::combine_limit(*load.tables, problem, r);
  // Printed before the status is examined, so these messages appear whether the calculation
  // succeeded or not.
  for (const std::string& m : r.messages) std::fprintf(stderr, "%s\n", m.c_str());
  // No report is written in this case. The other way to status 3, at the end, comes after a
  // report.
  if (r.status == upperlim::CombineStatus::search_failed) {
    std::fprintf(stderr, "upperlim combine: %s\n", r.message.c_str());
    return kExitSearchFailed;
  }
  // Handled apart from the other failures because the cause lies in the tables together with the
  // chosen level, so the line names the folder, the confidence level and the fmin index.
  if (r.status == upperlim::CombineStatus::critical_value_out_of_range)
    return Fail("the tables in \"" + folder + "\" do not cover --cl " + common::ShortestReal(problem.cl) +
                " with --fmin-index " + std::to_string(problem.fmin_index) + ": " + r.message);
  if (r.status != upperlim::CombineStatus::ok) return Fail(r.message);

  const bool minimum = problem.method == upperlim::CombineMethod::minimum;
  const std::vector<upperlim::FlagEntry> flags = upperlim::decode_flags(r.flags);
  std::string report;
  if (json) {
    nlohmann::ordered_json j;
    j["method"] = std::string(upperlim::method_name(problem.method));
    j["limit"] = r.limit;
    j["total_signal_limit"] = r.total_limit;
    j["cl"] = problem.cl;
    j["fmin_index"] = problem.fmin_index;
    j["fmin"] = upperlim::kFminNominal[problem.fmin_index];
    if (minimum) {
      j["uncertainty"] = r.uncertainty;
      j["limit_low"] = r.limit_low;
      j["limit_high"] = r.limit_high;
      j["trials"] = r.trials;
      j["seed"] = r.seed;
    }
    j["iflag"] = r.flags;
    // ordered_json keeps its members in insertion order in a vector, so adding a key to j can
    // invalidate a reference such as fl. The array must be filled before the next key is added; ds
    // and sha below follow the same rule.
    auto& fl = j["flags"] = nlohmann::ordered_json::array();
    for (const upperlim::FlagEntry& f : flags) fl.push_back(f.word);
    auto& ds = j["datasets"] = nlohmann::ordered_json::array();
    for (std::size_t k = 0; k < arguments_of_sets.size(); ++k) {
      nlohmann::ordered_json d;
      d["name"] = arguments_of_sets[k].name;
      d["events_file"] = arguments_of_sets[k].events;
      d["events"] = r.datasets[k].events;
      d["mu0"] = arguments_of_sets[k].mu0;
      d["background"] = arguments_of_sets[k].background;
      d["limit"] = r.datasets[k].limit;
      d["signal_limit"] = r.datasets[k].signal_limit;
      ds.push_back(d);
    }
    // This assignment replaces the whole tables object, so it has to come before the checksums are
    // added to it.
    j["tables"] = {{"folder", Canonical(folder)}};
    auto& sha = j["tables"]["sha256"] = nlohmann::ordered_json::object();
    for (const tables::TableFile& f : load.tables->files()) sha[f.name] = f.sha256;
    // The other methods on the strength (upperlim/combine.h says which apply).
    auto& cmp = j["comparison"] = nlohmann::ordered_json::object();
    for (const auto& [name, c] : CompareEntries(r.comparison)) {
      nlohmann::ordered_json e;
      e["status"] = std::string(upperlim::comparison_status_name(c->status));
      // A limit that was not computed is written as null, so the key is present in either case and
      // the status tells why there is no number.
      e["limit"] = c->status == upperlim::ComparisonStatus::ok ? nlohmann::ordered_json(c->limit)
                                                                : nlohmann::ordered_json(nullptr);
      e["background_excluded"] = c->background_excluded;
      if (!c->message.empty()) e["message"] = c->message;
      cmp[name] = e;
    }
    report = j.dump() + "\n";
  } else {
    report = "combined upper limit on the strength (reference units): " + Short(r.limit) + "\n";
    report += "  method " + std::string(upperlim::method_name(problem.method)) + ", cl " +
              Short(problem.cl) + ", fmin index " + std::to_string(problem.fmin_index) +
              ", total expected signal at the limit " + Short(r.total_limit) + "\n";
    if (minimum)
      report += "  Monte Carlo uncertainty " + Short(r.uncertainty) + " (" +
                std::to_string(r.trials) + " trials per strength, seed " + std::to_string(r.seed) +
                ")\n";
    for (const upperlim::FlagEntry& f : flags) report += "  flag " + std::to_string(f.value) + ": " + f.text + "\n";
    report += "data sets (own limit on the strength, each alone):\n";
    for (std::size_t k = 0; k < arguments_of_sets.size(); ++k) {
      report += "  " + arguments_of_sets[k].name + ": " + std::to_string(r.datasets[k].events) +
                " events, mu0 " + Short(arguments_of_sets[k].mu0);
      // A background of zero is left out of the text, whereas the JSON report writes it.
      if (arguments_of_sets[k].background != 0.0) report += ", background " + Short(arguments_of_sets[k].background);
      report += ", limit " + Short(r.datasets[k].limit) + "\n";
    }
    report += "other methods, on the strength from the same events:\n";
    for (const auto& [name, c] : CompareEntries(r.comparison)) {
      report += "  " + std::string(name) + ": ";
      // The status is tested first, because the exclusion mark and the limit are used only for a
      // method that ran. An excluded background is shown as 0 with its reason, while the JSON
      // report gives the stored limit and the mark as separate keys.
      if (c->status != upperlim::ComparisonStatus::ok)
        report += "not computed (" + c->message + ")\n";
      else if (c->background_excluded)
        report += "0 (the background alone is excluded)\n";
      else
        report += Short(c->limit) + "\n";
    }
  }
  // errno keeps the value of an earlier failed call until something changes it, so it is cleared
  // to keep a stale cause from being mistaken for one from this write.
  errno = 0;
  if (!WriteReport(report, message)) return Fail(message);
  // The report has already been written at this point, so status 3 can come with complete output.
  // A caller has to look at the status and not just at whether a report arrived.
  if (WarnIfSearchFailed("upperlim combine", r.flags)) return kExitSearchFailed;
  return 0;
}

}  // namespace upperlim_tool
