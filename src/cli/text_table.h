// Aligned plain-text tables for people to read.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace calvane::cli {

// `text` in lines of at most `width` characters, broken at blanks; a word
// longer than that is broken after a "/", "." or "-" inside the width, else
// at the width. Lines after the first start with `continuation` (counted in
// the width).
std::vector<std::string> WrapText(std::string_view text, std::size_t width, std::string_view continuation = "");

// A table whose cells may span several lines; every column is as wide as its
// widest line. For one thread.
class TextTable {
 public:
  using Cell = std::vector<std::string>;  // one entry a line; empty: blank

  explicit TextTable(std::vector<std::string> headers);

  void AddRow(std::vector<Cell> cells);
  // A row of one-line cells.
  void AddLine(std::vector<std::string> cells);
  // Wraps the lines of `column`'s cells to `width` (WrapText, continued two
  // blanks in) when the table is rendered.
  void WrapColumn(std::size_t column, std::size_t width);
  // Wraps `column` (as WrapColumn) to what the other columns leave of
  // `tableWidth` characters, indent included.
  void FitColumn(std::size_t column, std::size_t tableWidth);

  // The table, each line starting with `indent`, header first, then a rule.
  std::string Render(const std::string& indent = "  ") const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<Cell>> rows_;
  std::map<std::size_t, std::size_t> wrapAt_;  // column to width
  std::size_t fitColumn_ = static_cast<std::size_t>(-1);
  std::size_t tableWidth_ = 0;
};

}  // namespace calvane::cli
