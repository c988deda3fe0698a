// Writes the seven simple closed-form fixture tables into the folder given as argument (for the
// install test, while the shipped tables are not generated yet).
#include <cstdio>
#include <string>

#include "tables/testing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  tables::testing::write_all_simple_tables(std::string(argv[1]));
  return 0;
}
