/*
 * Implements LineLogger by dropping a line below the current level before any work. Hooks whose
 * level list contains the line's level see it next. The formatter then fills the shared buffer
 * under the mutex, and the output writes it in one call. A format or write failure is reported on
 * standard error, and the line is lost.
 */
#include "src/log/log_line_logger.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace calvane {

LineLogger::LineLogger(int fd, Level level, LogFormatter format, std::vector<std::unique_ptr<const LogHook>> hooks)
    : level_(static_cast<int>(level)), format_(format), hooks_(std::move(hooks)), output_(fd) {}

void LineLogger::Write(Level level, std::string message, Fields fields, std::source_location source) {
  // The level check comes before the clock is read and the hooks run, so a disabled line costs
  // only one relaxed atomic load.
  if (!Enabled(level)) return;
  LogLine line{level, std::move(message), std::move(fields), source, std::chrono::system_clock::now()};
  for (const auto& hook : hooks_) {
    std::span<const Level> levels = hook->Levels();
    if (std::find(levels.begin(), levels.end(), level) != levels.end()) hook->Fire(line);
  }

  std::lock_guard lock(mu_);
  // Clearing keeps the buffer's capacity, so steady logging reuses one allocation. This is only
  // correct because the mutex is held.
  buffer_.clear();
  if (Result<> formatted = format_(line, buffer_); !formatted) {
    ComplainOnStderr(fmt::format("Failed to obtain reader, {}\n", formatted.error().Text()));
    return;
  }
  if (Result<> written = output_.Write(buffer_); !written) {
    ComplainOnStderr(fmt::format("Failed to write to log, {}\n", written.error().Text()));
  }
}

}  // namespace calvane
