// File and process helpers shared by the tests that run the batch program as a program.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

// The first k records of a text, each with its line end.
inline std::string first_lines(const std::string& text, std::size_t k) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < k && end < text.size(); ++i) {
    const std::size_t e = text.find('\n', end);
    end = e == std::string::npos ? text.size() : e + 1;
  }
  return text.substr(0, end);
}

// The standard output of a shell command (empty if it cannot be started).
inline std::string capture(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  ::pclose(p);
  return out;
}

// Replaces the text of line `line` (0-based), columns [col, col + text.size()), of a table file.
inline void patch(const std::filesystem::path& file, std::size_t line, std::size_t col,
                  const std::string& text) {
  auto lines = lines_of(read_file(file));
  ASSERT_LT(line, lines.size());
  ASSERT_LE(col + text.size(), lines[line].size());
  lines[line].replace(col, text.size(), text);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  write_file(file, out);
}

// Appends `copies` copies of the file's last `block_lines` lines (one more column block).
inline void append_blocks(const std::filesystem::path& file, std::size_t block_lines, int copies) {
  const auto lines = lines_of(read_file(file));
  ASSERT_GE(lines.size(), block_lines);
  std::string block;
  for (std::size_t i = lines.size() - block_lines; i < lines.size(); ++i) block += lines[i] + "\n";
  std::string out = read_file(file);
  for (int k = 0; k < copies; ++k) out += block;
  write_file(file, out);
}

}  // namespace test_support
