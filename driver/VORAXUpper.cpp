// VORAXUpper: the batch program. Runs every hypothesis of "ULinput" in the working directory and
// writes its results to "ULoutput"; then stops normally.
#include "driver.h"
#include "records.h"

int main() {
  records::open_standard_descriptors();
  driver::run_batch();
  records::normal_stop();
}
