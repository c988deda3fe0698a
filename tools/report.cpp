// Output side of the command-line tool: the flag words and the two report layouts.
#include "tools/report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "upperlim/engine.h"
#include "common/text.h"

namespace upperlim_tool {
namespace {

// Readable form of a real: six significant digits, no trailing noise.
std::string Short(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Int(std::int64_t v) { return std::to_string(v); }

// The readable name and the assumption of each compared method.
std::string MethodTitle(const std::string& method) {
  if (method == "poisson") return "Poisson (the count alone)";
  if (method == "maximum_gap") return "maximum gap (the largest empty interval)";
  if (method == "feldman_cousins") return "Feldman-Cousins (the count, background known)";
  return method;
}

}  // namespace


std::string FormatText(const Outcome& o) {
  std::string s;
  s += "upper limit on the expected signal count: " + Short(o.limit) + "\n";
  s += "events (n): " + Int(o.n) + "\n";
  s += "confidence level (cl): " + Short(o.cl) + "\n";
  s += "minimum interval fraction (fmin): " + Short(o.fmin) + " (index " + Int(o.ifmin) + ")\n";
  s += "expected background: " + Short(o.background) + "\n";
  const std::vector<upperlim::FlagEntry> flags = upperlim::decode_flags(o.iflag);
  s += "flag word: " + Int(o.iflag) + (flags.empty() ? " (no flags)\n" : "\n");
  for (const upperlim::FlagEntry& f : flags)
    s += "  " + Int(f.value) + " " + f.word + ": " + f.text + "\n";
  s += "optimum interval: points " + Int(o.low_index) + " to " + Int(o.high_index) +
       " (signal fractions " + Short(o.low_fraction) + " to " + Short(o.high_fraction) + "), " +
       Int(o.events_inside) + (o.events_inside == 1 ? " event" : " events") + " inside\n";
  if (!o.excluded_ranges.empty()) {
    for (const auto& [low, high] : o.excluded_ranges)
      s += "excluded range of the expected signal count: " + Short(low) + " to " + Short(high) + "\n";
  } else if (o.has_excluded) {
    s += "excluded range of the expected signal count: " + Short(o.excluded_low) + " to " +
         Short(o.excluded_high) + "\n";
  }
  s += "root choice: " +
       std::string(o.roots == "specified" ? "specified (the batch program's rule)"
                                          : "last crossing (the largest mean not ruled out)") +
       "\n";
  if (!o.compared.empty()) {
    s += "other methods, from the same events and cl:\n";
    for (const ComparedLimit& c : o.compared) {
      s += "  " + MethodTitle(c.method) + ": ";
      if (c.status != "ok")
        s += "not computed (" + c.status + (c.message.empty() ? "" : ": " + c.message) + ")\n";
      else if (c.background_excluded)
        s += "0 (the background alone is excluded)\n";
      else
        s += Short(c.limit) + "\n";
    }
  }
  // With a background, no events give ln(1 / (1 - cl)) whatever the background, while a few
  // events can give less: say so, so that the lower limit is not taken for a fault.
  const double no_event_limit = std::log(1.0 / (1.0 - o.cl));
  if (o.background > 0.0 && (o.n == 0 || o.limit < no_event_limit))
    s += "note: with no events the limit is ln(1/(1 - cl)) = " + Short(no_event_limit) +
         " whatever the background; with a background, events can give a lower limit than none\n";
  return s;
}

std::string FormatJson(const Outcome& o) {
  using Json = nlohmann::ordered_json;
  auto real = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  Json j;
  j["limit"] = real(o.limit);
  j["n"] = o.n;
  j["cl"] = real(o.cl);
  j["fmin"] = real(o.fmin);
  j["background"] = real(o.background);
  j["iflag"] = o.iflag;
  Json words = Json::array();
  for (std::string& w : upperlim::flag_words(o.iflag)) words.push_back(std::move(w));
  j["flags"] = words;
  j["interval"] = {{"low", o.low_index},
                   {"high", o.high_index},
                   {"low_fraction", real(o.low_fraction)},
                   {"high_fraction", real(o.high_fraction)},
                   {"events_inside", o.events_inside}};
  j["excluded"] = o.has_excluded ? Json::array({real(o.excluded_low), real(o.excluded_high)})
                                 : Json(nullptr);
  Json ranges = Json::array();
  for (const auto& [low, high] : o.excluded_ranges) ranges.push_back(Json::array({real(low), real(high)}));
  j["excluded_ranges"] = ranges;
  Json files = Json::array();
  for (const auto& [name, sha256] : o.tables_sha256) files.push_back({{"name", name}, {"sha256", sha256}});
  j["tables"] = {{"folder", o.tables_folder}, {"files", files}};
  if (!o.compared.empty()) {
    Json cmp = Json::object();
    for (const ComparedLimit& c : o.compared) {
      Json e = {{"status", c.status},
                {"limit", c.status == "ok" ? real(c.limit) : Json(nullptr)},
                {"background_excluded", c.background_excluded}};
      if (!c.message.empty()) e["message"] = c.message;
      cmp[c.method] = e;
    }
    j["comparison"] = cmp;
  }
  // A folder name that is not valid UTF-8 has its bad bytes replaced rather than stopping the dump.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string TerminalLine(const std::string& message) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r') {
      line += ' ';
    } else if (c >= 0x20 && c < 0x7f) {
      line += ch;
    } else {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
  }
  return line;
}

}  // namespace upperlim_tool
