// Writes fixture tables for the package's tests: `write_tables FOLDER` the seven simple
// closed-form tables; `write_tables FOLDER three-planes` the same with critical-value tables of
// only three minimum-fraction planes (fmin index 4 and up not covered).
#include <cstdio>
#include <cstring>
#include <string>

#include "tables/testing.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "three-planes") != 0)) {
    std::fprintf(stderr, "usage: %s FOLDER [three-planes]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  tables::testing::write_all_simple_tables(folder);
  if (argc == 3) {
    tables::testing::CMaxfContent three;
    three.nfmin = 3;
    three.value = [](int, int, int) { return 0.95; };
    tables::testing::write_CMaxf(folder, three);
    tables::testing::write_CMaxfLow(folder, 40, 3, 730, [](int, int, int) { return 0.95; });
  }
  return 0;
}
