// Writing a scan's results.
#include "scan/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "scan/io.h"
#include "common/events.h"
#include "common/text.h"
#include "upperlim/engine.h"
#include "common/text.h"

namespace upperlim_scan {
namespace {

using Json = nlohmann::ordered_json;

// JSON has no NaN or infinity, so both become null, which Real in scan/merge.cpp reads back as
// NaN.
Json JReal(double v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(v);
}

std::string Join(const std::vector<std::string>& words, const char* sep) {
  std::string s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) s += sep;
    s += words[i];
  }
  return s;
}

bool Observed(const MassResult& r) { return r.status == "ok"; }

std::string MethodText(const ScanSettings& s) {
  // The index is not checked here: settings.ifmin must already be a valid position in
  // kFminNominal, as SettingsCheck establishes for a record read from a file.
  return "optimum interval (minimum interval fraction " +
         common::ShortestReal(upperlim::kFminNominal[s.ifmin]) + ")";
}

// The HEPData method qualifier of a compared method: what it is and what it assumes.
std::string ComparedMethodText(const std::string& key) {
  if (key == "poisson") return "classical Poisson upper limit from the event count";
  if (key == "maximum_gap") return "maximum gap (largest interval without events)";
  if (key == "feldman_cousins") return "Feldman-Cousins upper end from the event count, background known";
  return key;
}

// Unit text in gnuplot's enhanced mode: "cm^2" -> "cm^{2}", "kg^-1" -> "kg^{-1}".
std::string EnhancedUnit(const std::string& unit) {
  std::string out;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    // A caret already followed by a brace is copied as it stands, so a unit written in gnuplot's
    // own form is not wrapped a second time; a caret at the very end is copied too.
    if (unit[i] == '^' && i + 1 < unit.size() && unit[i + 1] != '{') {
      std::size_t j = i + 1;
      // One sign and then digits form the exponent. In "kg^-1 d" it is "-1", and the blank ends
      // it.
      if (j < unit.size() && (unit[j] == '-' || unit[j] == '+')) ++j;
      while (j < unit.size() && (std::isdigit(static_cast<unsigned char>(unit[j])) != 0)) ++j;
      out += "^{" + unit.substr(i + 1, j - i - 1) + "}";
      // The loop's own increment then moves to the first character after the exponent.
      i = j - 1;
    } else if (unit[i] == '_' || unit[i] == '@' || unit[i] == '&' || unit[i] == '~') {
      out += '\\';
      out += unit[i];
    } else {
      out += unit[i];
    }
  }
  return out;
}

// In gnuplot's single-quoted strings a backslash is literal and a quote is written twice, so
// doubling the quotes is all that is needed for a path or a label.
std::string GnuplotQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// The mass axis: exactly the masses' range; over less than two decades, labelled ticks at
// 1, 2, 5 (or every digit, under a decade) times the powers of ten inside it.
std::string MassAxis(const ScanResult& result) {
  // Masses that are zero, negative or not finite have no place on a logarithmic axis and do not
  // count towards the range. If none is left the result is empty and gnuplot picks the axis
  // itself.
  double lo = INFINITY, hi = -INFINITY;
  for (const MassResult& r : result.masses)
    if (std::isfinite(r.mass) && r.mass > 0.0) {
      lo = std::min(lo, r.mass);
      hi = std::max(hi, r.mass);
    }
  if (!std::isfinite(lo)) return "";
  // A single mass would give a range of no width. A mass of 10 gets 5 to 20 instead, which is less
  // than a decade and so has ticks at 5, 6, 7, 8, 9, 10 and 20.
  if (!(hi > lo)) {
    lo /= 2.0;
    hi *= 2.0;
  }
  std::string s = "set xrange [" + common::ShortestReal(lo) + ":" +
                  common::ShortestReal(hi) + "]\n";
  const double span = std::log10(hi / lo);
  // From two decades on, gnuplot's own ticks at the powers of ten are enough.
  if (span >= 2.0) return s;
  const std::vector<double> digits =
      span >= 1.0 ? std::vector<double>{1, 2, 5} : std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::string tics;
  // The powers run from the decade at or below the lowest mass to the one at or above the highest,
  // and the test inside drops what falls outside. Masses from 3 to 200 span 1.82 decades, use 1,
  // 2, 5, and get 5, 10, 20, 50, 100 and 200.
  for (int k = static_cast<int>(std::floor(std::log10(lo))); k <= static_cast<int>(std::ceil(std::log10(hi))); ++k)
    for (double d : digits) {
      const double t = d * std::pow(10.0, k);
      // The small tolerance keeps a tick that equals an end of the range when the power of ten or
      // the product is rounded slightly past it.
      if (t < lo * (1 - 1e-12) || t > hi * (1 + 1e-12)) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.6g", t);
      tics += std::string(tics.empty() ? "" : ", ") + "'" + buf + "' " + buf;
    }
  if (!tics.empty()) s += "set xtics (" + tics + ")\n";
  return s;
}

}  // namespace

