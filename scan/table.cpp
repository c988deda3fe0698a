// Reading the scan's input tables.
#include "scan/table.h"

#include <cctype>
#include <cmath>

#include "common/events.h"
#include "common/text.h"
#include "upperlim/engine.h"

namespace upperlim_scan {
namespace {

using common::IsBlank;
using common::Trim;

// Splits one line into cells. A cell that begins with a double quote (after blanks) is quoted
// as RFC 4180 writes it (R's write.csv, spreadsheets): it runs to the closing quote, a doubled
// quote inside stands for one, and commas, blanks and '#' inside it are text. Outside quoted
// cells a '#' starts a comment. False with the problem (message without the place) for a quote
// left open or text after a closing quote.
bool Split(std::string_view line, bool commas, std::vector<std::string>& cells,
           std::string& problem) {
  cells.clear();
  const std::size_t n = line.size();
  std::size_t i = 0;
  auto quoted = [&](std::string& cell) {
    ++i;  // the opening quote
    while (true) {
      if (i >= n) {
        problem = "a quoted cell is not closed on its line (line breaks inside quotes are not read)";
        return false;
      }
      if (line[i] == '"') {
        if (i + 1 < n && line[i + 1] == '"') {
          cell += '"';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      cell += line[i++];
    }
    std::size_t j = i;
    while (j < n && IsBlank(line[j])) ++j;
    if (j < n && line[j] != '#' && !(commas && line[j] == ',') && !(!commas && j > i)) {
      problem = "text after the closing quote of a quoted cell";
      return false;
    }
    i = j;
    return true;
  };
  if (commas) {
    while (true) {
      while (i < n && IsBlank(line[i])) ++i;
      std::string cell;
      if (i < n && line[i] == '"') {
        if (!quoted(cell)) return false;
      } else {
        const std::size_t start = i;
        while (i < n && line[i] != ',' && line[i] != '#') ++i;
        cell = std::string(Trim(line.substr(start, i - start)));
      }
      cells.push_back(std::move(cell));
      if (i < n && line[i] == ',') {
        ++i;
        continue;
      }
      return true;  // the end of the line or a comment
    }
  }
  while (true) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n || line[i] == '#') return true;
    std::string cell;
    if (line[i] == '"') {
      if (!quoted(cell)) return false;
    } else {
      const std::size_t start = i;
      while (i < n && !IsBlank(line[i]) && line[i] != '#') ++i;
      cell = std::string(line.substr(start, i - start));
    }
    cells.push_back(std::move(cell));
  }
}

// True when the line holds no cell: only blanks, or a comment.
bool Empty(std::string_view line) {
  for (char c : line) {
    if (c == '#') return true;
    if (!IsBlank(c)) return false;
  }
  return true;
}

// True when the line holds a comma outside quoted cells and before any comment.
bool HasComma(std::string_view line) {
  std::vector<std::string> cells;
  std::string problem;
  return Split(line, true, cells, problem) && cells.size() > 1;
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
    const std::string where = table.source + ": line " + std::to_string(line_number) + ": ";
    if (line.size() > common::kMaxLineLength) {
      message = where + "line longer than " + std::to_string(common::kMaxLineLength) +
                " characters";
      return false;
    }
    // A byte order mark (spreadsheets' "CSV UTF-8") is an encoding mark, not text.
    if (line_number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (Empty(line)) continue;
    std::vector<std::string> cells;
    std::string problem;
    if (!have_header) commas = HasComma(line);
    if (!Split(line, commas, cells, problem)) {
      message = where + problem;
      return false;
    }
    if (!have_header) {
      table.header = std::move(cells);
      table.header_line = line_number;
      have_header = true;
      bool all_numbers = true;
      for (const std::string& cell : table.header) {
        double v;
        if (!common::ParseReal(cell, v)) all_numbers = false;
      }
      if (all_numbers) {
        message = where + "the first row holds numbers, not column names (a header row is needed)";
        return false;
      }
      continue;
    }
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
  if (column < table.numbers.size() && !table.numbers[column].empty()) {
    const double v = table.numbers[column][row];
    if (std::isnan(v)) {
      message = CellWhere(table, row, column) + "empty cell";
      return false;
    }
    if (!std::isfinite(v)) {
      message = CellWhere(table, row, column) + "\"" + cell + "\" is not a number";
      return false;
    }
    value = v;
    return true;
  }
  if (cell.empty()) {
    message = CellWhere(table, row, column) + "empty cell";
    return false;
  }
  if (!common::ParseReal(cell, value)) {
    message = CellWhere(table, row, column) + "\"" + cell + "\" is not a number";
    return false;
  }
  return true;
}

}  // namespace upperlim_scan
