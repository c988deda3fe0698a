// Reading the scan's input tables.
#include "scan/table.h"

#include <cctype>

#include "tools/input.h"

namespace upperlim_scan {
namespace {

using upperlim_tool::IsBlank;
using upperlim_tool::Trim;

std::vector<std::string> Split(std::string_view line, bool commas) {
  std::vector<std::string> cells;
  if (commas) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
      cells.emplace_back(Trim(line.substr(start, end - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return cells;
  }
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    cells.emplace_back(line.substr(start, i - start));
  }
  return cells;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool ReadTextTable(std::string_view source, std::string_view text, TextTable& table,
                   std::string& message) {
  table = TextTable{};
  table.source = std::string(source);
  bool have_header = false, commas = false;
  std::int64_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    if (!have_header) {
      commas = line.find(',') != std::string_view::npos;
      table.header = Split(line, commas);
      table.header_line = line_number;
      have_header = true;
      bool all_numbers = true;
      for (const std::string& cell : table.header) {
        double v;
        if (!upperlim_tool::ParseReal(cell, v)) all_numbers = false;
      }
      if (all_numbers) {
        message = table.source + ": line " + std::to_string(line_number) +
                  ": the first row holds numbers, not column names (a header row is needed)";
        return false;
      }
      continue;
    }
    std::vector<std::string> cells = Split(line, commas);
    if (cells.size() > table.header.size()) {
      message = table.source + ": line " + std::to_string(line_number) + " has " +
                std::to_string(cells.size()) + " cells, the header has " +
                std::to_string(table.header.size());
      return false;
    }
    cells.resize(table.header.size());
    table.rows.push_back(std::move(cells));
    table.lines.push_back(line_number);
  }
  if (!have_header) {
    message = table.source + " is empty (a header row is needed)";
    return false;
  }
  return true;
}

int FindColumn(const TextTable& table, std::string_view name) {
  for (std::size_t i = 0; i < table.header.size(); ++i)
    if (EqualNoCase(table.header[i], name)) return static_cast<int>(i);
  return -1;
}

std::string CellWhere(const TextTable& table, std::size_t row, std::size_t column) {
  return table.source + ": line " + std::to_string(table.lines[row]) + ", column " +
         std::to_string(column + 1) + " (" + table.header[column] + "): ";
}

bool CellReal(const TextTable& table, std::size_t row, std::size_t column, double& value,
              std::string& message) {
  const std::string& cell = table.rows[row][column];
  if (cell.empty()) {
    message = CellWhere(table, row, column) + "empty cell";
    return false;
  }
  if (!upperlim_tool::ParseReal(cell, value)) {
    message = CellWhere(table, row, column) + "\"" + cell + "\" is not a number";
    return false;
  }
  return true;
}

}  // namespace upperlim_scan