// Splits the text at its commas and sets one flag per word. The result is built in a local copy
// and assigned at the end, so choice is unchanged when the text is refused. The word none is valid
// only alone.
bool ParseComparedMethods(const std::string& text, upperlim::ComparisonChoice& choice,
                          std::string& message) {
  upperlim::ComparisonChoice c{false, false, false};
  if (text != "none") {
    std::size_t pos = 0;
    while (true) {
      const std::size_t comma = text.find(',', pos);
      const std::string word = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      bool* slot = word == "poisson"           ? &c.poisson
                   : word == "maximum-gap"     ? &c.maximum_gap
                   : word == "feldman-cousins" ? &c.feldman_cousins
                                               : nullptr;
      // A null slot is an unknown word, and that includes the empty word left by an empty text or
      // a trailing comma. A slot already set means that the method was named twice.
      if (slot == nullptr || *slot) {
        message = "--compare: \"" + text +
                  "\" is not none or a list of poisson, maximum-gap, feldman-cousins (each once)";
        return false;
      }
      *slot = true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  choice = c;
  return true;
}

// Ties together, for each chosen method, its JSON key, its option word, its title and the two
// members that hold its limits. The order is fixed here and not by the option text, and the CSV
// columns, the JSON, the HEPData variables and the plot columns all follow it.
std::vector<ComparedMethod> ComparedMethods(const upperlim::ComparisonChoice& choice) {
  std::vector<ComparedMethod> out;
  if (choice.poisson)
    out.push_back({"poisson", "poisson", "Poisson", &upperlim::Comparison::poisson, &MassResult::sigma_poisson});
  if (choice.maximum_gap)
    out.push_back({"maximum_gap", "maximum-gap", "Maximum gap", &upperlim::Comparison::maximum_gap,
                   &MassResult::sigma_maximum_gap});
  if (choice.feldman_cousins)
    out.push_back({"feldman_cousins", "feldman-cousins", "Feldman-Cousins",
                   &upperlim::Comparison::feldman_cousins, &MassResult::sigma_feldman_cousins});
  return out;
}

// An empty cell stands for a missing value; FormatFractions writes its numbers through this as
// well.
std::string CsvReal(double v) {
  if (!std::isfinite(v)) return "";
  return common::ShortestReal(v);
}

// Rewrites the shortest form so that YAML 1.1 readers see a real number: their pattern wants a dot
// in the mantissa and a sign in the exponent, and would take 1e-45 for a string. So 1e-45 becomes
// 1.0e-45, 5 becomes 5.0, and an exponent without a sign gets a plus. A value that is not finite
// becomes a dash.
std::string YamlReal(double v) {
  if (!std::isfinite(v)) return "-";
  std::string s = common::ShortestReal(v);
  const std::size_t e = s.find_first_of("eE");
  // Without an exponent e is npos, and the substring is then the whole number.
  const std::string mantissa = s.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : s.substr(e + 1);
  std::string m = mantissa;
  if (m.find('.') == std::string::npos) m += ".0";
  if (exponent.empty()) return m;
  if (exponent[0] != '-' && exponent[0] != '+') exponent = "+" + exponent;
  return m + "e" + exponent;
}

// The time now in UTC, ISO 8601 to the second: 2027-01-02T05:30:00Z.
static std::string UtcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Appends the unit to the name, as in sigma_limit_cm^2. Commas, quotes, blanks and other
// characters outside the kept set become underscores one byte at a time, so the unit cannot split
// or break the header row.
std::string CsvColumn(const std::string& name, const std::string& unit) {
  if (unit.empty()) return name;
  std::string s = name + "_";
  for (char c : unit) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                      std::string_view("^/*.+-()_").find(c) != std::string_view::npos;
    s += keep ? c : '_';
  }
  return s;
}

// Builds the table column by column, each with one entry per mass in the order of result.masses,
// so entry i of every column belongs to the same row. A column fills only the vectors of its own
// kind. FormatScanCsv prints the columns in the order in which they are added here, which makes
// that order part of the file format.
std::vector<ScanColumn> ScanColumns(const PreparedScan& prepared, const ScanSettings& settings,
                                    const ScanResult& result) {
  using Unit = ScanColumn::Unit;
  std::vector<ScanColumn> columns;
  const auto real = [&](const std::string& name, Unit unit, const auto& value) {
    ScanColumn c{name, unit, ScanColumn::Kind::real, {}, {}, {}, {}};
    for (const MassResult& r : result.masses) c.reals.push_back(value(r));
    columns.push_back(std::move(c));
  };
  // An integer whose cell is empty where has(r) is false.
  const auto integer = [&](const std::string& name, const auto& value, const auto& has) {
    // For an absent integer a 0 is stored to keep the vector as long as the others; present tells
    // it apart from a real 0, and the value function is not called.
    ScanColumn c{name, Unit::none, ScanColumn::Kind::integer, {}, {}, {}, {}};
    for (const MassResult& r : result.masses) {
      c.present.push_back(has(r));
      c.integers.push_back(has(r) ? value(r) : 0);
    }
    columns.push_back(std::move(c));
  };
  const auto text = [&](const std::string& name, const auto& value) {
    ScanColumn c{name, Unit::none, ScanColumn::Kind::text, {}, {}, {}, {}};
    for (const MassResult& r : result.masses) c.texts.push_back(value(r));
    columns.push_back(std::move(c));
  };
  const auto always = [](const MassResult&) { return true; };
  const auto limited = [](const MassResult& r) { return Observed(r); };
  // A value of the observed limit: NaN where there is none.
  const auto of_limit = [](auto get) {
    // The test runs before get, so the functions passed in may use the limit and its interval
    // without checking the status themselves.
    return [get](const MassResult& r) { return Observed(r) ? get(r) : kNaN; };
  };
  const double fmin = upperlim::kFminNominal[settings.ifmin];
  // A background that is known but not subtracted did not enter the limit, so it is shown as 0;
  // the JSON record keeps its size under background.
  const double mub = prepared.subtract ? prepared.mub : 0.0;

  real("mass", Unit::mass, [](const MassResult& r) { return r.mass; });
  real("sigma_limit", Unit::sigma, [](const MassResult& r) { return r.sigma_limit; });
  real("mu_limit", Unit::none, of_limit([](const MassResult& r) { return r.limit.limit; }));
  real("mu0", Unit::none, [](const MassResult& r) { return r.mu0; });
  integer("n_events", [](const MassResult& r) { return r.n_events; }, always);
  real("cl", Unit::none, [&](const MassResult&) { return settings.cl; });
  real("fmin", Unit::none, [&](const MassResult&) { return fmin; });
  real("mub", Unit::none, [&](const MassResult&) { return mub; });
  integer("iflag", [](const MassResult& r) { return r.limit.flags; }, limited);
  text("flag_words", [](const MassResult& r) {
    // The words are joined by semicolons because a comma would start a new cell in the CSV.
    return Observed(r) ? Join(upperlim::flag_words(r.limit.flags), ";") : std::string();
  });
  real("interval_low_energy", Unit::energy, [](const MassResult& r) { return r.interval_low_energy; });
  real("interval_high_energy", Unit::energy, [](const MassResult& r) { return r.interval_high_energy; });
  real("interval_low_fraction", Unit::none,
       of_limit([](const MassResult& r) { return ReportedInterval(r.limit).low_fraction; }));
  real("interval_high_fraction", Unit::none,
       of_limit([](const MassResult& r) { return ReportedInterval(r.limit).high_fraction; }));
  integer("events_inside", [](const MassResult& r) { return ReportedInterval(r.limit).events_inside; },
          limited);
  real("excluded_sigma_low", Unit::sigma, [](const MassResult& r) { return r.excluded_sigma_low; });
  real("excluded_sigma_high", Unit::sigma, [](const MassResult& r) { return r.excluded_sigma_high; });
  text("status", [](const MassResult& r) { return r.status; });
  // These columns exist only if pseudo-experiments were asked for, so the header of the table
  // depends on the settings, here and for the compared methods below.
  if (settings.expected > 0) {
    const std::pair<const char*, double ExpectedBand::*> band[] = {
        {"expected_median", &ExpectedBand::median}, {"expected_low68", &ExpectedBand::low68},
        {"expected_high68", &ExpectedBand::high68}, {"expected_low95", &ExpectedBand::low95},
        {"expected_high95", &ExpectedBand::high95}};
    for (const auto& [name, edge] : band)
      real(name, Unit::sigma, [edge = edge](const MassResult& r) { return r.expected.*edge; });
    integer("expected_count", [](const MassResult& r) { return r.expected.count; }, always);
  }
  for (const ComparedMethod& c : ComparedMethods(settings.compare))
    real(std::string("sigma_") + c.key, Unit::sigma,
         [sigma = c.sigma](const MassResult& r) { return r.*sigma; });
  return columns;
}

// Lays the columns of ScanColumns out as text: one header row with the units in the names, then
// one row per mass. Text cells are written as they are, without quoting.
std::string FormatScanCsv(const PreparedScan& prepared, const ScanSettings& settings,
                          const ScanResult& result, const ScanMeta& meta) {
  const std::vector<ScanColumn> columns = ScanColumns(prepared, settings, result);
  const auto unit_of = [&meta](ScanColumn::Unit u) -> std::string {
    switch (u) {
      case ScanColumn::Unit::mass: return meta.mass_unit;
      case ScanColumn::Unit::sigma: return meta.sigma_unit;
      case ScanColumn::Unit::energy: return meta.energy_unit;
      case ScanColumn::Unit::none: break;
    }
    return "";
  };
  std::string s;
  for (std::size_t c = 0; c < columns.size(); ++c)
    s += (c ? "," : "") + CsvColumn(columns[c].name, unit_of(columns[c].unit));
  s += "\n";
  for (std::size_t i = 0; i < result.masses.size(); ++i) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const ScanColumn& col = columns[c];
      if (c) s += ",";
      switch (col.kind) {
        case ScanColumn::Kind::real: s += CsvReal(col.reals[i]); break;
        case ScanColumn::Kind::integer:
          // Only a present integer is printed; otherwise the cell stays empty and the placeholder
          // 0 never reaches the file.
          if (col.present[i]) s += std::to_string(col.integers[i]);
          break;
        case ScanColumn::Kind::text: s += col.texts[i]; break;
      }
    }
    s += "\n";
  }
  return s;
}

