/*
 * Lays out TextTable rows as aligned text. AddRow pads or cuts each row to the number of headers,
 * and Render then sizes each column to its widest header or cell line. Render writes the header, a
 * dash rule as wide as each column, then every row spread over as many lines as its tallest cell.
 * Columns are parted by two spaces, the last column is never padded, and trailing spaces are
 * trimmed from each line.
 */
#include "test/tools/demo/text_table.h"

#include <algorithm>

namespace calvane::demo {
namespace {

constexpr char kGap[] = "  ";

void appendPadded(std::string& out, const std::string& text, std::size_t width, bool last) {
  out += text;
  // width is at least text.size(), because Render takes each width as the maximum over every line
  // of the column. The last column gets neither padding nor gap.
  if (!last) out.append(width - text.size(), ' ').append(kGap);
}

// Needed when the last cells of a line are blank: the earlier column's padding and gap would
// otherwise be left at the end. For example, "  a" padded to width 3 plus the gap gives "  a    ",
// which is trimmed back to "  a".
void trimRight(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

}  // namespace

TextTable::TextTable(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void TextTable::AddRow(std::vector<Cell> cells) {
  // Extra cells are dropped and missing ones become blank cells, so Render can index row[c] for
  // every header.
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

void TextTable::AddLine(std::vector<std::string> cells) {
  std::vector<Cell> row;
  for (std::string& c : cells) row.push_back(Cell{std::move(c)});
  AddRow(std::move(row));
}

std::string TextTable::Render(const std::string& indent) const {
  std::vector<std::size_t> widths;
  for (const std::string& h : headers_) widths.push_back(h.size());
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      for (const std::string& line : row[c]) widths[c] = std::max(widths[c], line.size());
    }
  }
  std::string out;
  auto emit = [&](auto cellLine) {
    std::string line = indent;
    for (std::size_t c = 0; c < headers_.size(); ++c) {
      appendPadded(line, cellLine(c), widths[c], c + 1 == headers_.size());
    }
    trimRight(line);
    out += line + "\n";
  };
  emit([&](std::size_t c) { return headers_[c]; });
  emit([&](std::size_t c) { return std::string(widths[c], '-'); });
  for (const auto& row : rows_) {
    std::size_t height = 1;
    for (const Cell& cell : row) height = std::max(height, cell.size());
    for (std::size_t i = 0; i < height; ++i) {
      emit([&](std::size_t c) { return i < row[c].size() ? row[c][i] : std::string(); });
    }
  }
  return out;
}

}  // namespace calvane::demo
