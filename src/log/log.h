// Levelled loggers with attached fields.
//
// Two loggers exist in the process: the default logger (key=value text lines,
// used at start-up) and the server logger (one JSON object per line, handed to
// every action). Both write whole lines under their own lock to a duplicate of
// the standard-error descriptor taken when they were made, so later
// redirection of the process's standard error never reaches them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/base/error.h"

namespace calvane {

// Most severe first; a line is written when its rank is at most the logger's.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic" ... "trace"; "unknown" for a rank outside the table.
std::string_view LevelName(Level level);

// Reads a level name ignoring case; "warn" and "warning" both give kWarning.
// Fails with "not a valid log level: %q" for any other text.
Result<Level> ParseLevel(std::string_view text);

// A value attached to a log line.
using FieldValue = std::variant<std::string, std::int64_t, double, bool, Error>;
// Sorted by key, as every line writes them.
using Fields = std::map<std::string, FieldValue, std::less<>>;

// A format string checked at compile time, together with the source location
// of the logging call that passed it.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& text, std::source_location source = std::source_location::current())
      : format(text), source(source) {}
  fmt::format_string<Args...> format;
  std::source_location source;
};

class FieldLogger;

// A line under construction: the logger and the fields attached so far. Cheap
// to copy; each write works on its own copy of the fields.
class Entry {
 public:
  explicit Entry(FieldLogger& logger, Fields fields = {}) : logger_(&logger), fields_(std::move(fields)) {}

  Entry WithField(std::string key, FieldValue value) const;
  // Attaches the error under "error".
  Entry WithError(const Error& error) const;

  void Log(Level level, std::string message, std::source_location source = std::source_location::current()) const;
  void Error(std::string message, std::source_location source = std::source_location::current()) const {
    Log(Level::kError, std::move(message), source);
  }
  void Warn(std::string message, std::source_location source = std::source_location::current()) const {
    Log(Level::kWarning, std::move(message), source);
  }
  void Info(std::string message, std::source_location source = std::source_location::current()) const {
    Log(Level::kInfo, std::move(message), source);
  }
  void Debug(std::string message, std::source_location source = std::source_location::current()) const {
    Log(Level::kDebug, std::move(message), source);
  }

  template <class... Args>
  void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!enabled(level)) return;
    Log(level, fmt::format(f.format, std::forward<Args>(args)...), f.source);
  }
  template <class... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!enabled(Level::kError)) return;
    Log(Level::kError, fmt::format(f.format, std::forward<Args>(args)...), f.source);
  }
  template <class... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!enabled(Level::kWarning)) return;
    Log(Level::kWarning, fmt::format(f.format, std::forward<Args>(args)...), f.source);
  }
  template <class... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!enabled(Level::kInfo)) return;
    Log(Level::kInfo, fmt::format(f.format, std::forward<Args>(args)...), f.source);
  }
  template <class... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!enabled(Level::kDebug)) return;
    Log(Level::kDebug, fmt::format(f.format, std::forward<Args>(args)...), f.source);
  }

 private:
  // Lines the logger would drop are not formatted at all.
  bool enabled(Level level) const;

  FieldLogger* logger_;
  Fields fields_;
};

// The interface through which code writes levelled lines. Implementations are
// safe for concurrent use.
class FieldLogger {
 public:
  virtual ~FieldLogger() = default;

  // Writes one line if `level` passes the logger's level.
  virtual void Write(Level level, std::string message, Fields fields, std::source_location source) = 0;
  virtual Level GetLevel() const = 0;
  virtual void SetLevel(Level level) = 0;
  // The logger without the fields that decorating loggers (FieldsLogger)
  // attach: for lines that are not about what those fields name.
  virtual FieldLogger& Undecorated() { return *this; }
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

  Entry WithField(std::string key, FieldValue value) {
    return Entry(*this).WithField(std::move(key), std::move(value));
  }
  Entry WithError(const calvane::Error& error) { return Entry(*this).WithError(error); }

  void Log(Level level, std::string message, std::source_location source = std::source_location::current()) {
    Write(level, std::move(message), {}, source);
  }
  void Error(std::string message, std::source_location source = std::source_location::current()) {
    Write(Level::kError, std::move(message), {}, source);
  }
  void Warn(std::string message, std::source_location source = std::source_location::current()) {
    Write(Level::kWarning, std::move(message), {}, source);
  }
  void Info(std::string message, std::source_location source = std::source_location::current()) {
    Write(Level::kInfo, std::move(message), {}, source);
  }
  void Debug(std::string message, std::source_location source = std::source_location::current()) {
    Write(Level::kDebug, std::move(message), {}, source);
  }

  template <class... Args>
  void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f.format, std::forward<Args>(args)...), {}, f.source);
  }
  template <class... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::kError)) return;
    Write(Level::kError, fmt::format(f.format, std::forward<Args>(args)...), {}, f.source);
  }
  template <class... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::kWarning)) return;
    Write(Level::kWarning, fmt::format(f.format, std::forward<Args>(args)...), {}, f.source);
  }
  template <class... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::kInfo)) return;
    Write(Level::kInfo, fmt::format(f.format, std::forward<Args>(args)...), {}, f.source);
  }
  template <class... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::kDebug)) return;
    Write(Level::kDebug, fmt::format(f.format, std::forward<Args>(args)...), {}, f.source);
  }
  // Writes the line at fatal level, then ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::kFatal, fmt::format(f.format, std::forward<Args>(args)...), {}, f.source);
    exitAfterFatal();
  }

 protected:
  [[noreturn]] static void exitAfterFatal();
};

// The process-wide default logger: text lines at info level on the standard
// error the process has when it is first used (call it early in main, before
// anything redirects standard error). Never destroyed.
FieldLogger& DefaultLogger();

// The server logger: JSON lines at info level with "@level",
// "@logSourceSetBy" "plugin" and "logSource" on the standard error the
// process has now.
std::unique_ptr<FieldLogger> NewServerLogger();

// The default logger's and the server logger's kinds of line, written to a
// given descriptor (tests and tools). The descriptor is duplicated; the caller
// keeps its own.
std::unique_ptr<FieldLogger> NewTextLogger(int fd, Level level = Level::kInfo);
std::unique_ptr<FieldLogger> NewJSONLogger(int fd, Level level = Level::kInfo);

}  // namespace calvane