// Writes the full record of a scan. ReadScanRecord depends on these keys and on the nulls, and
// MergeShards on the digests and settings, so a change here has to be matched in scan/merge.cpp.
// The ordered JSON type keeps the keys in the order of insertion.
std::string FormatScanJson(const PreparedScan& prepared, const ScanSettings& settings,
                           const ScanResult& result, const ScanMeta& meta) {
  Json j;
  j["program"] = {{"name", "upperlim scan"}, {"version", meta.version}};
  // A run is described either by its command line or, if call_json is set, by that parsed call.
  // The text must be valid JSON, since a parse error would leave this function as an exception.
  if (meta.call_json.empty()) j["command"] = meta.command;
  else j["call"] = Json::parse(meta.call_json);
  Json st;
  st["cl"] = settings.cl;
  st["fmin_index"] = settings.ifmin;
  st["fmin"] = upperlim::kFminNominal[settings.ifmin];
  st["method"] = MethodText(settings);
  // 0 means that nothing was subtracted; the reader recovers the subtract flag from this number
  // alone.
  st["known_background"] = prepared.subtract ? prepared.mub : 0.0;
  st["expected"] = settings.expected;
  st["seed"] = settings.seed;
  st["shard"] = {{"index", settings.shard_index}, {"count", settings.shard_count}};
  st["grid_accuracy"] = settings.grid_accuracy;
  st["units"] = {{"mass", meta.mass_unit}, {"sigma", meta.sigma_unit},
                 {"energy", meta.energy_unit}};
  const std::vector<ComparedMethod> compared = ComparedMethods(settings.compare);
  Json methods = Json::array();
  for (const ComparedMethod& c : compared) methods.push_back(c.key);
  st["compare"] = methods;
  j["settings"] = st;
  if (prepared.from_spectra) {
    j["window"] = {{"low", prepared.window_low}, {"high", prepared.window_high}};
    // The middle count is derived: 120 events read with 20 outside gives 100 in the window. The
    // reader takes only the other two.
    j["events"] = {{"read", prepared.events_read},
                   {"in_window", prepared.events_read - prepared.events_outside},
                   {"outside_window", prepared.events_outside}};
    j["exposure"] = meta.exposure;
    j["efficiency"] = meta.has_efficiency;
    // Null says that no background was given, which differs from a background that was given but
    // not subtracted; in that case both its size and the false flag are recorded.
    j["background"] = prepared.have_background
                          ? Json{{"expected_count", prepared.mub}, {"subtracted", prepared.subtract}}
                          : Json(nullptr);
  }
  Json inputs = Json::array();
  for (const InputFile& f : meta.inputs)
    inputs.push_back({{"role", f.role}, {"path", f.path}, {"sha256", f.sha256}});
  Json tables = Json::array();
  for (const TableFile& t : meta.tables)
    tables.push_back({{"name", t.name},
                      {"sha256", t.sha256},
                      {"manifest_sha256", t.manifest_sha256.empty() ? Json(nullptr)
                                                                    : Json(t.manifest_sha256)},
                      {"matches_manifest", t.manifest_sha256 == t.sha256}});
  // A date given in meta is used as it is; the clock is read only when it is empty, so a caller
  // that sets the date gets the same text for the same results.
  j["provenance"] = {{"inputs", inputs},
                     {"tables", {{"folder", meta.tables_folder}, {"files", tables}}},
                     {"date", meta.date.empty() ? UtcNow() : meta.date}};
  Json qualifiers = Json::array();
  for (const auto& [name, value] : meta.qualifiers)
    qualifiers.push_back({{"name", name}, {"value", value}});
  j["hepdata_qualifiers"] = qualifiers;
  j["warnings"] = prepared.warnings;

  Json masses = Json::array();
  for (const MassResult& r : result.masses) {
    // Decides for the whole entry: without an observed limit the fields derived from it are null
    // or empty, but their keys stay, so that the reader can look them up without testing for
    // presence.
    const bool ok = Observed(r);
    Json m;
    m["mass"] = r.mass;
    m["sigma_limit"] = JReal(r.sigma_limit);
    m["mu_limit"] = ok ? JReal(r.limit.limit) : Json(nullptr);
    m["mu0"] = r.mu0;
    m["sigma0"] = r.sigma0;
    m["n_events"] = r.n_events;
    m["status"] = r.status;
    m["iflag"] = ok ? Json(r.limit.flags) : Json(nullptr);
    m["flags"] = ok ? Json(upperlim::flag_words(r.limit.flags)) : Json::array();
    if (ok) {
      // The interval is written as ReportedInterval gives it, the same form the CSV uses, so the
      // two files agree.
      const upperlim::OptimumInterval in = ReportedInterval(r.limit);
      m["interval"] = {{"low", in.low_index},
                       {"high", in.high_index},
                       {"low_fraction", in.low_fraction},
                       {"high_fraction", in.high_fraction},
                       {"low_energy", JReal(r.interval_low_energy)},
                       {"high_energy", JReal(r.interval_high_energy)},
                       {"events_inside", in.events_inside}};
    } else {
      m["interval"] = nullptr;
    }
    if (ok && !r.limit.excluded.empty())
      m["excluded"] = {{"mu", {r.limit.excluded.front().low, r.limit.excluded.front().high}},
                       {"sigma", {JReal(r.excluded_sigma_low), JReal(r.excluded_sigma_high)}}};
    else
      m["excluded"] = nullptr;
    if (settings.expected > 0) {
      // The summary always goes in when pseudo-experiments were asked for; the individual limits
      // follow only with keep_pseudo. A shard needs them, because MergeShards refuses a record
      // without them.
      Json e = {{"count", r.expected.count},
                {"search_failed", r.expected.failed},
                {"median", JReal(r.expected.median)},
                {"low68", JReal(r.expected.low68)},
                {"high68", JReal(r.expected.high68)},
                {"low95", JReal(r.expected.low95)},
                {"high95", JReal(r.expected.high95)}};
      if (meta.keep_pseudo) {
        Json mu = Json::array(), fl = Json::array();
        for (std::size_t k = 0; k < r.pseudo_mu.size(); ++k) {
          // Missing values are written as null and not dropped, so the position in the array
          // remains the number of the pseudo-experiment.
          mu.push_back(JReal(r.pseudo_mu[k]));
          fl.push_back(r.pseudo_iflag[k]);
        }
        e["mu_limits"] = mu;
        e["iflags"] = fl;
      }
      m["expected"] = e;
    }
    m["warnings"] = r.warnings;
    if (!compared.empty()) {
      Json cmp = Json::object();
      for (const ComparedMethod& c : compared) {
        const upperlim::ComparisonLimit& l = r.comparison.*c.limit;
        // Both the mass and the method must have succeeded before a number is shown. If the mass
        // itself failed, its own status is written in place of the method's.
        const bool good = ok && l.status == upperlim::ComparisonStatus::ok;
        Json e = {{"status", ok ? std::string(upperlim::comparison_status_name(l.status)) : r.status},
                  {"mu_limit", good ? JReal(l.limit) : Json(nullptr)},
                  {"sigma_limit", good ? JReal(r.*c.sigma) : Json(nullptr)},
                  {"background_excluded", good && l.background_excluded}};
        if (!l.message.empty()) e["message"] = l.message;
        cmp[c.key] = e;
      }
      m["comparison"] = cmp;
    }
    masses.push_back(m);
  }
  j["masses"] = masses;
  // Every text was checked to be UTF-8 where it entered; should one slip through, its bad bytes
  // become U+FFFD instead of an exception after every limit was computed.
  return j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Builds the HEPData data table: the masses as the one independent variable, then one dependent
// variable per curve. The values carry no mass of their own and are matched by position, so each
// variable has to run over result.masses in the same order. The emitter is a running stream, and
// each Begin needs its End in the right place.
std::string FormatHepdataTable(const PreparedScan& prepared, const ScanSettings& settings,
                               const ScanResult& result, const ScanMeta& meta) {
  YAML::Emitter o;
  o << YAML::BeginMap;
  o << YAML::Key << "independent_variables" << YAML::Value << YAML::BeginSeq;
  o << YAML::BeginMap << YAML::Key << "header" << YAML::Value << YAML::Flow << YAML::BeginMap
    << YAML::Key << "name" << YAML::Value << "Mass" << YAML::Key << "units" << YAML::Value
    << meta.mass_unit << YAML::EndMap;
  o << YAML::Key << "values" << YAML::Value << YAML::BeginSeq;
  for (const MassResult& r : result.masses)
    o << YAML::Flow << YAML::BeginMap << YAML::Key << "value" << YAML::Value << YamlReal(r.mass)
      << YAML::EndMap;
  o << YAML::EndSeq << YAML::EndMap << YAML::EndSeq;

  const std::string cl_text = common::ShortestReal(settings.cl);
  // The tables by name and the start of their SHA-256 (the JSON record holds the whole digests).
  std::string tables_text;
  for (const TableFile& t : meta.tables)
    tables_text += (tables_text.empty() ? "" : " ") + t.name + "=" + t.sha256.substr(0, 12);
  // Emits one complete dependent variable: header, qualifiers and values. Without a method text
  // the optimum interval is named. The qualifier with the number of pseudo-experiments goes only
  // to variables whose type is not "Observed", so the spelling of that word matters.
  auto variable = [&](const std::string& name, const std::string& type, auto value_of,
                      const std::string& method = std::string()) {
    o << YAML::BeginMap;
    o << YAML::Key << "header" << YAML::Value << YAML::Flow << YAML::BeginMap << YAML::Key
      << "name" << YAML::Value << name << YAML::Key << "units" << YAML::Value << meta.sigma_unit
      << YAML::EndMap;
    o << YAML::Key << "qualifiers" << YAML::Value << YAML::BeginSeq;
    o << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "CL"
      << YAML::Key << "value" << YAML::Value << cl_text << YAML::EndMap;
    o << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "Method"
      << YAML::Key << "value" << YAML::Value << (method.empty() ? MethodText(settings) : method)
      << YAML::EndMap;
    o << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "Exclusion type"
      << YAML::Key << "value" << YAML::Value << type << YAML::EndMap;
    o << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "Tables"
      << YAML::Key << "value" << YAML::Value << tables_text << YAML::EndMap;
    if (prepared.subtract)
      o << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value
        << "Known background" << YAML::Key << "value" << YAML::Value << YamlReal(prepared.mub)
        << YAML::Key << "units" << YAML::Value << "events" << YAML::EndMap;
    if (settings.expected > 0 && type != "Observed")
      o << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value
        << "Pseudo-experiments per mass" << YAML::Key << "value" << YAML::Value
        << std::to_string(settings.expected) << YAML::EndMap;
    for (const auto& [qname, qvalue] : meta.qualifiers)
      o << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << qname
        << YAML::Key << "value" << YAML::Value << qvalue << YAML::EndMap;
    o << YAML::EndSeq;
    o << YAML::Key << "values" << YAML::Value << YAML::BeginSeq;
    for (const MassResult& r : result.masses) {
      // The number is passed on as finished text, so the emitter does not format it again and the
      // shortest digits stay.
      const std::string v = YamlReal(value_of(r));
      o << YAML::Flow << YAML::BeginMap << YAML::Key << "value" << YAML::Value;
      // A bare dash is YAML's sign for a sequence entry, so the mark for a missing value is quoted
      // to remain a string.
      if (v == "-") o << YAML::SingleQuoted << v;
      else o << v;
      o << YAML::EndMap;
    }
    o << YAML::EndSeq << YAML::EndMap;
  };
  o << YAML::Key << "dependent_variables" << YAML::Value << YAML::BeginSeq;
  variable("Cross-section upper limit", "Observed", [](const MassResult& r) { return r.sigma_limit; });
  if (settings.expected > 0) {
    variable("Expected cross-section upper limit", "Expected median",
             [](const MassResult& r) { return r.expected.median; });
    variable("Expected cross-section upper limit, 68% band low", "Expected -1 sigma",
             [](const MassResult& r) { return r.expected.low68; });
    variable("Expected cross-section upper limit, 68% band high", "Expected +1 sigma",
             [](const MassResult& r) { return r.expected.high68; });
    variable("Expected cross-section upper limit, 95% band low", "Expected -2 sigma",
             [](const MassResult& r) { return r.expected.low95; });
    variable("Expected cross-section upper limit, 95% band high", "Expected +2 sigma",
             [](const MassResult& r) { return r.expected.high95; });
  }
  // The other methods' observed limits from the same events, one variable each.
  for (const ComparedMethod& c : ComparedMethods(settings.compare))
    variable(std::string("Cross-section upper limit, ") + c.title, "Observed",
             [&c](const MassResult& r) { return r.*c.sigma; }, ComparedMethodText(c.key));
  o << YAML::EndSeq << YAML::EndMap;
  return std::string(o.c_str()) + "\n";
}

std::string FormatHepdataSubmission(const ScanSettings& settings, const ScanMeta& meta,
                                    const std::string& data_file_name) {
  // Percent with at most two decimals: 0.6827 gives 6827 and then 68.27, and 0.9 gives 90.
  // Rounding before the division removes the tail that a plain multiplication by 100 could leave.
  const std::string cl_pct = common::ShortestReal(std::round(settings.cl * 1e4) / 1e2);
  YAML::Emitter a;
  a << YAML::BeginMap << YAML::Key << "comment" << YAML::Value
    << ("Upper limits at " + cl_pct + "% confidence level on the cross-section against mass, by "
        "the optimum interval method (upperlim scan " + meta.version + ").")
    << YAML::EndMap;
  YAML::Emitter b;
  b << YAML::BeginMap;
  b << YAML::Key << "name" << YAML::Value << "Cross-section upper limit against mass";
  b << YAML::Key << "description" << YAML::Value
    << ("Observed upper limit at " + cl_pct + "% CL on the cross-section (" + meta.sigma_unit +
        ") against the mass (" + meta.mass_unit + ")" +
        (settings.expected > 0 ? ", with the median expected limit and its 68% and 95% bands "
                                 "from background-only pseudo-experiments."
                               : "."));
  b << YAML::Key << "keywords" << YAML::Value << YAML::BeginSeq;
  b << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "observables"
    << YAML::Key << "values" << YAML::Value << YAML::Flow << YAML::BeginSeq << "SIG"
    << YAML::EndSeq << YAML::EndMap;
  b << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "phrases"
    << YAML::Key << "values" << YAML::Value << YAML::Flow << YAML::BeginSeq << "Exclusion limit"
    << "Upper limit" << "Cross section" << YAML::EndSeq << YAML::EndMap;
  b << YAML::EndSeq;
  b << YAML::Key << "data_file" << YAML::Value << data_file_name;
  b << YAML::EndMap;
  // Two YAML documents in one file, each opened by its own line of dashes: first the general
  // comment, then the entry that points to the data table. Two emitters are used so that the
  // separators are placed by hand.
  return std::string("---\n") + a.c_str() + "\n---\n" + b.c_str() + "\n";
}

// Writes the prepared masses in the fractions form described in scan/io.h, one row per event with
// the mass's three numbers repeated. The fb column is there only with background subtraction, and
// then fb needs at least as many entries as fs.
std::string FormatFractions(const PreparedScan& prepared) {
  const bool fb = prepared.subtract;
  std::string s = fb ? "mass,sigma0,mu0,fs,fb\n" : "mass,sigma0,mu0,fs\n";
  for (const PreparedMass& m : prepared.masses) {
    const std::string head = CsvReal(m.mass) + "," + CsvReal(m.sigma0) + "," + CsvReal(m.mu0) + ",";
    // A mass without events still gets one row, or it would vanish from the file: the fractions
    // are left empty, with one more comma when there is an fb column.
    if (m.fs.empty()) {
      s += head + (fb ? ",\n" : "\n");
      continue;
    }
    for (std::size_t i = 0; i < m.fs.size(); ++i)
      s += head + CsvReal(m.fs[i]) + (fb ? "," + CsvReal(m.fb[i]) : std::string()) + "\n";
  }
  return s;
}

// Returns a complete gnuplot script with the data inside it, so no other file is needed to draw
// the plot. The numbers go into a named data block, the settings are written once, and the same
// plot command is used twice, for the PNG and for the SVG.
std::string PlotScript(const ScanSettings& settings, const ScanResult& result,
                       const ScanMeta& meta, const std::string& png_path,
                       const std::string& svg_path) {
  const bool expected = settings.expected > 0;
  const std::vector<ComparedMethod> compared = ComparedMethods(settings.compare);
  // The y range: every positive value drawn, with a margin of a twentieth of the span (0.05 to
  // 0.15 decades) each side, widened to one decade about the middle when narrower, so that a
  // labelled power of ten lies inside. The key sits below the plot, not over the curves.
  double ymin = INFINITY, ymax = -INFINITY;
  for (const MassResult& r : result.masses) {
    std::vector<double> ys = {r.sigma_limit,      r.expected.median, r.expected.low68,
                              r.expected.high68,  r.expected.low95,  r.expected.high95};
    for (const ComparedMethod& c : compared) ys.push_back(r.*c.sigma);
    for (double y : ys)
      if (std::isfinite(y) && y > 0.0) {
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
      }
  }
  // False when no mass has a positive finite value. The y range is then left to gnuplot and bottom
  // is not used for band edges.
  const bool have_range = std::isfinite(ymin) && ymax > 0.0;
  double log_low = have_range ? std::log10(ymin) : 0.0, log_high = have_range ? std::log10(ymax) : 0.0;
  // Limits from 1e-45 to 1e-43 span two decades and get a margin of 0.1, so the exponents run from
  // -45.1 to -42.9.
  const double margin = std::clamp(0.05 * (log_high - log_low), 0.05, 0.15);
  log_low -= margin;
  log_high += margin;
  // A single value at 1e-44 has only the two margins, 0.1 decades in all, and is widened to
  // exponents from -44.5 to -43.5. Any stretch one decade long holds a power of ten.
  if (log_high - log_low < 1.0) {
    const double middle = 0.5 * (log_low + log_high);
    log_low = middle - 0.5;
    log_high = middle + 0.5;
  }
  const double bottom = have_range ? std::pow(10.0, log_low) : 0.0;
  const double top = have_range ? std::pow(10.0, log_high) : 0.0;
  // A band edge of 0 (pseudo-experiments whose background alone is excluded) is drawn at the
  // bottom of the plot; a missing value is left out.
  std::string data = "$scan << EOD\n";
  for (const MassResult& r : result.masses) {
    // A logarithmic axis cannot show zero or less, so such values become the same NaN word that
    // the script declares as missing.
    auto v = [](double x) {
      return std::isfinite(x) && x > 0.0 ? common::ShortestReal(x) : std::string("NaN");
    };
    // The lower edge of a band may be 0, and leaving it out would tear a hole in the filled area;
    // drawn at the bottom, the band reaches the edge of the plot. NaN is not finite and still goes
    // to v.
    auto edge = [&](double x) {
      if (have_range && std::isfinite(x) && x <= 0.0) return common::ShortestReal(bottom);
      return v(x);
    };
    // The columns are 1 mass, 2 observed, 3 median, 4 and 5 the 68% edges, 6 and 7 the 95% edges.
    // The plot command refers to them by these numbers, so a new column has to go after the last
    // one or the numbers change too.
    data += v(r.mass) + " " + v(r.sigma_limit) + " " + v(r.expected.median) + " " +
            edge(r.expected.low68) + " " + edge(r.expected.high68) + " " +
            edge(r.expected.low95) + " " + edge(r.expected.high95);
    for (const ComparedMethod& c : compared) data += " " + edge(r.*c.sigma);  // columns 8 on
    data += "\n";
  }
  data += "EOD\n";
  const std::string cl_pct = common::ShortestReal(std::round(settings.cl * 1e4) / 1e2);
  // The name does not get in the way of common::ShortestReal below: in front of a double colon,
  // only namespaces, types and templates are looked up.
  std::string common;
  common += "set logscale xy\n";
  common += "set datafile missing 'NaN'\n";
  // Masses as plain numbers (a narrow range has ticks between powers of ten); cross-sections
  // as powers of ten (the y range always spans whole decades).
  common += "set format x '%g'\nset format y '10^{%L}'\n";
  common += "set mxtics 10\nset mytics 10\n";
  common += "set grid xtics ytics mxtics mytics lc rgb '#dddddd' lw 1, lc rgb '#eeeeee' lw 0.5\n";
  common += "set xlabel " + GnuplotQuote("Mass [" + EnhancedUnit(meta.mass_unit) + "]") + "\n";
  common += "set ylabel " + GnuplotQuote("Cross-section upper limit [" +
                                         EnhancedUnit(meta.sigma_unit) + "]") + "\n";
  common += "set key outside below center horizontal box\n";
  common += "set title " + GnuplotQuote(cl_pct + " % CL upper limit, optimum interval method") + "\n";
  if (have_range)
    common += "set yrange [" + common::ShortestReal(bottom) + ":" +
              common::ShortestReal(top) + "]\n";
  common += MassAxis(result);
  std::string plot = "plot ";
  if (expected) {
    // gnuplot paints in the order listed, so the wide band comes first, the narrow one over it,
    // and the lines on top.
    plot += "$scan using 1:6:7 with filledcurves lc rgb '#ffe000' title 'Expected 95 %', \\\n"
            "  $scan using 1:4:5 with filledcurves lc rgb '#00c000' title 'Expected 68 %', \\\n"
            "  $scan using 1:3 with lines dt 2 lw 2 lc rgb 'black' title 'Expected median', \\\n  ";
  }
  // The other methods as thin dashed curves, after the optimum interval's own in the key.
  plot += "$scan using 1:2 with linespoints lw 2.5 pt 7 ps 0.5 lc rgb 'black' title 'Observed'";
  for (std::size_t i = 0; i < compared.size(); ++i) {
    const std::string key = compared[i].key;
    const char* colour = key == "poisson" ? "#1f5fbf" : key == "maximum_gap" ? "#c0392b" : "#7d3c98";
    // The column follows the method's place in compared and not the method itself: with only
    // Poisson and Feldman-Cousins chosen they are columns 8 and 9, just as the data loop wrote
    // them.
    plot += ", \\\n  $scan using 1:" + std::to_string(8 + i) + " with lines dt (12,6) lw 1.5 lc rgb '" +
            colour + "' title " + GnuplotQuote(std::string("Observed, ") + compared[i].title);
  }
  plot += "\n";
  std::string s = data + common;
  s += "set terminal pngcairo size 1000,720 enhanced font 'DejaVu Sans,12'\n";
  s += "set output " + GnuplotQuote(png_path) + "\n" + plot;
  s += "set terminal svg size 1000,720 enhanced font 'DejaVu Sans,12' background '#ffffff'\n";
  s += "set output " + GnuplotQuote(svg_path) + "\n" + plot;
  // Setting the output to nothing closes the SVG file, so that it is complete.
  s += "set output\n";
  return s;
}

// Maps each table name to the digest its manifest line states. A folder without a readable
// MANIFEST gives an empty map and no error. If a name occurs twice, the later line wins.
std::map<std::string, std::string> ReadManifest(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::string text, message;
  if (!ReadWholeFile(folder + "/MANIFEST", text, message)) return out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its line feed; it then ends with the text, and the next position lies
    // past the end, which stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t blank = line.find(' ');
    const std::size_t key = line.find(" sha256=");
    if (blank == std::string::npos || key == std::string::npos) continue;
    // The search text with its leading blank has 8 characters. In "a.bin size=3 sha256=ab12 x" the
    // name is a.bin and the digest is ab12, which ends at the next blank or at the end of the
    // line.
    const std::size_t start = key + 8;
    std::size_t stop = line.find(' ', start);
    if (stop == std::string::npos) stop = line.size();
    out[line.substr(0, blank)] = line.substr(start, stop - start);
  }
  return out;
}

