// Output side of the command-line tool: the flag words and the two report layouts.
#include "tools/report.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/text.h"
#include "upperlim/comparison.h"
#include "upperlim/engine.h"

namespace upperlim_tool {
namespace {

// Readable form of a real: six significant digits, no trailing noise.
std::string Short(double v) {
  // Six significant digits with sign, point and exponent take at most 13 characters for a double
  // ("-1.23457e-308"), so 64 bytes never cut the text. 4.123456789 becomes 4.12346 and 1.0 becomes
  // 1.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Int(std::int64_t v) { return std::to_string(v); }

// The compared methods in the reports' order: JSON key, readable name and assumption.
struct ComparedMethod {
  const char* key;
  const char* title;
  // A pointer to member lets both reports run one loop over this table and pick the field with
  // .*m.limit. A row added here therefore shows up in the text and in the JSON alike.
  upperlim::ComparisonLimit upperlim::Comparison::*limit;
};
constexpr ComparedMethod kCompared[] = {
    {"poisson", "Poisson (the count alone)", &upperlim::Comparison::poisson},
    {"maximum_gap", "maximum gap (the largest empty interval)", &upperlim::Comparison::maximum_gap},
    {"feldman_cousins", "Feldman-Cousins (the count, background known)",
     &upperlim::Comparison::feldman_cousins},
};

std::int64_t EventCount(const upperlim::Problem& p) { return static_cast<std::int64_t>(p.fc.size()); }

}  // namespace


std::string FormatText(const upperlim::Problem& p, const upperlim::Result& r,
                       const ReportContext& context) {
  const std::int64_t n = EventCount(p);
  const upperlim::OptimumInterval& in = r.optimum;
  std::string s;
  s += "upper limit on the expected signal count: " + Short(r.limit) + "\n";
  s += "events (n): " + Int(n) + "\n";
  s += "confidence level (cl): " + Short(p.cl) + "\n";
  // The index is used unchecked, so fmin_index must already lie within kFminNominal; index 2
  // prints as 0.01 (index 2).
  s += "minimum interval fraction (fmin): " + Short(upperlim::kFminNominal[p.fmin_index]) +
       " (index " + Int(p.fmin_index) + ")\n";
  s += "expected background: " + Short(p.mub) + "\n";
  // Decoded once, because the same list decides the "(no flags)" suffix and then gives one
  // indented line per flag: 260 yields a line for 4 and one for 256.
  const std::vector<upperlim::FlagEntry> flags = upperlim::decode_flags(r.flags);
  s += "flag word: " + Int(r.flags) + (flags.empty() ? " (no flags)\n" : "\n");
  for (const upperlim::FlagEntry& f : flags)
    s += "  " + Int(f.value) + " " + f.word + ": " + f.text + "\n";
  s += "optimum interval: points " + Int(in.low_index) + " to " + Int(in.high_index) +
       " (signal fractions " + Short(in.low_fraction) + " to " + Short(in.high_fraction) + "), " +
       Int(in.events_inside) + (in.events_inside == 1 ? " event" : " events") + " inside\n";
  for (const upperlim::ExcludedRange& e : r.excluded)
    s += "excluded range of the expected signal count: " + Short(e.low) + " to " + Short(e.high) + "\n";
  s += "root choice: " +
       std::string(p.settings.root_choice == upperlim::RootChoice::Specified
                       ? "specified (the batch program's rule)"
                       : "last crossing (the largest mean not ruled out)") +
       "\n";
  if (context.comparison) {
    s += "other methods, from the same events and cl:\n";
    for (const ComparedMethod& m : kCompared) {
      const upperlim::ComparisonLimit& c = (*context.comparison).*m.limit;
      s += "  " + std::string(m.title) + ": ";
      // The status is tested first, so a limit held beside a failed status is never printed as a
      // number. An excluded background comes next and prints a plain 0 with its reason in place of
      // the stored limit.
      if (c.status != upperlim::ComparisonStatus::ok)
        s += "not computed (" + std::string(upperlim::comparison_status_name(c.status)) +
             (c.message.empty() ? "" : ": " + c.message) + ")\n";
      else if (c.background_excluded)
        s += "0 (the background alone is excluded)\n";
      else
        s += Short(c.limit) + "\n";
    }
  }
  // With a background, no events give ln(1 / (1 - cl)) whatever the background, while a few
  // events can give less: say so, so that the lower limit is not taken for a fault.
  const double no_event_limit = std::log(1.0 / (1.0 - p.cl));
  // No events, or a limit below the no-event one, bring the note, but both need a background. With
  // cl 0.9 the bound is 2.30259: at background 2 a limit of 0.55 brings the note, while 4.5 from
  // three events does not.
  if (p.mub > 0.0 && (n == 0 || r.limit < no_event_limit))
    s += "note: with no events the limit is ln(1/(1 - cl)) = " + Short(no_event_limit) +
         " whatever the background; with a background, events can give a lower limit than none\n";
  return s;
}

// The ordered JSON type keeps insertion order, so the order of the assignments below is the key
// order of the output and moving one changes the format. The comparison comes last and is absent
// when the context has none.
std::string FormatJson(const upperlim::Problem& p, const upperlim::Result& r,
                       const ReportContext& context) {
  using Json = nlohmann::ordered_json;
  auto real = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  const upperlim::OptimumInterval& in = r.optimum;
  Json j;
  j["limit"] = real(r.limit);
  j["n"] = EventCount(p);
  j["cl"] = real(p.cl);
  j["fmin"] = real(upperlim::kFminNominal[p.fmin_index]);
  j["background"] = real(p.mub);
  j["iflag"] = r.flags;
  // Starting from an explicit array makes an empty flag list come out as [] rather than null; the
  // range and file lists below do the same.
  Json words = Json::array();
  for (std::string& w : upperlim::flag_words(r.flags)) words.push_back(std::move(w));
  j["flags"] = words;
  j["interval"] = {{"low", in.low_index},
                   {"high", in.high_index},
                   {"low_fraction", real(in.low_fraction)},
                   {"high_fraction", real(in.high_fraction)},
                   {"events_inside", in.events_inside}};
  // Holds the first range alone, or null without one, while excluded_ranges lists them all and is
  // then [].
  j["excluded"] = r.excluded.empty()
                      ? Json(nullptr)
                      : Json::array({real(r.excluded.front().low), real(r.excluded.front().high)});
  Json ranges = Json::array();
  for (const upperlim::ExcludedRange& e : r.excluded)
    ranges.push_back(Json::array({real(e.low), real(e.high)}));
  j["excluded_ranges"] = ranges;
  Json files = Json::array();
  for (const auto& [name, sha256] : context.tables_sha256)
    files.push_back({{"name", name}, {"sha256", sha256}});
  j["tables"] = {{"folder", context.tables_folder}, {"files", files}};
  if (context.comparison) {
    Json cmp = Json::object();
    for (const ComparedMethod& m : kCompared) {
      const upperlim::ComparisonLimit& c = (*context.comparison).*m.limit;
      // A method that is not ok gets a null limit whatever number it carries. An excluded
      // background keeps its ok status and its stored limit and is told apart by
      // background_excluded.
      const bool ok = c.status == upperlim::ComparisonStatus::ok;
      Json e = {{"status", std::string(upperlim::comparison_status_name(c.status))},
                {"limit", ok ? real(c.limit) : Json(nullptr)},
                {"background_excluded", c.background_excluded}};
      if (!c.message.empty()) e["message"] = c.message;
      cmp[m.key] = e;
    }
    j["comparison"] = cmp;
  }
  // A folder name that is not valid UTF-8 has its bad bytes replaced rather than stopping the dump.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string TerminalLine(const std::string& message) {
  std::string line;
  for (const char ch : message) {
    if (ch == '\n' || ch == '\r') {
      line += ' ';
    } else {
      common::AppendPrintableOrHex(line, ch);
    }
  }
  return line;
}

bool WriteReport(const std::string& report, std::string& message) {
  // Cleared so that a value left by an earlier call is not reported as the cause; a failure that
  // sets no errno falls back to "write error".
  errno = 0;
  // fwrite may only fill the stdio buffer, so a full disk can show up first at fflush; without the
  // flush such a loss would pass as success.
  const bool ok = std::fwrite(report.data(), 1, report.size(), stdout) == report.size() &&
                  std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  if (!ok)
    message = std::string("cannot write the report to standard output: ") +
              (errno != 0 ? std::strerror(errno) : "write error");
  return ok;
}

bool WarnIfSearchFailed(const char* program, std::int64_t flags) {
  if (!upperlim::has_flag(flags, upperlim::Flag::RootSearchFailed)) return false;
  std::fprintf(stderr,
               "%s: warning: the root search failed (flag 64); the limit reported is not reliable\n",
               program);
  return true;
}

}  // namespace upperlim_tool
