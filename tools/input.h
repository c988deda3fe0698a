// Input side of the command-line tool: numbers, options and the events file.
//
// Contract
// - Every check that the engine would otherwise make itself (and stop on) is made here first:
//   after ParseOptions and ReadEvents/SortEvents succeed, UpperLim's own range stops cannot fire.
// - Failures return false and leave a one-line message (no line feed, no program name) in
//   `message`; nothing is printed and nothing is thrown.
// - Events live in caller-provided storage of fixed capacity; a file with more events than the
//   capacity is rejected at the first event that does not fit, never written past the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/events.h"
#include "common/text.h"
#include "upperlim/engine.h"

namespace upperlim_tool {

// Settings of one run, after validation.
struct Options {
  double cl = 0.9;
  std::int64_t ifmin = 1;
  double mub = 0.0;
  bool json = false;
  bool tables_given = false;
  std::string tables;         // as given on the command line (resolved later)
  std::string events = "-";   // "-" or empty: standard input
};

// Checks the option values already split into texts by the command-line parser; a null pointer
// means "not given" (the default stays). Range: cl in [0.8, 0.995], fmin index 1 .. 7, background
// finite and >= 0.
bool CheckOptions(const std::string* cl_text, const std::string* fmin_text,
                  const std::string* background_text, Options& options, std::string& message);

// Parses the events text: one event per line, "fc" or "fc fb" (blanks, tabs or one comma between
// the two); blank lines and lines whose first non-blank character is '#' are skipped; a trailing
// carriage return is ignored. Each fraction must lie in [0, 1]. When need_background is true
// every event must carry its background fraction. `source` names the input in messages ("-" is
// shown as "standard input").
// On success n holds the number of events stored in storage[0 .. n-1], in file order. More events
// than min(storage size, 149999) are rejected at the first one that does not fit.
// A line longer than kMaxLineLength is rejected.
bool ReadEvents(std::string_view source, std::string_view text, bool need_background,
                std::span<common::Event> storage, std::int64_t& n, std::string& message);
// The same, reading the events from an open file line by line (memory bounded by the longest
// line allowed, whatever the file's length); a read error is rejected with the system's reason.
bool ReadEvents(std::string_view source, std::FILE* file, bool need_background,
                std::span<common::Event> storage, std::int64_t& n, std::string& message);


}  // namespace upperlim_tool
