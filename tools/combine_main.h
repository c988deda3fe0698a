// `upperlim combine`: one limit from several data sets, each an events file in the one-list
// format with its expected signal at the reference strength and perhaps a known background.
//
//   upperlim combine --dataset name=NAME,events=FILE,mu0=X[,background=B] ... 
//                    --method concatenate|minimum [--trials N] [--seed S] [--cl X]
//                    [--fmin-index K] [--threads K] [--tables DIR] [--json]
//
// Exit status: 0 success; 2 bad input, bad option or missing tables (one line on standard error,
// before any computation); 3 the search failed (concatenate: the root search's flag 64, with the
// limit still reported; minimum: no strength excluded below the search's cap).
#pragma once

#include <string>
#include <vector>

namespace upperlim_tool {

// One --dataset value split into its fields.
struct DataSetArgument {
  std::string name;
  std::string events;
  double mu0 = 0.0;
  double background = 0.0;
};

// Parses "name=NAME,events=FILE,mu0=X[,background=B]" (fields in any order, each at most once;
// events and mu0 required, name defaulting to "d<index>" with index from 1). False with a
// one-line message on a bad field.
bool ParseDataSetArgument(const std::string& text, int index, DataSetArgument& set_arg, std::string& message);

// Runs the subcommand; argv[0] is "combine".
int CombineMain(int argc, char** argv);

}  // namespace upperlim_tool