// Walks the folders of PATH in order and returns the first path the process may execute, or an
// empty string. Without a PATH variable two standard folders are searched.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The end position itself is included, so an empty entry after a trailing colon is still looked
  // at. By the old convention for PATH, an empty entry means the current folder.
  while (start <= p.size()) {
    std::size_t colon = p.find(':', start);
    if (colon == std::string::npos) colon = p.size();
    std::string dir = p.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = colon + 1;
  }
  return "";
}

// Feeds the script to gnuplot's standard input through a pipe and waits for it to end. Success
// needs the whole script written and an exit status of 0; the files named in the script are not
// looked at here.
bool RunGnuplot(const std::string& script, std::string& message) {
  const std::string exe = FindOnPath("gnuplot");
  if (exe.empty()) {
    message = "gnuplot not found on PATH (Debian package gnuplot-nox)";
    return false;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    message = "cannot start gnuplot";
    return false;
  }
  // Output still held in our buffers goes out first, so that it stands ahead of whatever gnuplot
  // prints.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    message = "cannot start gnuplot";
    return false;
  }
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // gnuplot's own messages go to our standard error.
    ::dup2(2, 1);
    char* argv[] = {const_cast<char*>("gnuplot"), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  ::close(fds[0]);
  const char* p = script.data();
  std::size_t left = script.size();
  bool wrote = true;
  while (left > 0) {
    const ssize_t w = ::write(fds[1], p, left);
    // A signal may interrupt the write before a byte was taken; that is no failure and the same
    // piece is sent again. A write may also take only part of the script, which is why the pointer
    // and the count move by w.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      wrote = false;
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fds[1]);
  int status = 0;
  // The child is waited for even after a failed write, so that no finished process is left behind;
  // an interrupted wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child leaves with 127 if gnuplot could not be started, so that case also ends here, as
  // does a death by signal.
  if (!wrote || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    message = "gnuplot failed to draw the plot";
    return false;
  }
  return true;
}

