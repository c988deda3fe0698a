// VORAXUpper: the batch program. Runs every hypothesis of "ULinput" in the working directory and
// writes its results to "ULoutput"; then stops normally. Given any argument it prints a short
// usage (or, for --version, the version and the tables' SHA-256) instead, and touches no file.
#include "driver/driver.h"
#include "records/records.h"

int main(int argc, char** argv) {
  records::open_standard_descriptors();
#if defined(UPPERLIM_BUILD_BIN_DIR) && defined(UPPERLIM_BUILD_TABLES)
  driver::set_build_tree_tables(UPPERLIM_BUILD_BIN_DIR, UPPERLIM_BUILD_TABLES);
#endif
  if (argc > 1) return driver::command_line(argc, argv);
  driver::run_batch();
  records::normal_stop();
}
