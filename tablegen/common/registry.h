// Subcommand registry of tablegen. Each table family is an OBJECT library whose sources register
// their subcommands at static-initialisation time with TABLEGEN_SUBCOMMAND; tablegen's main builds
// its command line from the registry, and "all" runs every registered subcommand in `order`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tablegen/common/options.h"

namespace tablegen {

struct Subcommand {
  std::string name;        // command-line name, e.g. "cltable"
  std::string file;        // table file it writes, e.g. "CLtable.txt"
  std::string help;        // one line
  int order;               // position in "all": interval tables first, critical values last
  int (*run)(const GenOptions&);  // returns a process exit status (0 = success)
};

// Registers a subcommand; returns true (for use in a static initialiser).
bool register_subcommand(Subcommand cmd);
// All registered subcommands, sorted by order.
std::vector<Subcommand> subcommands();

// Records one shipped file in out_dir/MANIFEST: replaces (or appends) the line that starts with
// the file's name by "<file> sha256=<hex> commit=<git HEAD or unknown> <key>=<value> ...", with the
// SHA-256 of out_dir/<file> computed here. Lines of other files are kept as they are. A "commit"
// entry in fields replaces the default commit (for a family that checks only its own sources).
// A commit of modified sources ("...-dirty") adds "tree=modified" after it.
void update_manifest(const std::string& out_dir, const std::string& file,
                     const std::vector<std::pair<std::string, std::string>>& fields);
// After a file listed in out_dir/MANIFEST was changed in place: recomputes the SHA-256 on its
// line and keeps the other entries, replacing or appending those in fields. False (nothing
// written) when the manifest has no line for the file.
bool refresh_manifest_digest(const std::string& out_dir, const std::string& file,
                             const std::vector<std::pair<std::string, std::string>>& fields);
// SHA-256 of a file's bytes as 64 lowercase hex digits ("" when the file cannot be read).
std::string sha256_file(const std::string& path);

}  // namespace tablegen

#define TABLEGEN_CONCAT2(a, b) a##b
#define TABLEGEN_CONCAT(a, b) TABLEGEN_CONCAT2(a, b)
#define TABLEGEN_SUBCOMMAND(...)                                                           \
  static const bool TABLEGEN_CONCAT(tablegen_registered_, __LINE__) =                     \
      ::tablegen::register_subcommand(::tablegen::Subcommand{__VA_ARGS__})
