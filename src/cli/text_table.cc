/*
 * Lays out text in aligned columns for a terminal. AddRow and AddLine store rows padded or cut to
 * the number of headers, while WrapColumn and FitColumn only record settings. Render applies those
 * settings to a copy of the rows: fixed wraps first, then the fit column is wrapped to the width
 * that remains. It then measures each column's widest line and emits the header, a dashed rule and
 * each row's lines. WrapText does the line breaking for both kinds of wrap.
 */
#include "src/cli/text_table.h"

#include <algorithm>

namespace calvane::cli {
namespace {

constexpr char kGap[] = "  ";

void appendPadded(std::string& out, const std::string& text, std::size_t width, bool last) {
  out += text;
  // width is never below text.size(), since widths are the maximum over the header and every line.
  // The last column gets no padding.
  if (!last) out.append(width - text.size(), ' ').append(kGap);
}

// Drops the padding left on a line whose trailing cells are empty.
void trimRight(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

}  // namespace

std::vector<std::string> WrapText(std::string_view text, std::size_t width, std::string_view continuation) {
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    lines.push_back(std::move(line));
    line = std::string(continuation);
  };
  // room is at least the continuation plus two, so a continued line always takes at least two
  // characters of a word and the cut loop makes progress.
  const std::size_t room = width > continuation.size() + 1 ? width : continuation.size() + 2;
  std::size_t i = 0;
  bool fresh = true;  // nothing but the continuation on the line yet
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    std::string_view word = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    // Runs of blanks give empty words, which are skipped, so they collapse to a single blank.
    if (word.empty()) continue;
    // A word that does not fit moves whole to a new line first; only a word too long even for a
    // fresh line gets cut below.
    if (!fresh && line.size() + 1 + word.size() > room) {
      flush();
      fresh = true;
    }
    while (line.size() + (fresh ? 0 : 1) + word.size() > room) {
      std::size_t space = room - line.size() - (fresh ? 0 : 1);
      // With room 10, no continuation and the word "ab/cdefghijkl", the first 10 characters are
      // "ab/cdefghi". The last "/" is at index 2, so "ab/" ends the line and "cdefghijkl" fits on
      // the next.
      std::size_t cut = word.substr(0, space).find_last_of("/.-");
      // A separator at index 0 would give an empty piece and no progress, so the cut falls back to
      // the full space.
      cut = (cut == std::string_view::npos || cut == 0) ? space : cut + 1;
      line += (fresh ? "" : " ");
      line += word.substr(0, cut);
      word.remove_prefix(cut);
      flush();
      fresh = true;
    }
    if (word.empty()) continue;
    line += (fresh ? "" : " ");
    line += word;
    fresh = false;
  }
  // Empty text still yields one empty line. A line holding only the continuation after a final cut
  // is not pushed.
  if (!fresh || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

TextTable::TextTable(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void TextTable::AddRow(std::vector<Cell> cells) {
  // Extra cells are dropped and missing ones become empty, so every row matches the header count
  // that Render indexes by.
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

void TextTable::AddLine(std::vector<std::string> cells) {
  std::vector<Cell> row;
  for (std::string& c : cells) row.push_back(Cell{std::move(c)});
  AddRow(std::move(row));
}

void TextTable::WrapColumn(std::size_t column, std::size_t width) { wrapAt_[column] = width; }

void TextTable::FitColumn(std::size_t column, std::size_t tableWidth) {
  fitColumn_ = column;
  tableWidth_ = tableWidth;
}

std::string TextTable::Render(const std::string& indent) const {
  // Wrapping works on a copy, so Render stays const and gives the same result on each call.
  std::vector<std::vector<Cell>> rows = rows_;
  auto wrapColumn = [&rows](std::size_t column, std::size_t width) {
    for (auto& row : rows) {
      if (column >= row.size()) continue;
      Cell wrapped;
      for (const std::string& line : row[column]) {
        for (std::string& piece : WrapText(line, width, "  ")) wrapped.push_back(std::move(piece));
      }
      row[column] = std::move(wrapped);
    }
  };
  auto columnWidths = [&] {
    std::vector<std::size_t> widths;
    for (const std::string& h : headers_) widths.push_back(h.size());
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        for (const std::string& line : row[c]) widths[c] = std::max(widths[c], line.size());
      }
    }
    return widths;
  };
  for (const auto& [column, width] : wrapAt_) wrapColumn(column, width);
  std::vector<std::size_t> widths = columnWidths();
  // The default fitColumn_ is the largest size_t, which keeps this branch off until FitColumn is
  // called.
  if (fitColumn_ < headers_.size()) {
    // What the other columns and the gaps leave, but never less than the
    // header or a dozen characters.
    std::size_t used = indent.size() + (headers_.size() - 1) * (sizeof kGap - 1);
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c != fitColumn_) used += widths[c];
    }
    std::size_t room = tableWidth_ > used ? tableWidth_ - used : 0;
    wrapColumn(fitColumn_, std::max({room, headers_[fitColumn_].size(), std::size_t{12}}));
    widths = columnWidths();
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
  for (const auto& row : rows) {
    // Height is at least 1, so a row of empty cells still prints a line.
    std::size_t height = 1;
    for (const Cell& cell : row) height = std::max(height, cell.size());
    for (std::size_t i = 0; i < height; ++i) {
      emit([&](std::size_t c) { return i < row[c].size() ? row[c][i] : std::string(); });
    }
  }
  return out;
}

}  // namespace calvane::cli