namespace {

// A name beside `final_path` that no file has now: final_path + TAG + six random characters.
// Only the name is chosen; no file is made, so a run killed at any moment leaves none here (the
// run holds the prefix's lock, and the file is later created with O_EXCL).
bool FreeName(const std::string& final_path, const char* tag, std::string& name) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = final_path + tag;
    // The size of the array counts the closing zero byte, so one is taken off to leave the 62
    // letters and digits.
    for (int i = 0; i < 6; ++i) candidate += kChars[entropy() % (sizeof kChars - 1)];
    struct stat st {};
    // The link itself is looked at and not its target, so a dangling symbolic link counts as a
    // taken name. Any error other than a missing file does not count as free.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      name = candidate;
      return true;
    }
  }
  // Set by hand because callers build their message from errno after a false result.
  errno = EEXIST;
  return false;
}

// Whether the folder of `final_path` takes a new file: an unnamed file (O_TMPFILE) that vanishes
// with its descriptor, so that nothing is left behind even when the run is killed meanwhile.
// File systems without O_TMPFILE get a named probe that is removed at once.
bool FolderTakesAFile(const std::string& final_path) {
  const std::size_t slash = final_path.rfind('/');
  // The slash stays in the folder's name, so a file directly under the root gives "/" and not an
  // empty string.
  const std::string dir = slash == std::string::npos ? "." : final_path.substr(0, slash + 1);
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // These three codes can mean that the kernel or the file system does not know unnamed files, so
  // the named probe gets its turn. Any other one, such as a missing permission, is the answer, and
  // errno still holds it for the caller's message.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
#endif
  std::string tmpl = final_path + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int probe = ::mkstemp(buf.data());
  if (probe < 0) return false;
  ::close(probe);
  ::unlink(buf.data());
  return true;
}

