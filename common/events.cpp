// The observed events of one data set, in increasing signal fraction.
#include "common/events.h"

#include <algorithm>
#include <charconv>

namespace common {

// Sorts the caller's events in place, then, if asked, compares each background fraction with the
// one before it and stops at the first decrease. The message is written only on that failure, and
// the events stay sorted even then.
bool SortEvents(std::span<Event> events, bool need_background, std::string& message) {
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    // Breaking ties by fb keeps the pairs (0.2, 0.5) and (0.2, 0.3) from being reported as a
    // decrease.
    if (a.fc != b.fc) return a.fc < b.fc;
    return a.fb < b.fb;
  });
  if (!need_background) return true;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].fb < events[i - 1].fb) {
      char a[64], b[64], c[64], d[64];
      auto put = [](char* buf, double v) {
        // One byte of the 64 is held back for the terminator.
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

}  // namespace common
