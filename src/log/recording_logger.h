// A logger that keeps what it is given, for tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "src/log/log.h"

namespace calvane {

struct RecordedLine {
  Level level;
  std::string message;
  Fields fields;
  std::string file;
  int line = 0;
};

// Safe for concurrent use. Records every line at or above its level.
class RecordingLogger : public FieldLogger {
 public:
  explicit RecordingLogger(Level level = Level::kInfo) : level_(level) {}

  void Write(Level level, std::string message, Fields fields, std::source_location source) override {
    if (!Enabled(level)) return;
    std::lock_guard lock(mu_);
    lines_.push_back(
        {level, std::move(message), std::move(fields), source.file_name(), static_cast<int>(source.line())});
  }
  Level GetLevel() const override { return level_; }
  void SetLevel(Level level) override { level_ = level; }

  std::vector<RecordedLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(Level level, std::string_view message) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const RecordedLine& l) { return l.level == level && l.message == message; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  Level level_;
  mutable std::mutex mu_;
  std::vector<RecordedLine> lines_;  // guarded by mu_
};

}  // namespace calvane
