// Reading a scan's JSON record back, and combining the records of the shards of one scan.
#include "scan/merge.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <stdexcept>

#include "common/events.h"
#include "common/text.h"
#include "upperlim/engine.h"
#include "common/text.h"

namespace upperlim_scan {
namespace {

using Json = nlohmann::json;

// Null is how JReal writes a value that is not finite, so a missing limit survives the trip
// through the file as NaN. An infinite value also comes back as NaN.
double Real(const Json& j) { return j.is_null() ? kNaN : j.get<double>(); }

// An integer field: a JSON integer in range (a real such as 1e39 would be converted out of range).
std::int64_t Int(const Json& j) {
  // The library stores a parsed integer of 0 or more as unsigned, so 9223372036854775808 passes
  // the integer test. It has to be compared as unsigned first, since the conversion below would
  // turn it into a negative number.
  if (!j.is_number_integer() ||
      (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    throw std::runtime_error("an integer was expected, not " + j.dump());
  return j.get<std::int64_t>();
}
std::uint64_t Uint(const Json& j) {
  // A parsed -1 is stored as signed and is refused here, while everything up to the largest 64-bit
  // unsigned value passes. The seed is read this way because Int would refuse the upper half of
  // its range.
  if (!j.is_number_unsigned()) throw std::runtime_error("an integer of 0 or more was expected, not " + j.dump());
  return j.get<std::uint64_t>();
}

// Equal values, NaN (a JSON null) equal to NaN.
bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Reads back what FormatScanJson writes, in three stages: recognise the program name, copy the
// fields, then check the values that are later used as sizes and indices. A missing key or a wrong
// type throws inside the JSON library, and the handler at the end turns that into the message. On
// false the record may be partly filled, so the caller must not use it.
bool ReadScanRecord(const std::string& source, const std::string& text, ScanRecord& rec,
                    std::string& message) {
  rec = ScanRecord{};
  try {
    const Json j = Json::parse(text);
    // Tested in this order so that a valid JSON file of another kind gets the plain message below
    // instead of the library's text about a missing key.
    if (!j.is_object() || !j.contains("program") ||
        j.at("program").value("name", "") != "upperlim scan") {
      message = source + ": not a record written by upperlim scan";
      return false;
    }
    rec.meta.version = j.at("program").at("version").get<std::string>();
    const Json& st = j.at("settings");
    rec.settings.cl = st.at("cl").get<double>();
    rec.settings.ifmin = Int(st.at("fmin_index"));
    rec.settings.expected = Int(st.at("expected"));
    rec.settings.seed = Uint(st.at("seed"));
    rec.settings.shard_index = Int(st.at("shard").at("index"));
    rec.settings.shard_count = Int(st.at("shard").at("count"));
    rec.settings.grid_accuracy = st.at("grid_accuracy").get<double>();
    // The compared methods (a record without the key compared none).
    rec.settings.compare = {false, false, false};
    if (st.contains("compare"))
      for (const Json& w : st.at("compare")) {
        const std::string key = w.get<std::string>();
        if (key == "poisson") rec.settings.compare.poisson = true;
        else if (key == "maximum_gap") rec.settings.compare.maximum_gap = true;
        else if (key == "feldman_cousins") rec.settings.compare.feldman_cousins = true;
        else throw std::runtime_error("unknown compared method \"" + key + "\"");
      }
    rec.meta.mass_unit = st.at("units").at("mass").get<std::string>();
    rec.meta.sigma_unit = st.at("units").at("sigma").get<std::string>();
    rec.meta.energy_unit = st.at("units").at("energy").get<std::string>();
    // The writer puts 0 here when no background is subtracted, so a positive number doubles as the
    // flag. With a background of 2.5 events that is known but not subtracted, this is 0 and
    // subtract stays false; mub then gets its 2.5 from the background section further down.
    const double known = st.at("known_background").get<double>();
    rec.prepared.subtract = known > 0.0;
    rec.prepared.mub = known;
    // The writer emits the window, events, exposure, efficiency and background keys together, so
    // the presence of the first decides whether the others are read at all.
    rec.prepared.from_spectra = j.contains("window");
    if (rec.prepared.from_spectra) {
      rec.prepared.window_low = j.at("window").at("low").get<double>();
      rec.prepared.window_high = j.at("window").at("high").get<double>();
      rec.prepared.events_read = Int(j.at("events").at("read"));
      rec.prepared.events_outside = Int(j.at("events").at("outside_window"));
      rec.meta.exposure = j.at("exposure").get<double>();
      rec.meta.has_efficiency = j.at("efficiency").get<bool>();
      if (!j.at("background").is_null()) {
        rec.prepared.have_background = true;
        rec.prepared.mub = j.at("background").at("expected_count").get<double>();
      }
    }
    for (const Json& f : j.at("provenance").at("inputs"))
      rec.meta.inputs.push_back(InputFile{f.at("role").get<std::string>(),
                                          f.at("path").get<std::string>(),
                                          f.at("sha256").get<std::string>()});
    rec.meta.tables_folder = j.at("provenance").at("tables").at("folder").get<std::string>();
    for (const Json& f : j.at("provenance").at("tables").at("files")) {
      TableFile t;
      t.name = f.at("name").get<std::string>();
      t.sha256 = f.at("sha256").get<std::string>();
      // Null means that the table had no manifest entry; the digest then stays empty, which the
      // writer turns into null again.
      if (!f.at("manifest_sha256").is_null())
        t.manifest_sha256 = f.at("manifest_sha256").get<std::string>();
      rec.meta.tables.push_back(t);
    }
    if (j.contains("hepdata_qualifiers"))
      for (const Json& q : j.at("hepdata_qualifiers"))
        rec.meta.qualifiers.emplace_back(q.at("name").get<std::string>(),
                                         q.at("value").get<std::string>());
    rec.prepared.warnings = j.at("warnings").get<std::vector<std::string>>();
    for (const Json& m : j.at("masses")) {
      MassResult r;
      r.mass = m.at("mass").get<double>();
      r.sigma0 = m.at("sigma0").get<double>();
      r.mu0 = m.at("mu0").get<double>();
      r.n_events = Int(m.at("n_events"));
      r.status = m.at("status").get<std::string>();
      r.sigma_limit = Real(m.at("sigma_limit"));
      r.warnings = m.at("warnings").get<std::vector<std::string>>();
      // For any other status the writer leaves the interval, the flags and the limit null, and
      // reading their members would throw. The fields of such a mass keep their defaults.
      if (r.status == "ok") {
        r.limit.limit = Real(m.at("mu_limit"));
        r.limit.flags = Int(m.at("iflag"));
        const Json& in = m.at("interval");
        // The interval as the record gives it (ReportedInterval then gives it back unchanged).
        r.limit.optimum = {true,
                           Int(in.at("low")),
                           Int(in.at("high")),
                           in.at("low_fraction").get<double>(),
                           in.at("high_fraction").get<double>(),
                           Int(in.at("events_inside"))};
        r.interval_low_energy = Real(in.at("low_energy"));
        r.interval_high_energy = Real(in.at("high_energy"));
        // The record holds at most one excluded range, the front one of the writer's list, so the
        // list read back has one entry or none.
        if (!m.at("excluded").is_null()) {
          r.limit.excluded.push_back({m.at("excluded").at("mu")[0].get<double>(),
                                      m.at("excluded").at("mu")[1].get<double>()});
          r.excluded_sigma_low = Real(m.at("excluded").at("sigma")[0]);
          r.excluded_sigma_high = Real(m.at("excluded").at("sigma")[1]);
        }
      }
      if (m.contains("comparison")) {
        // The settings decide which methods are looked up, and each entry's member pointers say
        // which field of the result to fill. A method named in the settings but absent from this
        // mass is skipped and keeps its defaults.
        for (const ComparedMethod& c : ComparedMethods(rec.settings.compare)) {
          if (!m.at("comparison").contains(c.key)) continue;
          const Json& e = m.at("comparison").at(c.key);
          upperlim::ComparisonLimit& l = r.comparison.*c.limit;
          const std::string status = e.at("status").get<std::string>();
          // Every word other than the three named ones becomes not_computed. That covers the
          // status of the mass itself, which the writer puts here when the mass has no observed
          // limit.
          l.status = status == "ok"             ? upperlim::ComparisonStatus::ok
                     : status == "bad-argument" ? upperlim::ComparisonStatus::bad_argument
                     : status == "no-root"      ? upperlim::ComparisonStatus::no_root
                                                : upperlim::ComparisonStatus::not_computed;
          l.limit = e.at("mu_limit").is_null() ? 0.0 : e.at("mu_limit").get<double>();
          l.background_excluded = e.at("background_excluded").get<bool>();
          if (e.contains("message")) l.message = e.at("message").get<std::string>();
          r.*c.sigma = Real(e.at("sigma_limit"));
        }
      }
      if (rec.settings.expected > 0 && m.contains("expected")) {
        const Json& e = m.at("expected");
        // The two arrays are in the record only if it was written with meta.keep_pseudo set; the
        // band summary below is there either way.
        if (e.contains("mu_limits")) {
          for (const Json& v : e.at("mu_limits")) r.pseudo_mu.push_back(Real(v));
          for (const Json& v : e.at("iflags")) r.pseudo_iflag.push_back(Int(v));
        }
        r.expected.count = Int(e.at("count"));
        r.expected.failed = Int(e.at("search_failed"));
        r.expected.median = Real(e.at("median"));
        r.expected.low68 = Real(e.at("low68"));
        r.expected.high68 = Real(e.at("high68"));
        r.expected.low95 = Real(e.at("low95"));
        r.expected.high95 = Real(e.at("high95"));
      }
      rec.result.masses.push_back(std::move(r));
    }
    // Settings and arrays the writers and the merge index by: a record edited or damaged by
    // hand is refused here instead of read past an array.
    const ScanSettings& s = rec.settings;
    // Holds the name of the first value found out of range, or null while all are good; the later
    // tests do not overwrite it.
    const char* bad = nullptr;
    // The minimum-fraction index is used by the writers to index kFminNominal without a further
    // check, so a bad one has to stop here. The shard test allows at most one shard per
    // pseudo-experiment, but still accepts 0 of 1 when expected is 0.
    const upperlim::Status check = SettingsCheck(s);
    if (check == upperlim::Status::cl_out_of_range) bad = "settings.cl";
    else if (check == upperlim::Status::fmin_index_out_of_range) bad = "settings.fmin_index";
    else if (s.expected < 0 || s.expected > kMaxExpected) bad = "settings.expected";
    else if (s.shard_count < 1 || s.shard_count > std::max<std::int64_t>(1, s.expected) ||
             s.shard_index < 0 || s.shard_index >= s.shard_count)
      bad = "settings.shard";
    else if (!(s.grid_accuracy > 0.0)) bad = "settings.grid_accuracy";
    // The flags are indexed along with the limits, so both arrays need the same length. A negative
    // expected has already set bad, and the test of bad comes first, so the conversion to an
    // unsigned size below never sees a negative number.
    for (const MassResult& r : rec.result.masses)
      if (!bad && (r.pseudo_mu.size() != r.pseudo_iflag.size() ||
                   r.pseudo_mu.size() > static_cast<std::size_t>(s.expected) || r.n_events < 0 ||
                   r.expected.count < 0))
        bad = "masses[].expected";
    if (bad) {
      message = source + ": not a readable scan record (" + bad + " out of range)";
      return false;
    }
  } catch (const std::exception& e) {
    // Line feeds in the library's text become blanks, because callers are promised a message of
    // one line.
    std::string what = e.what();
    for (char& c : what)
      if (c == '\n') c = ' ';
    message = source + ": not a readable scan record (" + what + ")";
    return false;
  }
  return true;
}

// Compares each record with the first one, places it by its shard number, checks that no number is
// missing, and only then builds the merged record. Sources and shards run in parallel, sources[s]
// being the name of shards[s]. The records may come in any order. A failure found in the last
// stage leaves merged partly filled.
bool MergeShards(const std::vector<std::string>& sources, const std::vector<ScanRecord>& shards,
                 ScanRecord& merged, std::string& message) {
  if (shards.empty()) {
    message = "--merge: no shard files";
    return false;
  }
  const ScanRecord& first = shards[0];
  const std::int64_t n = first.settings.shard_count;
  if (first.settings.expected == 0 || n < 1) {
    message = sources[0] + ": not a shard of a scan with --expected";
    return false;
  }
  // Indexed by shard number: the position in shards of the record with that number, or -1 while
  // none has been found. With files given in the order 2, 0, 1 it ends as 1, 2, 0.
  std::vector<int> seen(static_cast<std::size_t>(n), -1);
  for (std::size_t s = 0; s < shards.size(); ++s) {
    const ScanRecord& r = shards[s];
    const std::string& src = sources[s];
    auto differs = [&](const std::string& what) {
      message = src + ": " + what + " differ from those of " + sources[0] +
                " (not a shard of the same scan)";
      return false;
    };
    if (r.settings.shard_count != n) return differs("the shard counts");
    const std::int64_t i = r.settings.shard_index;
    // This has to come before the number is used as an index into seen.
    if (i < 0 || i >= n) return differs("the shard numbers");
    if (seen[static_cast<std::size_t>(i)] >= 0) {
      message = src + ": shard " + std::to_string(i) + " of " + std::to_string(n) +
                " is also " + sources[static_cast<std::size_t>(seen[static_cast<std::size_t>(i)])];
      return false;
    }
    seen[static_cast<std::size_t>(i)] = static_cast<int>(s);
    if (r.meta.version != first.meta.version) return differs("the program versions");
    if (r.settings.cl != first.settings.cl || r.settings.ifmin != first.settings.ifmin ||
        r.settings.expected != first.settings.expected || r.settings.seed != first.settings.seed ||
        r.prepared.mub != first.prepared.mub || r.prepared.subtract != first.prepared.subtract ||
        r.settings.compare.poisson != first.settings.compare.poisson ||
        r.settings.compare.maximum_gap != first.settings.compare.maximum_gap ||
        r.settings.compare.feldman_cousins != first.settings.compare.feldman_cousins)
      return differs("the settings");
    // Everything else that changes a number or a label of the outputs.
    if (r.meta.mass_unit != first.meta.mass_unit || r.meta.sigma_unit != first.meta.sigma_unit ||
        r.meta.energy_unit != first.meta.energy_unit)
      return differs("the units (--mass-unit, --sigma-unit, --energy-unit)");
    // Same is used for the reals so that two records which both lack a value agree; with a plain
    // comparison NaN would differ from itself and the shards would be refused.
    if (!Same(r.settings.grid_accuracy, first.settings.grid_accuracy) ||
        !Same(r.meta.exposure, first.meta.exposure) ||
        r.meta.has_efficiency != first.meta.has_efficiency ||
        r.prepared.from_spectra != first.prepared.from_spectra ||
        r.prepared.have_background != first.prepared.have_background ||
        !Same(r.prepared.window_low, first.prepared.window_low) ||
        !Same(r.prepared.window_high, first.prepared.window_high) ||
        r.prepared.events_read != first.prepared.events_read ||
        r.prepared.events_outside != first.prepared.events_outside)
      return differs("the settings");
    if (r.meta.inputs.size() != first.meta.inputs.size()) return differs("the input files");
    // The path is left out of the comparison: shards computed from copies of the inputs in
    // different folders have equal digests and can be merged.
    for (std::size_t k = 0; k < r.meta.inputs.size(); ++k)
      if (r.meta.inputs[k].sha256 != first.meta.inputs[k].sha256 ||
          r.meta.inputs[k].role != first.meta.inputs[k].role)
        return differs("the input files");
    if (r.meta.tables.size() != first.meta.tables.size()) return differs("the tables");
    for (std::size_t k = 0; k < r.meta.tables.size(); ++k)
      if (r.meta.tables[k].sha256 != first.meta.tables[k].sha256) return differs("the tables");
    if (r.result.masses.size() != first.result.masses.size()) return differs("the masses");
    for (std::size_t m = 0; m < r.result.masses.size(); ++m) {
      const MassResult& a = r.result.masses[m];
      const MassResult& b = first.result.masses[m];
      // Tested ahead of the other per-mass values because a different sigma0 is the more telling
      // cause to report.
      if (!Same(a.sigma0, b.sigma0)) return differs("the reference cross-sections (--sigma0)");
      if (!Same(a.mass, b.mass) || !Same(a.mu0, b.mu0) || !Same(a.limit.limit, b.limit.limit) ||
          a.status != b.status || a.n_events != b.n_events ||
          !Same(a.sigma_limit, b.sigma_limit) || a.limit.flags != b.limit.flags ||
          a.warnings != b.warnings)
        return differs("the masses or observed limits");
      // The arrays must have the full length even in a single shard, so that index k means the
      // same pseudo-experiment in every record and can be copied across below.
      if (a.status == "ok" &&
          a.pseudo_mu.size() != static_cast<std::size_t>(r.settings.expected)) {
        message = src + ": holds no pseudo-experiment limits (written without --expected-shard "
                  "or --keep-pseudo-experiments)";
        return false;
      }
    }
  }
  for (std::int64_t i = 0; i < n; ++i)
    if (seen[static_cast<std::size_t>(i)] < 0) {
      message = "--merge: shard " + std::to_string(i) + " of " + std::to_string(n) + " is missing";
      return false;
    }

  // The observed results were found equal above, so the first record supplies them; only the
  // pseudo-experiment arrays and the bands are replaced. The shard becomes 0 of 1, which marks a
  // whole scan.
  merged = first;
  merged.settings.shard_index = 0;
  merged.settings.shard_count = 1;
  for (std::size_t m = 0; m < merged.result.masses.size(); ++m) {
    MassResult& out = merged.result.masses[m];
    if (out.status != "ok") continue;
    for (std::size_t k = 0; k < out.pseudo_mu.size(); ++k) {
      // Pseudo-experiment k belongs to the shard numbered k modulo n. With n = 3, k = 7 is taken
      // from shard 1, found in shards at position seen[1].
      const ScanRecord& owner =
          shards[static_cast<std::size_t>(seen[k % static_cast<std::size_t>(n)])];
      out.pseudo_mu[k] = owner.result.masses[m].pseudo_mu[k];
      out.pseudo_iflag[k] = owner.result.masses[m].pseudo_iflag[k];
      // The owner is the one shard that should hold this value, so NaN in its place cannot be
      // filled from another. The merge stops instead of giving a band from fewer
      // pseudo-experiments than the settings state.
      if (std::isnan(out.pseudo_mu[k])) {
        message = sources[static_cast<std::size_t>(seen[k % static_cast<std::size_t>(n)])] +
                  ": pseudo-experiment " + std::to_string(k) + " of mass " +
                  common::ShortestReal(out.mass) + " is missing";
        return false;
      }
    }
    // The band copied from the first record was summarised before the arrays were combined, so it
    // is computed again from the full set.
    FillBand(out);
  }
  return true;
}

}  // namespace upperlim_scan
