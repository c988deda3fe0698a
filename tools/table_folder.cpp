// Where the tool finds the seven table files.
#include "tools/table_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>

#include "tables/grids.h"

#ifndef UPPERLIM_TOOL_BIN_TO_TABLES
// The build may define either path; these fallbacks stand in when it does not. This one is
// relative to the executable's folder, so /usr/bin/upperlim leads to
// /usr/bin/../share/upperlim/tables.
#define UPPERLIM_TOOL_BIN_TO_TABLES "../share/upperlim/tables"
#endif
#ifndef UPPERLIM_TOOL_SOURCE_TABLES
// Unlike an absolute path set by the build, this fallback depends on the current working
// directory.
#define UPPERLIM_TOOL_SOURCE_TABLES "data/tables"
#endif

namespace upperlim_tool {
namespace {

// An I4 field of a header record: blanks around the digits are ignored, an all-blank field is 0.
bool ReadI4(std::string_view field, std::int64_t& value) {
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  if (field.empty()) {
    value = 0;
    return true;
  }
  // std::from_chars takes a minus sign but not a plus sign, so the plus is dropped first. A lone
  // "+" leaves an empty field, which fails below.
  if (field.front() == '+') field.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The end test rejects a field with a blank inside: "1 2" parses as 1 but stops before the end.
  return ec == std::errc() && ptr == field.data() + field.size();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string InstalledTableFolder(std::string_view exe_path, std::string_view bin_to_tables) {
  const std::size_t slash = exe_path.rfind('/');
  if (slash == std::string_view::npos) return std::string(bin_to_tables);
  // The slash is kept, so the relative path can be appended directly.
  std::string folder(exe_path.substr(0, slash + 1));
  folder.append(bin_to_tables);
  return folder;
}

std::string DefaultTableFolder() {
  char exe[PATH_MAX + 1];
  // readlink writes no terminating null, hence the explicit length below.
  const ssize_t len = ::readlink("/proc/self/exe", exe, PATH_MAX);
  if (len > 0) {
    const std::string installed = InstalledTableFolder(
        std::string_view(exe, static_cast<std::size_t>(len)), UPPERLIM_TOOL_BIN_TO_TABLES);
    if (IsDirectory(installed)) return installed;
  }
  return UPPERLIM_TOOL_SOURCE_TABLES;
}

bool CheckTableFolder(const std::string& folder, std::string& message) {
  if (!IsDirectory(folder)) {
    message = "table folder \"" + folder + "\" does not exist";
    return false;
  }
  for (const char* name : kTableFiles) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    struct stat st {};
    // Type and permission are tested without opening the file, so an empty table file passes here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
      message = "table folder \"" + folder + "\" lacks a readable " + name;
      return false;
    }
  }
  return true;
}

bool CheckTableCoverage(const std::string& folder, double cl, std::int64_t ifmin,
                        std::string& message) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "CMaxf.txt";
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    message = "cannot open \"" + path + "\"";
    return false;
  }
  char line[16] = {};
  std::size_t len = 0;
  // The length is tested before fgetc, so at most eight characters are consumed. "  40   3" gives
  // 40 rows and 3 planes.
  for (int c; len < 8 && (c = std::fgetc(fp)) != EOF && c != '\n' && c != '\r';)
    line[len++] = static_cast<char>(c);
  std::fclose(fp);
  while (len < 8) line[len++] = ' ';  // a short record reads as blanks
  std::int64_t rows = 0, planes = 0;
  if (!ReadI4(std::string_view(line, 4), rows) || !ReadI4(std::string_view(line + 4, 4), planes)) {
    message = "the header of \"" + path + "\" does not hold two counts";
    return false;
  }
  if (ifmin > planes) {
    message = "the tables in \"" + folder + "\" hold " + std::to_string(planes) +
              " minimum fractions, too few for --fmin-index " + std::to_string(ifmin);
    return false;
  }
  const double v = tables::grids::cmax_level_bin(cl);  // the lookup's confidence-level bin
  // Written as a negated range so that a NaN bin is refused too. With cl 0.9 the bin is about 21,
  // so 40 rows suffice and 20 do not.
  if (!(v > -1.0 && v < static_cast<double>(rows))) {
    char buf[32];
    *std::to_chars(buf, buf + sizeof buf - 1, cl).ptr = '\0';
    message = "the tables in \"" + folder + "\" hold " + std::to_string(rows) +
              " confidence levels, too few for --cl " + buf;
    return false;
  }
  return true;
}

}  // namespace upperlim_tool
