#include "src/log/text_logger.h"

#include <unistd.h>

#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/rfc3339.h"
#include "src/log/log_line_logger.h"
#include "src/log/log_text.h"

namespace calvane {
namespace {

constexpr std::string_view kClashingKeys[] = {"time", "msg", "level"};

bool needsQuoting(std::string_view text) {
  for (char c : text) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    AppendQuotedText(out, value);
  } else {
    out += value;
  }
}

// Every pair but the line's first ("time") follows a blank.
void appendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  appendValue(out, value);
}

}  // namespace

Result<> FormatTextLine(LogLine& line, std::string& out) {
  for (std::string_view key : kClashingKeys) {
    auto it = line.fields.find(key);
    if (it == line.fields.end()) continue;
    FieldValue value = std::move(it->second);
    line.fields.erase(it);
    line.fields.insert_or_assign(fmt::format("fields.{}", key), std::move(value));
  }
  // The time always holds ':' and is therefore always quoted, like any value
  // that is not made of bare characters alone.
  out += "time=";
  appendValue(out, FormatRfc3339Local(line.time));
  appendPair(out, "level", LevelName(line.level));
  if (!line.message.empty()) appendPair(out, "msg", line.message);
  std::string value;
  for (const auto& [key, field] : line.fields) {
    value.clear();
    AppendValueText(value, field);
    appendPair(out, key, value);
  }
  out += '\n';
  return Ok();
}

std::unique_ptr<FieldLogger> NewTextLogger(int fd, Level level) {
  return std::make_unique<LineLogger>(fd, level, &FormatTextLine, std::vector<std::unique_ptr<const LogHook>>{});
}

FieldLogger& DefaultLogger() {
  // Never destroyed: lines may still be written while the process exits.
  static FieldLogger* const logger = NewTextLogger(STDERR_FILENO, Level::kInfo).release();
  return *logger;
}

}  // namespace calvane
