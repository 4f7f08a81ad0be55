/*
 * Implements the hooks that enrich a LogLine before formatting. They add a "logSource" call site
 * with an optional "@logSourceSetBy" marker, an "error.file" and "error.function" location for the
 * "error" field, and the host's "@level" word. Each Fire only edits the line's own fields map.
 */
#include "src/log/log_hooks.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "src/log/log_text.h"
#include "src/base/stack.h"

namespace calvane {
namespace {

constexpr std::string_view kSourceKey = "logSource";
constexpr std::string_view kSourceSetByKey = "@logSourceSetBy";

std::string sourceText(const std::source_location& source) {
  return fmt::format("{}:{}", source.file_name(), source.line());
}

// The innermost error of the chain that recorded a stack, or nullptr.
const Error* getInnermostTrace(const Error& error) {
  const Error* found = nullptr;
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->HasStack()) found = e;
  }
  return found;
}

}  // namespace

std::string_view HostLevelName(Level level) { return level == Level::kWarning ? "warn" : LevelName(level); }

LogLocationHook LogLocationHook::WithLoggerName(std::string name) const {
  LogLocationHook hook(*this);
  hook.loggerName_ = std::move(name);
  return hook;
}

void LogLocationHook::Fire(LogLine& line) const {
  // A line without a known call site gets no source.
  if (line.source.line() == 0 || *line.source.file_name() == '\0') return;
  // A named hook always overwrites both the marker and the source.
  if (!loggerName_.empty()) {
    line.fields.insert_or_assign(std::string(kSourceSetByKey), loggerName_);
    line.fields.insert_or_assign(std::string(kSourceKey), sourceText(line.source));
    return;
  }
  auto marker = line.fields.find(kSourceSetByKey);
  // A marker with empty text counts as no marker. The source is kept only where a non-empty marker
  // says another logger set it.
  if (marker == line.fields.end() || ValueText(marker->second).empty()) {
    line.fields.insert_or_assign(std::string(kSourceKey), sourceText(line.source));
  }
  // The marker is erased whether or not it was there. Inserting into the map does not invalidate
  // this iterator.
  if (marker != line.fields.end()) line.fields.erase(marker);
}

void ErrorLocationHook::Fire(LogLine& line) const {
  auto field = line.fields.find("error");
  // If either location field is already preset, the hook adds neither.
  if (field == line.fields.end() || line.fields.contains("error.file") || line.fields.contains("error.function")) {
    return;
  }
  const auto* error = std::get_if<Error>(&field->second);
  if (error == nullptr) return;
  std::string file;
  std::string function;
  // The error's own ErrorLocation takes precedence over any recorded stack.
  if (const auto* location = error->Payload<ErrorLocation>()) {
    file = fmt::format("{}:{}", location->file, location->line);
    function = location->function;
  } else if (const Error* traced = getInnermostTrace(*error)) {
    // front() is the first recorded frame, where the innermost stacked error was made.
    FrameLocation frame = GetFrameLocationInfo(traced->StackPcs().front());
    file = fmt::format("{}:{}", frame.file, frame.line);
    function = std::move(frame.function);
  } else {
    return;
  }
  line.fields.insert_or_assign("error.file", std::move(file));
  line.fields.insert_or_assign("error.function", std::move(function));
}

void HostLevelHook::Fire(LogLine& line) const {
  line.fields.insert_or_assign("@level", std::string(HostLevelName(line.level)));
}

}  // namespace calvane
