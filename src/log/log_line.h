// One log line on its way from the logging call to the formatter.
#pragma once

#include <chrono>
#include <source_location>
#include <string>

#include "src/log/log.h"

namespace calvane {

// The line's own copy of the fields: what hooks add never reaches the entry
// it came from or later lines.
struct LogLine {
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
  // The logging call that made the line.
  std::source_location source;
  std::chrono::system_clock::time_point time;
};

}  // namespace calvane
