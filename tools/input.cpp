// Input side of the command-line tool: numbers, options and the events file.
#include "tools/input.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

namespace upperlim_tool {
namespace {

std::string Quoted(std::string_view s) { return common::QuotedEscaped(s); }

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
    while (i < size && common::IsBlank(line[i])) ++i;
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
    while (i < size && !common::IsBlank(line[i]) && line[i] != ',') ++i;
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

// What is wrong with a field that is not a usable real.
const char* RealProblem(common::RealStatus st) {
  return st == common::RealStatus::range ? " is outside the range of a double" : " is not a number";
}

bool ReadFraction(std::string_view source, std::int64_t line, std::string_view field,
                  const char* what, double& value, std::string& message) {
  if (const common::RealStatus st = common::ParseRealStatus(field, value); st != common::RealStatus::ok) {
    message = Where(source, line) + Quoted(field) + RealProblem(st);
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




bool CheckOptions(const std::string* cl_given, const std::string* fmin_given,
                  const std::string* background_given, Options& options, std::string& message) {
  if (cl_given) {
    const std::string_view cl_text = *cl_given;
    double cl = 0.0;
    if (const common::RealStatus st = common::ParseRealStatus(cl_text, cl); st != common::RealStatus::ok) {
      message = "--cl: " + Quoted(cl_text) + RealProblem(st);
      return false;
    }
    upperlim::Problem check;
    check.cl = cl;
    if (upperlim::check_problem(check).status == upperlim::Status::cl_out_of_range) {
      message = "--cl: " + std::string(cl_text) + " is outside [0.8, 0.995]";
      return false;
    }
    options.cl = cl;
  }
  if (fmin_given) {
    const std::string_view fmin_text = *fmin_given;
    std::int64_t k = 0;
    if (!common::ParseInteger(fmin_text, k)) {
      message = "--fmin-index: " + Quoted(fmin_text) + " is not an integer";
      return false;
    }
    upperlim::Problem check;
    check.fmin_index = k;
    if (upperlim::check_problem(check).status == upperlim::Status::fmin_index_out_of_range) {
      message = "--fmin-index: " + std::string(fmin_text) + " is outside 1 to 7";
      return false;
    }
    options.ifmin = k;
  }
  if (background_given) {
    const std::string_view background_text = *background_given;
    double mub = 0.0;
    if (const common::RealStatus st = common::ParseRealStatus(background_text, mub); st != common::RealStatus::ok) {
      message = "--background: " + Quoted(background_text) + RealProblem(st);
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

namespace {

// The events of one file, taken line by line.
class EventLines {
 public:
  EventLines(std::string_view source, bool need_background, std::span<common::Event> storage,
             std::int64_t& n, std::string& message)
      : name_(source == "-" ? std::string("standard input") : std::string(source)),
        need_background_(need_background),
        storage_(storage),
        capacity_(std::min<std::int64_t>(static_cast<std::int64_t>(storage.size()), upperlim::kMaxEvents)),
        n_(n),
        message_(message) {
    n_ = 0;
  }

  const std::string& name() const { return name_; }

  // One line without its line feed; false (with the message set) when it is rejected.
  bool Line(std::string_view raw) {
    ++line_number_;
    if (raw.size() > common::kMaxLineLength) {
      message_ = Where(name_, line_number_) + "line longer than " +
                 std::to_string(common::kMaxLineLength) + " characters";
      return false;
    }
    // A byte order mark (spreadsheets' "CSV UTF-8") is an encoding mark, not text: skipped at
    // the start of the file, as the scan's readers skip it.
    if (line_number_ == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    std::string_view line = common::Trim(raw);
    if (line.empty() || line.front() == '#') return true;

    std::string_view fields[3];
    const int count = SplitFields(line, fields);
    if (count > 2) {
      message_ = Where(name_, line_number_) +
                 "expected a signal fraction and at most one background fraction, found " +
                 std::to_string(count) + " fields";
      return false;
    }
    common::Event event;
    if (!ReadFraction(name_, line_number_, fields[0], "signal", event.fc, message_)) return false;
    if (count == 2) {
      if (!ReadFraction(name_, line_number_, fields[1], "background", event.fb, message_))
        return false;
      event.has_fb = true;
    } else if (need_background_) {
      message_ = Where(name_, line_number_) +
                 "the background fraction is missing (every event needs one when --background "
                 "is not 0)";
      return false;
    }
    if (n_ >= capacity_) {
      message_ = name_ + ": more than " + std::to_string(capacity_) + " events";
      return false;
    }
    storage_[static_cast<std::size_t>(n_)] = event;
    ++n_;
    return true;
  }

 private:
  std::string name_;
  bool need_background_;
  std::span<common::Event> storage_;
  std::int64_t capacity_;
  std::int64_t& n_;
  std::string& message_;
  std::int64_t line_number_ = 0;
};

}  // namespace

bool ReadEvents(std::string_view source, std::string_view text, bool need_background,
                std::span<common::Event> storage, std::int64_t& n, std::string& message) {
  EventLines lines(source, need_background, storage, n, message);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (!lines.Line(text.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}

bool ReadEvents(std::string_view source, std::FILE* file, bool need_background,
                std::span<common::Event> storage, std::int64_t& n, std::string& message) {
  EventLines lines(source, need_background, storage, n, message);
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::vector<char> buf;  // the line being read and what follows it in the last chunk
  buf.reserve(kChunk * 2);
  std::size_t begin = 0;  // start of the line being read
  std::size_t scan = 0;   // where the search for its line feed goes on
  while (true) {
    const void* lf = std::memchr(buf.data() + scan, '\n', buf.size() - scan);
    if (lf != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
      if (!lines.Line(std::string_view(buf.data() + begin, end - begin))) return false;
      begin = scan = end + 1;
      continue;
    }
    // A line already longer than allowed is rejected before more of it is read.
    if (buf.size() - begin > common::kMaxLineLength)
      return lines.Line(std::string_view(buf.data() + begin, buf.size() - begin));
    // Keep only the unfinished line, then read the next chunk after it.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(begin));
    begin = 0;
    scan = buf.size();
    buf.resize(scan + kChunk);
    const std::size_t got = std::fread(buf.data() + scan, 1, kChunk, file);
    buf.resize(scan + got);
    if (got == 0) {
      if (std::ferror(file)) {
        message = lines.name() + ": cannot read the events: " + std::strerror(errno);
        return false;
      }
      if (!buf.empty() && !lines.Line(std::string_view(buf.data(), buf.size()))) return false;
      return true;
    }
  }
}


}  // namespace upperlim_tool
