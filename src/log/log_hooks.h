// Hooks that add fields to a line before it is formatted. Each keeps no state
// beyond what it was made with and may fire on any thread at once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "src/log/log.h"
#include "src/log/log_line.h"

namespace calvane {

// Every level, most severe first.
inline constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                       Level::kInfo,  Level::kDebug, Level::kTrace};

// The word the host reads under "@level": the level's name, except "warn" for
// warning; "unknown" for a rank outside the table.
std::string_view HostLevelName(Level level);

// Adds fields to a line about to be written. Fire never fails.
class LogHook {
 public:
  virtual ~LogHook() = default;
  // The levels whose lines the hook sees.
  virtual std::span<const Level> Levels() const { return kAllLevels; }
  virtual void Fire(LogLine& line) const = 0;
};

// Names the logging call's source as "logSource" ("<file>:<line>"). With a
// logger name it also marks the line with "@logSourceSetBy"; without one it
// sets the source only on lines nobody has marked yet, and drops the marker.
class LogLocationHook final : public LogHook {
 public:
  LogLocationHook() = default;
  LogLocationHook WithLoggerName(std::string name) const;
  void Fire(LogLine& line) const override;

 private:
  std::string loggerName_;
};

// For a line whose "error" field holds an error, adds "error.file"
// ("<file>:<line>") and "error.function": from the error's own ErrorLocation,
// else from the first frame of the innermost error in its cause chain that
// recorded a stack. Leaves lines that already carry either field alone.
class ErrorLocationHook final : public LogHook {
 public:
  void Fire(LogLine& line) const override;
};

// Sets "@level" to HostLevelName of the line's level.
class HostLevelHook final : public LogHook {
 public:
  void Fire(LogLine& line) const override;
};

}  // namespace calvane
