// Reading the scan's input tables: a header row, then one row per record, cells separated by
// commas or by blanks.
//
// Contract
// - Everything from a '#' to the end of a line is a comment; blank lines are skipped; a trailing
//   carriage return is ignored.
// - The first remaining line is the header. When it holds a comma the file is comma-separated
//   (cells trimmed of blanks, empty cells kept); otherwise cells are separated by runs of blanks.
// - A data row may be shorter than the header (its missing cells read as empty) but not longer.
// - Failures return false with a one-line message that names the file and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace upperlim_scan {

struct TextTable {
  std::string source;                          // file name, for messages
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // each padded to the header's width
  std::vector<std::int64_t> lines;             // line number of each row in the file
  std::int64_t header_line = 0;
  // A table built from columns of numbers (Python's frames and arrays) in place of text: per
  // column, its cells' values (NaN for an empty cell), or nothing for a column of text cells.
  // The rows still hold each cell's text, for messages.
  std::vector<std::vector<double>> numbers;
};

bool ReadTextTable(std::string_view source, std::string_view text, TextTable& table,
                   std::string& message);

// The column whose header equals `name` ignoring case; -1 when there is none.
int FindColumn(const TextTable& table, std::string_view name);

// Cell (row, column) as a finite real: the number itself in a column of numbers, else its text
// read. Messages name file, line, column number and header:
//   events.csv: line 7, column 2 (energy): "1,5" is not a number
// An empty cell (or NaN) is reported as empty, an infinite number as its text.
bool CellReal(const TextTable& table, std::size_t row, std::size_t column, double& value,
              std::string& message);

// "FILE: line L, column C (NAME): " for messages about one cell.
std::string CellWhere(const TextTable& table, std::size_t row, std::size_t column);

}  // namespace upperlim_scan