// Removes the files beside `final_path` named final_path + TAG + six characters (what a run
// stopped by a signal or a crash left behind).
void RemoveLeftovers(const std::string& final_path, const std::string& tag) {
  const std::size_t slash = final_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : final_path.substr(0, slash + 1);
  const std::string base = (slash == std::string::npos ? final_path : final_path.substr(slash + 1)) + tag;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are collected first and removed after the folder is closed, so that the listing is
  // not changed while it is being read.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The length must fit exactly: for "scan.json" and ".tmp-" only names of 14 + 6 characters are
    // taken, so a longer name with the same beginning is left alone.
    if (name.size() == base.size() + 6 && name.substr(0, base.size()) == base)
      stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale)
    ::unlink((slash == std::string::npos ? name : dir + name).c_str());
}

}  // namespace

OutputSet::~OutputSet() {
  // Without a successful Commit the temporary files are dropped. Some may never have been created
  // or may already have been renamed; unlinking those simply fails and does no harm.
  if (!committed_)
    for (const File& f : files_) ::unlink(f.temp.c_str());
  if (lock_fd_ >= 0) {
    // Removed while held: a run that opened the old file finds it gone and tries again.
    ::unlink(lock_path_.c_str());
    ::close(lock_fd_);
  }
}

// Takes an exclusive lock on PREFIX.lock without waiting, and keeps the descriptor open until the
// destructor. Call it before Add, which clears leftovers only while the lock is held.
bool OutputSet::Lock(const std::string& prefix, std::string& message) {
  const std::string path = prefix + ".lock";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The lock belongs to the open file, which a forked child shares. Closing on exec keeps a
    // started program such as gnuplot from holding it after this run has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {  // named by the record, the set's first file (the folder takes no file)
      message = "cannot write \"" + prefix + ".json\": " + std::strerror(errno);
      return false;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      message = "another run is writing the outputs \"" + prefix + ".*\" (it holds \"" + path +
                "\"): wait for it or give another --out";
      return false;
    }
    // A file system without locks (ENOLCK) is no reason to refuse the run. The file must still
    // be the one at `path`: the run that held it may have removed it meanwhile.
    struct stat held {}, now {};
    // Another run may delete the file between our open and our lock. We would then hold a lock on
    // a file without a name, while a third run could create and lock a new one. Only if device and
    // inode match the file now at the path is the lock valid; otherwise the descriptor is closed
    // and the loop tries again.
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      lock_fd_ = fd;
      lock_path_ = path;
      return true;
    }
    ::close(fd);
  }
  message = "cannot lock \"" + path + "\"";
  return false;
}

