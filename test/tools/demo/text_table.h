// Aligned plain-text tables for people to read.
#pragma once

#include <string>
#include <vector>

namespace calvane::demo {

// A table whose cells may span several lines; every column is as wide as its
// widest line. For one thread.
class TextTable {
 public:
  using Cell = std::vector<std::string>;  // one entry a line; empty: blank

  explicit TextTable(std::vector<std::string> headers);

  void AddRow(std::vector<Cell> cells);
  // A row of one-line cells.
  void AddLine(std::vector<std::string> cells);

  // The table, each line starting with `indent`, header first, then a rule.
  std::string Render(const std::string& indent = "  ") const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace calvane::demo
