// The observed events of one data set: signal and background fractions, sorted.
#pragma once

#include <span>
#include <string>

namespace common {

// One observed event: cumulative signal fraction, and cumulative background fraction when given.
struct Event {
  double fc = 0.0;
  double fb = 0.0;
  bool has_fb = false;
};

// Sorts events by signal fraction, keeping each event's pair together (equal signal fractions are
// ordered by background fraction). When need_background is true the background fractions must
// then be non-decreasing; a decrease is reported with both events.
bool SortEvents(std::span<Event> events, bool need_background, std::string& message);

}  // namespace common
