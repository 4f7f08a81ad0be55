/*
 * Builds one JSON log record per call from the caller's fields plus level, message and timestamp,
 * sorted by key. TransportLogger writes each record under a lock so records never interleave.
 * ModuleLogger adds a module field and hands the record on.
 */
#include "src/transport/transport_log.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/base/rfc3339.h"
#include "src/json/json.h"

namespace calvane::transport {
namespace {

// Strings and errors become quoted JSON text and integers become decimal. The remaining
// alternative, UnixAddr, becomes a two-key object.
void appendValue(std::string& out, const LogValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    json::AppendQuoted(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out += fmt::format("{}", *i);
  } else if (const auto* e = std::get_if<calvane::Error>(&value)) {
    json::AppendQuoted(out, e->Text());
  } else {
    out += "{\"Name\":";
    json::AppendQuoted(out, std::get<UnixAddr>(value).path);
    out += ",\"Net\":\"unix\"}";
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

std::string FormatLogRecord(LogLevel level, std::string_view message, std::string_view timestamp,
                            std::vector<LogField> fields) {
  fields.push_back({"@level", std::string(LogLevelName(level))});
  fields.push_back({"@message", std::string(message)});
  fields.push_back({"@timestamp", std::string(timestamp)});
  // Keys compare as bytes, so "@a" < "@level" < "Z" < "address". The stable sort keeps equal keys
  // in insertion order, with the caller's fields before the fixed ones.
  std::stable_sort(fields.begin(), fields.end(), [](const LogField& a, const LogField& b) { return a.key < b.key; });
  std::string out = "{";
  for (const LogField& f : fields) {
    // Anything past the opening brace means a field is already written and needs a separator.
    if (out.size() > 1) out.push_back(',');
    json::AppendQuoted(out, f.key);
    out.push_back(':');
    appendValue(out, f.value);
  }
  out += "}\n";
  return out;
}

TransportLogger::TransportLogger(int fd) : output_(fd) {}

void TransportLogger::Log(LogLevel level, std::string_view message, std::vector<LogField> fields) {
  std::string record =
      FormatLogRecord(level, message, FormatRfc3339Local(std::chrono::system_clock::now(), 6), std::move(fields));
  // The timestamp and the text are built before locking, so the lock covers only the write.
  std::lock_guard lock(mu_);
  // There is nowhere left to report a record that cannot be written.
  (void)output_.Write(record);
}

LogLevel LevelFromPrefix(std::string_view line) {
  static constexpr std::pair<std::string_view, LogLevel> kPrefixes[] = {
      {"[ERR]", LogLevel::kError},    {"[ERROR]", LogLevel::kError}, {"[WARN]", LogLevel::kWarn},
      {"[WARNING]", LogLevel::kWarn}, {"[INFO]", LogLevel::kInfo},   {"[DEBUG]", LogLevel::kDebug},
      {"[TRACE]", LogLevel::kTrace},
  };
  // Matching is case-sensitive and only at the start. "[ERR]" is no prefix of "[ERROR]" because
  // its bracket meets the O.
  for (const auto& [prefix, level] : kPrefixes) {
    if (line.starts_with(prefix)) return level;
  }
  return LogLevel::kInfo;
}

void ModuleLogger::Log(LogLevel level, std::string_view message, std::vector<LogField> fields) {
  fields.push_back({"@module", module_});
  log_.Log(level, message, std::move(fields));
}

}  // namespace calvane::transport