// Registers an output and chooses its temporary name, without creating the file. It returns the
// index that Write takes, or -1 with a message. Testing the folder here lets a run fail before its
// long computation if the files are added first.
int OutputSet::Add(const std::string& final_path, std::string& message) {
  struct stat st {};
  if (::stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    message = "cannot write \"" + final_path + "\": it is a folder";
    return -1;
  }
  // Only the holder of the lock may do this: the temporary files of a run still at work have the
  // same form of name and would be deleted under it.
  if (lock_fd_ >= 0) {
    RemoveLeftovers(final_path, ".tmp-");
    RemoveLeftovers(final_path, ".old-");
  }
  std::string temp;
  // The probe runs first, and whichever of the two fails leaves the reason in errno for the
  // message.
  if (!FolderTakesAFile(final_path) || !FreeName(final_path, ".tmp-", temp)) {
    message = "cannot write \"" + final_path + "\": " + std::strerror(errno);
    return -1;
  }
  files_.push_back(File{final_path, temp});
  return static_cast<int>(files_.size()) - 1;
}

bool OutputSet::Write(int i, const std::string& content, std::string& message) {
  const File& f = files_[static_cast<std::size_t>(i)];
  // Creation must be exclusive, since Add only chose a name: if something has appeared there
  // meanwhile, the write fails instead of overwriting it. For the same reason a second Write to
  // one index fails.
  const int fd = ::open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::FILE* fp = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (fp == nullptr && fd >= 0) ::close(fd);
  bool ok = fp != nullptr;
  if (ok) ok = std::fwrite(content.data(), 1, content.size(), fp) == content.size();
  // The stream is closed even after a short write. Its result counts, because buffered data
  // reaches the file only now and a full disk may show up only here.
  if (fp && std::fclose(fp) != 0) ok = false;
  if (!ok) message = "cannot write \"" + f.final + "\"";
  return ok;
}

