// Shared pieces of the fuzz targets.
//
// The program ends its run through the record layer's stops (exit status 0 or 2). A fuzz target
// must survive them and go on with the next input, so every target installs the record layer's
// stop hook, which throws RunStopped after the stop has done its usual work (open output files
// written out and closed, the two-line diagnostic written); the target catches it at its entry
// point and checks that the stop is one the input can rightly cause. The exception unwinds
// through the readers and loaders, so their buffers are released and LeakSanitizer stays quiet;
// a table module whose loading was cut off keeps its `first` flag set and loads again next time.
// The alternative, libFuzzer's -fork mode with crashes ignored, would lose the coverage feedback
// of every child that stops and could not tell an exit(2) from a real crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fuzz {

// Thrown by the stop hook.
struct RunStopped {
  int status;
  std::string where;
  std::string cause;
};

// Installs the stop hook (idempotent).
void install_stop_hook();

// Creates a fresh folder under $TMPDIR (or /tmp), makes it the working directory and removes it
// with its files at exit. Returns its path.
const std::string& enter_work_dir();

// Writes bytes to a file of the working directory (replacing it); aborts on failure.
void write_file(const std::string& name, std::string_view bytes);
std::string read_file(const std::string& name);

// Reports a broken property with the input's size and aborts (libFuzzer records the input).
[[noreturn]] void fail(const std::string& what);
// Checks a property, building the message only on failure.
#define FUZZ_CHECK(cond, msg)          \
  do {                                 \
    if (!(cond)) ::fuzz::fail(msg);    \
  } while (0)

// True when `text` contains `part`.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Runs `body` (a table load and lookups) and checks how it ended: normally; or by the fatal stop
// (status 2) with a diagnostic naming one of `files` and a cause; or, when `normal_stop_ok`, by the
// normal stop of a lookup's range message (status 0).
template <class Body>
void expect_table_outcome(Body&& body, std::initializer_list<std::string_view> files, bool normal_stop_ok) {
  try {
    body();
  } catch (const RunStopped& s) {
    if (s.status == 0) {
      FUZZ_CHECK(normal_stop_ok, "a table load stopped the run normally");
      return;
    }
    FUZZ_CHECK(s.status == 2, "a table load stopped the run with status " + std::to_string(s.status));
    bool named = false;
    for (std::string_view f : files) named = named || contains(s.where, f);
    FUZZ_CHECK(named, "fatal diagnostic does not name the table file: " + s.where);
    FUZZ_CHECK(!s.cause.empty(), "fatal diagnostic without a cause: " + s.where);
  }
}

// Reference conversions for the field oracles, from the C library (strtod / strtof in the "C"
// locale), independent of the record layer's own conversion.
//   Value of a decimal text "[-]digits[.digits]e[-]digits" (canonical form built by the caller).
//   status: 0 ok, 2 range (the result overflows, or a nonzero mantissa gives 0).
int reference_double(const std::string& canonical, bool nonzero_digits, double& out);
int reference_float(const std::string& canonical, bool nonzero_digits, float& out);

}  // namespace fuzz
