// Fuzz target: the `upperlim` tool's event parser (ReadEvents, SortEvents) and its option checks.
//
// Input: byte 0 bit 0 asks for background fractions, bits 1-6 give the storage capacity (1 to
// 64 events, so that the capacity rejection is reached); the rest is the events text. When bit 7
// is set, the first three lines are also given to CheckOptions as --cl, --fmin-index and
// --background. Properties:
// - success stores at most the capacity, every fraction lies in [0, 1], every event carries a
//   background fraction when one is needed, and leaves no message; failure leaves a one-line
//   message naming the input (or the option);
// - after SortEvents the signal fractions are non-decreasing, and with background fractions these
//   are non-decreasing too when it succeeds;
// - accepted options lie in their ranges; ParseReal accepts only what strtod reads whole to the
//   same double.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "tools/input.h"

namespace {

using common::Event;

void check_parse_real(const std::string& t) {
  double v = 0.0;
  if (!common::ParseReal(t, v)) return;
  char* end = nullptr;
  const double ref = std::strtod(t.c_str(), &end);
  FUZZ_CHECK(end == t.c_str() + t.size(), "ParseReal accepted [" + t + "], which strtod does not read whole");
  FUZZ_CHECK(std::memcmp(&ref, &v, sizeof v) == 0 && std::isfinite(v), "ParseReal([" + t + "]) differs from strtod");
}

void check_options(std::string_view text) {
  std::string parts[3];
  std::size_t pos = 0;
  for (auto& p : parts) {
    const std::size_t e = text.find('\n', pos);
    p = std::string(text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    pos = e == std::string_view::npos ? text.size() : e + 1;
  }
  for (const auto& p : parts) check_parse_real(p);
  upperlim_tool::Options o;
  std::string msg;
  if (upperlim_tool::CheckOptions(&parts[0], &parts[1], &parts[2], o, msg)) {
    FUZZ_CHECK(msg.empty(), "accepted options left a message");
    FUZZ_CHECK(o.cl >= 0.8 && o.cl <= 0.995, "accepted --cl outside [0.8, 0.995]");
    FUZZ_CHECK(o.ifmin >= 1 && o.ifmin <= 7, "accepted --fmin-index outside 1 .. 7");
    FUZZ_CHECK(o.mub >= 0.0 && std::isfinite(o.mub), "accepted a negative or non-finite --background");
  } else {
    FUZZ_CHECK(!msg.empty() && msg.find('\n') == std::string::npos && msg.rfind("--", 0) == 0,
               "rejected options without a one-line message naming the option: " + msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool need_background = (data[0] & 1) != 0;
  const std::size_t capacity = 1 + ((data[0] >> 1) & 63);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0x80) != 0) check_options(text);

  Event storage[64 + 1];
  const Event guard{-7.0, -7.0, true};
  storage[capacity] = guard;  // the slot just past the capacity must stay untouched
  std::int64_t n = -1;
  std::string msg;
  const bool ok = upperlim_tool::ReadEvents("events.txt", text, need_background,
                                            std::span<Event>(storage, capacity), n, msg);
  FUZZ_CHECK(storage[capacity].fc == -7.0 && storage[capacity].fb == -7.0, "an event was stored past the capacity");
  if (!ok) {
    FUZZ_CHECK(!msg.empty() && msg.find('\n') == std::string::npos && msg.rfind("events.txt", 0) == 0,
               "a rejected events file without a one-line message naming it: " + msg);
    return 0;
  }
  FUZZ_CHECK(msg.empty(), "an accepted events file left a message");
  FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) <= capacity, "event count outside 0 .. capacity");
  const std::span<Event> events(storage, static_cast<std::size_t>(n));
  for (const Event& e : events) {
    FUZZ_CHECK(e.fc >= 0.0 && e.fc <= 1.0, "a signal fraction outside [0, 1] was accepted");
    if (e.has_fb) FUZZ_CHECK(e.fb >= 0.0 && e.fb <= 1.0, "a background fraction outside [0, 1] was accepted");
    if (need_background) FUZZ_CHECK(e.has_fb, "an event without its background fraction was accepted");
  }
  std::string sort_msg;
  const bool sorted = common::SortEvents(events, need_background, sort_msg);
  for (std::size_t i = 1; i < events.size(); ++i) {
    FUZZ_CHECK(events[i - 1].fc <= events[i].fc, "signal fractions not sorted");
    if (need_background && sorted) FUZZ_CHECK(events[i - 1].fb <= events[i].fb, "background fractions decrease");
  }
  if (!sorted) FUZZ_CHECK(need_background && !sort_msg.empty(), "SortEvents failed without a reason");
  return 0;
}
