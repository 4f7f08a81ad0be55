// The transport's own log: one compact JSON object per line on the standard
// error the process had when the log was made, separate from the plug-in's
// loggers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/log/log_output.h"

namespace calvane::transport {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// "trace", "debug", "info", "warn" or "error".
std::string_view LogLevelName(LogLevel level);

// A Unix-domain socket address; written as {"Name":<path>,"Net":"unix"}.
struct UnixAddr {
  std::string path;
};

using LogValue = std::variant<std::string, std::int64_t, Error, UnixAddr>;

struct LogField {
  std::string key;
  LogValue value;
};

// One record with its keys in ascending byte order and a final line feed.
// Texts are JSON strings with <, > and & escaped, errors their text.
std::string FormatLogRecord(LogLevel level, std::string_view message, std::string_view timestamp,
                            std::vector<LogField> fields);

// Safe for concurrent use: each record is written whole, one at a time.
// Every level is written.
class TransportLogger {
 public:
  // Writes to a duplicate of `fd` taken now; the caller keeps its own.
  explicit TransportLogger(int fd);
  TransportLogger(const TransportLogger&) = delete;
  TransportLogger& operator=(const TransportLogger&) = delete;

  void Log(LogLevel level, std::string_view message, std::vector<LogField> fields = {});
  void Trace(std::string_view message, std::vector<LogField> fields = {}) {
    Log(LogLevel::kTrace, message, std::move(fields));
  }
  void Debug(std::string_view message, std::vector<LogField> fields = {}) {
    Log(LogLevel::kDebug, message, std::move(fields));
  }
  void Info(std::string_view message, std::vector<LogField> fields = {}) {
    Log(LogLevel::kInfo, message, std::move(fields));
  }
  void Warn(std::string_view message, std::vector<LogField> fields = {}) {
    Log(LogLevel::kWarn, message, std::move(fields));
  }
  void Error(std::string_view message, std::vector<LogField> fields = {}) {
    Log(LogLevel::kError, message, std::move(fields));
  }

 private:
  std::mutex mu_;
  LogOutput output_;  // written under mu_
};

// The level that a line's bracketed prefix names: "[ERR]" or "[ERROR]" error,
// "[WARN]" or "[WARNING]" warn, "[INFO]" info, "[DEBUG]" debug, "[TRACE]"
// trace; a line without one of these is info.
LogLevel LevelFromPrefix(std::string_view line);

// The records of one part of the transport: each carries "@module" with the
// part's name. As safe for concurrent use as the logger it writes to.
class ModuleLogger {
 public:
  // `log` is borrowed and must outlive this.
  ModuleLogger(TransportLogger& log, std::string module) : log_(log), module_(std::move(module)) {}

  void Log(LogLevel level, std::string_view message, std::vector<LogField> fields = {});
  // One line with a bracketed level prefix, written whole at that level.
  void LogLine(std::string_view line) { Log(LevelFromPrefix(line), line); }

 private:
  TransportLogger& log_;
  const std::string module_;
};

}  // namespace calvane::transport
