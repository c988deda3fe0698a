// The seven table files of a table folder, in the order the families are loaded: the one list of
// their names. The loader, the folder check, the programs and the tests use it; CMake (through
// cmake/table_names.cmake), the shell scripts and the Python package's tests read the names from
// this file (every quoted name below the namespace line, one list).
#pragma once

namespace tables {

inline constexpr const char* kTableFileNames[7] = {"CMaxf.txt",    "CMaxfLow.txt", "CMaxflowNew.txt",
                                                   "y_vs_CLf.txt", "CLtable.txt",  "CLtableNew.txt",
                                                   "ymintable.txt"};

}  // namespace tables
