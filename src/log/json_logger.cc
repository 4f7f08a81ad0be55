/*
 * Writes each log line as one JSON object followed by a newline, and builds a line logger that
 * writes this format to a file descriptor. FormatJSONLine first moves aside fields that clash with
 * the keys it writes, then adds the message and level as ordinary fields and writes every field in
 * one pass over the map. Each value is written by its variant alternative; only doubles go through
 * the JSON encoder, which can fail, and a failure rolls the output back to where the line began.
 */
#include "src/log/json_logger.h"

#include <unistd.h>

#include <charconv>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/json/json.h"
#include "src/log/log_hooks.h"
#include "src/log/log_line_logger.h"

namespace calvane {
namespace {

// Keys the line itself writes; fields of these names move aside.
constexpr std::string_view kClashingKeys[] = {"time", "@message", "level"};

// For example, a field "level" becomes "fields.level", replacing any field already named that.
// This must run before FormatJSONLine inserts "@message" and "level", or those would be moved too.
void moveClashingFields(Fields& fields) {
  for (std::string_view key : kClashingKeys) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    FieldValue value = std::move(it->second);
    fields.erase(it);
    fields.insert_or_assign(fmt::format("fields.{}", key), std::move(value));
  }
}

Result<> appendValue(std::string& out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    json::AppendQuoted(out, *s);
  } else if (const auto* e = std::get_if<Error>(&value)) {
    json::AppendQuoted(out, e->Text());
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // 24 bytes are enough for the longest int64, the 20 characters of -9223372036854775808.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (Result<> encoded = json::EncodeTo(out, json::Value(std::get<double>(value))); !encoded) {
    return std::unexpected(Error::Plain(fmt::format("failed to marshal fields to JSON, {}", encoded.error().Text())));
  }
  return Ok();
}

}  // namespace

// Consumes the line: its fields are renamed and its message is moved out, so the line cannot be
// formatted twice. Keys are written in the order the fields map iterates.
Result<> FormatJSONLine(LogLine& line, std::string& out) {
  moveClashingFields(line.fields);
  line.fields.insert_or_assign("@message", std::move(line.message));
  line.fields.insert_or_assign("level", std::string(LevelName(line.level)));

  const std::size_t start = out.size();
  out += '{';
  bool first = true;
  for (const auto& [key, value] : line.fields) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, key);
    out += ':';
    if (Result<> appended = appendValue(out, value); !appended) {
      // Drops the partly written object, so `out` holds only whole lines even when a value fails.
      out.resize(start);
      return appended;
    }
  }
  out += "}\n";
  return Ok();
}

std::unique_ptr<FieldLogger> NewJSONLogger(int fd, Level level) {
  std::vector<std::unique_ptr<const LogHook>> hooks;
  // Hooks are stored in this order and passed to the LineLogger, with the logger name "plugin"
  // given to the location hook.
  hooks.push_back(std::make_unique<LogLocationHook>(LogLocationHook().WithLoggerName("plugin")));
  hooks.push_back(std::make_unique<ErrorLocationHook>());
  hooks.push_back(std::make_unique<HostLevelHook>());
  return std::make_unique<LineLogger>(fd, level, &FormatJSONLine, std::move(hooks));
}

// Server logs go to standard error at info level and above.
std::unique_ptr<FieldLogger> NewServerLogger() { return NewJSONLogger(STDERR_FILENO, Level::kInfo); }

}  // namespace calvane
