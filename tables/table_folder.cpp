// Where the programs find the seven table files.
#include "tables/table_folder.h"

#include "tables/table_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#ifndef UPPERLIM_BIN_TO_TABLES
#define UPPERLIM_BIN_TO_TABLES "../share/upperlim/tables"
#endif
#ifndef UPPERLIM_SOURCE_TABLES
// Used only when the build defines no path of its own; being relative, it then resolves against
// the current working directory.
#define UPPERLIM_SOURCE_TABLES "data/tables"
#endif

namespace tables {
namespace {

// stat follows symbolic links, so a link to a folder counts; a failed stat gives false.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string InstalledTableFolder(std::string_view exe_path, std::string_view bin_to_tables) {
  const std::size_t slash = exe_path.rfind('/');
  if (slash == std::string_view::npos) return std::string(bin_to_tables);
  // slash + 1 keeps the '/', so "/upperlim" with "../share/t" gives "/../share/t"; the ".." is
  // left for the file system to resolve.
  std::string folder(exe_path.substr(0, slash + 1));
  folder.append(bin_to_tables);
  return folder;
}

std::string ExecutablePath() {
  char exe[PATH_MAX + 1];
  const ssize_t len = ::readlink("/proc/self/exe", exe, PATH_MAX);
  // readlink writes no terminating null, so the string is built from the returned length; -1 on
  // failure gives the empty string.
  return len > 0 ? std::string(exe, static_cast<std::size_t>(len)) : std::string();
}

std::string DefaultTableFolder() {
  const std::string exe = ExecutablePath();
  if (!exe.empty()) {
    const std::string installed = InstalledTableFolder(exe, UPPERLIM_BIN_TO_TABLES);
    // Only the folder's existence decides here; its files are left to CheckTableFolder.
    if (IsDirectory(installed)) return installed;
  }
  return UPPERLIM_SOURCE_TABLES;
}

bool CheckTableFolder(const std::string& folder, std::string& message, bool deficit_levels) {
  if (!IsDirectory(folder)) {
    message = "table folder \"" + folder + "\" does not exist";
    return false;
  }
  auto readable = [&](const char* name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    struct stat st {};
    // The regular-file test is needed because access alone would also accept a readable directory
    // named like a table.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
  };
  // Stops at the first unreadable name, so the message names one file even when several are
  // absent.
  for (const char* name : kTableFileNames)
    if (!readable(name)) {
      message = "table folder \"" + folder + "\" lacks a readable " + name;
      return false;
    }
  if (deficit_levels)
    for (const char* name : kDeficitTableFileNames)
      if (!readable(name)) {
        message = "table folder \"" + folder + "\" lacks a readable " + name +
                  " (the critical values of the levels near the whole range; the seven files "
                  "alone serve only the specified level rule)";
        return false;
      }
  // On success message keeps whatever the caller had in it.
  return true;
}

}  // namespace tables
