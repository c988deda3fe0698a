// Options shared by every tablegen subcommand.
//
// Work layout: a family computes its columns independently and keeps each finished column (or
// block of trials) as a file under work_dir/<table file name>/, so an interrupted run resumes where
// it stopped and a run split across processes or machines (columns = first..last) is assembled
// afterwards by the merge step into out_dir/<table file name>. Assembly reads only the kept pieces,
// so the result is bit-identical whatever the split and the thread count.
#pragma once

#include <cstdint>
#include <string>

namespace tablegen {

struct GenOptions {
  std::uint64_t seed = 20261222;  // master seed
  std::int64_t trials = 0;        // 0: the family's default (or its quick default)
  int threads = 0;                // 0: all hardware threads
  std::int64_t first_column = 0;  // 0: from the first column
  std::int64_t last_column = 0;   // 0: to the last column
  bool quick = false;             // few trials, for CI: exercises every step in seconds
  bool merge_only = false;        // assemble the final file from kept pieces, compute nothing
  bool plan_only = false;         // print the work units and which are kept, compute nothing
  bool force_progress = false;    // progress on standard error even when it is not a terminal
  std::string out_dir = ".";      // where the finished table file is written
  std::string work_dir;           // kept pieces; empty: beside out_dir (see work_dir_of)
  std::string tables_dir = ".";   // where the tables this family depends on are read from
  // Critical values through the lookups with the levels near the whole range from their deficit
  // (tables::TableOptions::deficit_levels, the general interface's lookups); the file goes to
  // out_dir/deficit/ and its MANIFEST line (in out_dir/MANIFEST) is named "deficit/<file>".
  bool deficit_levels = false;
  bool allow_dirty = false;       // build even when the generator's sources differ from the commit
  std::string commit;             // the generator commit of this run ("" : looked up when needed)
};

}  // namespace tablegen
