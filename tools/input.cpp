// Input side of the command-line tool: numbers, options and the events file.
#include "tools/input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace upperlim_tool {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

std::string Where(std::string_view source, std::int64_t line) {
  std::string out(source);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  return out;
}

// Splits a data line into at most three fields: blanks separate fields, and so does one comma
// (with blanks around it). An empty field next to a comma ("0.1,", ",0.2", "0.1,,0.2") is kept as
// an empty field so that it is reported as not a number.
int SplitFields(std::string_view line, std::string_view (&fields)[3]) {
  int count = 0;
  std::size_t i = 0;
  const std::size_t size = line.size();
  bool expect_field = true;  // at the start, and after a comma
  while (i < size) {
    while (i < size && IsBlank(line[i])) ++i;
    if (i >= size) break;
    if (line[i] == ',') {
      if (expect_field) {  // empty field before this comma
        if (count < 3) fields[count] = std::string_view();
        ++count;
      }
      expect_field = true;
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < size && !IsBlank(line[i]) && line[i] != ',') ++i;
    if (count < 3) fields[count] = line.substr(start, i - start);
    ++count;
    expect_field = false;
  }
  if (expect_field && count > 0) {  // the line ended with a comma
    if (count < 3) fields[count] = std::string_view();
    ++count;
  }
  return count;
}

bool ReadFraction(std::string_view source, std::int64_t line, std::string_view field,
                  const char* what, double& value, std::string& message) {
  if (!ParseReal(field, value)) {
    message = Where(source, line) + Quoted(field) + " is not a number";
    return false;
  }
  if (!(value >= 0.0 && value <= 1.0)) {
    message = Where(source, line) + what + " fraction " + std::string(field) +
              " is outside [0, 1]";
    return false;
  }
  return true;
}

}  // namespace

bool ParseReal(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  if (text.empty()) return false;
  double v = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || ptr != last) return false;
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

bool ParseInteger(std::string_view text, std::int64_t& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  if (text.empty()) return false;
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v, 10);
  if (ec != std::errc() || ptr != last) return false;
  value = v;
  return true;
}

bool CheckOptions(const std::string* cl_given, const std::string* fmin_given,
                  const std::string* background_given, Options& options, std::string& message) {
  if (cl_given) {
    const std::string_view cl_text = *cl_given;
    double cl = 0.0;
    if (!ParseReal(cl_text, cl)) {
      message = "--cl: " + Quoted(cl_text) + " is not a number";
      return false;
    }
    if (!(cl >= kClLow && cl <= kClHigh)) {
      message = "--cl: " + std::string(cl_text) + " is outside [0.8, 0.995]";
      return false;
    }
    options.cl = cl;
  }
  if (fmin_given) {
    const std::string_view fmin_text = *fmin_given;
    std::int64_t k = 0;
    if (!ParseInteger(fmin_text, k)) {
      message = "--fmin-index: " + Quoted(fmin_text) + " is not an integer";
      return false;
    }
    if (k < kFminIndexLow || k > kFminIndexHigh) {
      message = "--fmin-index: " + std::string(fmin_text) + " is outside 1 to 7";
      return false;
    }
    options.ifmin = k;
  }
  if (background_given) {
    const std::string_view background_text = *background_given;
    double mub = 0.0;
    if (!ParseReal(background_text, mub)) {
      message = "--background: " + Quoted(background_text) + " is not a number";
      return false;
    }
    if (!(mub >= 0.0)) {
      message = "--background: " + std::string(background_text) + " is negative";
      return false;
    }
    options.mub = mub;
  }
  return true;
}

bool ReadEvents(std::string_view source, std::string_view text, bool need_background,
                std::span<Event> storage, std::int64_t& n, std::string& message) {
  n = 0;
  const std::string name = source == "-" ? std::string("standard input") : std::string(source);
  source = name;
  const std::int64_t capacity = std::min<std::int64_t>(
      static_cast<std::int64_t>(storage.size()), kMaxEvents);
  std::int64_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_number;
    if (line.empty() || line.front() == '#') continue;

    std::string_view fields[3];
    const int count = SplitFields(line, fields);
    if (count > 2) {
      message = Where(source, line_number) +
                "expected a signal fraction and at most one background fraction, found " +
                std::to_string(count) + " fields";
      return false;
    }
    Event event;
    if (!ReadFraction(source, line_number, fields[0], "signal", event.fc, message)) return false;
    if (count == 2) {
      if (!ReadFraction(source, line_number, fields[1], "background", event.fb, message))
        return false;
      event.has_fb = true;
    } else if (need_background) {
      message = Where(source, line_number) +
                "the background fraction is missing (every event needs one when --background "
                "is not 0)";
      return false;
    }
    if (n >= capacity) {
      message = name + ": more than " + std::to_string(capacity) + " events";
      return false;
    }
    storage[static_cast<std::size_t>(n)] = event;
    ++n;
  }
  return true;
}

bool SortEvents(std::span<Event> events, bool need_background, std::string& message) {
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.fc != b.fc) return a.fc < b.fc;
    return a.fb < b.fb;
  });
  if (!need_background) return true;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].fb < events[i - 1].fb) {
      char a[64], b[64], c[64], d[64];
      auto put = [](char* buf, double v) {
        auto r = std::to_chars(buf, buf + 63, v);
        *r.ptr = '\0';
      };
      put(a, events[i - 1].fc);
      put(b, events[i - 1].fb);
      put(c, events[i].fc);
      put(d, events[i].fb);
      message = std::string("background fractions decrease once the events are sorted by signal "
                            "fraction: ") + a + " " + b + " is followed by " + c + " " + d;
      return false;
    }
  }
  return true;
}

}  // namespace upperlim_tool