// Puts all files in place, or restores the earlier state. Each old file first gets a second name,
// then the new one is renamed over it, so the final path is never without a file in between. Each
// temporary file must exist by now, or its rename fails and everything done so far is undone.
bool OutputSet::Commit(std::string& message) {
  // The JSON files last.
  std::vector<std::size_t> order;
  // Two passes, the first for names that do not end in .json and the second for those that do, so
  // a new record appears only once the files that go with it are in place.
  for (int json = 0; json < 2; ++json)
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::string& n = files_[i].final;
      const bool is_json = n.size() >= 5 && n.compare(n.size() - 5, 5, ".json") == 0;
      if (is_json == (json == 1)) order.push_back(i);
    }
  struct Done {
    std::size_t file;
    std::string kept;  // the earlier file's hard link ("" when there was none)
  };
  std::vector<Done> done;
  // Walks back from the newest replacement to the oldest. A file that had no predecessor is
  // removed; otherwise the kept link is renamed over the new file, which restores the old content
  // and uses up the link.
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const std::string& final = files_[it->file].final;
      if (it->kept.empty()) ::unlink(final.c_str());
      else std::rename(it->kept.c_str(), final.c_str());
    }
  };
  for (std::size_t i : order) {
    const File& f = files_[i];
    std::string kept;
    struct stat st {};
    if (::lstat(f.final.c_str(), &st) == 0) {
      // A hard link needs no copying and keeps the old content reachable after the rename has
      // taken its name away.
      if (!FreeName(f.final, ".old-", kept) || ::link(f.final.c_str(), kept.c_str()) != 0) {
        message = "cannot keep \"" + f.final + "\" while replacing it: " + std::strerror(errno);
        undo();
        return false;
      }
    }
    if (std::rename(f.temp.c_str(), f.final.c_str()) != 0) {
      // The message is built before undo runs, because the calls in there change errno.
      message = "cannot rename \"" + f.temp + "\" to \"" + f.final + "\": " + std::strerror(errno);
      // The old file is still at its final path, so only the extra link has to go. Renaming it
      // back would do nothing, since both names are the same file and rename then leaves both.
      if (!kept.empty()) ::unlink(kept.c_str());
      undo();
      return false;
    }
    done.push_back(Done{i, kept});
  }
  // Only after the last rename are the old files given up; until then any failure could still
  // bring them back.
  for (const Done& d : done)
    if (!d.kept.empty()) ::unlink(d.kept.c_str());
  committed_ = true;
  return true;
}

}  // namespace upperlim_scan
