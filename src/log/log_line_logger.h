// The logger behind both plug-in loggers: hooks, a formatter, one output.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/log/log.h"
#include "src/log/log_hooks.h"
#include "src/log/log_line.h"
#include "src/log/log_output.h"

namespace calvane {

// Turns a line into its bytes, newline included, appended to `out`. A failure
// loses the line.
using LogFormatter = Result<> (*)(LogLine& line, std::string& out);

// Safe for concurrent use. Each line runs the hooks on its own copy of the
// fields, then is formatted and written in one piece under the logger's lock,
// so lines never interleave.
class LineLogger final : public FieldLogger {
 public:
  // Writes to a duplicate of `fd` taken now; the caller keeps `fd`.
  LineLogger(int fd, Level level, LogFormatter format, std::vector<std::unique_ptr<const LogHook>> hooks);

  void Write(Level level, std::string message, Fields fields, std::source_location source) override;
  Level GetLevel() const override { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) override { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
  const LogFormatter format_;
  // Fixed when the logger is made, so hooks run without the lock.
  const std::vector<std::unique_ptr<const LogHook>> hooks_;
  const LogOutput output_;
  std::mutex mu_;
  std::string buffer_;  // guarded by mu_; kept to spare an allocation per line
};

}  // namespace calvane
