// Fuzz target: a whole batch run (driver::run_batch, as VORAXUpper runs it) on arbitrary
// "ULinput" bytes, with the shipped tables of data/tables/ in the working folder.
//
// Each input is written to ULinput, ULoutput is reset to one old line, and the batch runs.
// Properties:
// - the run returns (end of input), or stops fatally (status 2) for unreadable data with the
//   list-directed read's diagnostic; it never stops normally (with the driver's fixed settings
//   no range message of the engine can fire);
// - ULoutput keeps its old line when no record was written, and otherwise holds only complete
//   records of 35 columns, each with an event count from 1 to 11 in columns 24-27, at most one
//   per input line.
//
// The driver keeps its fraction array between hypotheses (a null value leaves the previous
// hypothesis' fraction in place), and so between inputs; a priming run of one fixed hypothesis
// before every input puts the array into the same state each time, so an input behaves the same
// when it is replayed on its own.
#include <filesystem>
#include <string>
#include <string_view>

#include "driver/driver.h"
#include "fuzz/harness.h"

namespace {

constexpr const char* kOld = "old content of ULoutput\n";

void run_once(std::string_view input, bool primed_check) {
  fuzz::write_file("ULinput", input);
  fuzz::write_file("ULoutput", kOld);
  try {
    driver::run_batch();
  } catch (const fuzz::RunStopped& s) {
    FUZZ_CHECK(s.status == 2, "the batch stopped with status " + std::to_string(s.status) + ": " + s.where);
    FUZZ_CHECK(fuzz::contains(s.where, "list-directed read of \"ULinput\""), "unexpected fatal stop: " + s.where + " / " + s.cause);
  }
  if (!primed_check) return;
  const std::string out = fuzz::read_file("ULoutput");
  if (out == kOld) return;
  std::size_t lines = 0;
  for (char c : input) lines += c == '\n';
  std::size_t records = 0;
  for (std::size_t pos = 0; pos < out.size(); ++records) {
    const std::size_t e = out.find('\n', pos);
    FUZZ_CHECK(e != std::string::npos && e - pos == 35, "ULoutput holds an incomplete or odd record: [" + out + "]");
    const std::string n_field = out.substr(pos + 23, 4);
    const int n = std::stoi(n_field);
    FUZZ_CHECK(n >= 1 && n <= 11, "event count " + n_field + " outside 1 .. 11");
    pos = e + 1;
  }
  FUZZ_CHECK(records <= lines + 1, "more records than input lines");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_stop_hook();
  const char* env = std::getenv("UPPERLIM_FUZZ_TABLES");
  const std::filesystem::path tables = env && *env ? env : UPPERLIM_SOURCE_ROOT "/data/tables";
  const std::string dir = fuzz::enter_work_dir();
  for (const char* name : {"CMaxf.txt", "CMaxfLow.txt", "CMaxflowNew.txt", "y_vs_CLf.txt", "CLtable.txt",
                           "CLtableNew.txt", "ymintable.txt"}) {
    std::error_code ec;
    std::filesystem::copy_file(tables / name, std::filesystem::path(dir) / name, ec);
    if (ec) fuzz::fail("cannot copy the table " + (tables / name).string() + ": " + ec.message());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_once("1 1 1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 0.95 1\n", false);  // priming (loads the tables once)
  run_once(std::string_view(reinterpret_cast<const char*>(data), size), true);
  return 0;
}
