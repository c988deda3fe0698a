// Where the programs find the seven table files.
//
// Contract
// - DefaultTableFolder: the installed tables, <prefix>/share/upperlim/tables, found from the
//   running executable's own path (/proc/self/exe) and the relative path from the installed bin/
//   folder fixed at build time; when that folder does not exist, the source tree's data/tables/
//   (absolute path fixed at build time).
// - CheckTableFolder: the folder must exist and hold every one of the seven table files as a
//   readable regular file, and with deficit_levels (the general interface's lookups, the default)
//   also the two of kDeficitTableFileNames; otherwise false with a one-line message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tables/table_names.h"

namespace tables {

// The folder to use when --tables is not given.
std::string DefaultTableFolder();

// The installed-tables candidate for a file at exe_path (a program, or Python's package module),
// with bin_to_tables the relative path from that file's folder to the tables: the folder part of
// exe_path (through its last '/') followed by bin_to_tables; bin_to_tables alone when exe_path
// has no '/'. The one rule of the programs and the Python package; each then decides whether the
// folder is there.
std::string InstalledTableFolder(std::string_view exe_path, std::string_view bin_to_tables);

// The running program's own path (read from /proc/self/exe); "" when it cannot be read.
std::string ExecutablePath();

bool CheckTableFolder(const std::string& folder, std::string& message, bool deficit_levels = true);

}  // namespace tables
