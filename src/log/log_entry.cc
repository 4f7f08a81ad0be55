#include <utility>

#include "src/base/exit_now.h"
#include "src/log/log.h"

namespace calvane {

Entry Entry::WithField(std::string key, FieldValue value) const {
  Entry entry(*this);
  entry.fields_.insert_or_assign(std::move(key), std::move(value));
  return entry;
}

Entry Entry::WithError(const calvane::Error& error) const { return WithField("error", error); }

void Entry::Log(Level level, std::string message, std::source_location source) const {
  if (!enabled(level)) return;
  logger_->Write(level, std::move(message), fields_, source);
}

bool Entry::enabled(Level level) const { return logger_->Enabled(level); }

void FieldLogger::exitAfterFatal() {
  // Lines are already written unbuffered. Skipping static destructors keeps
  // threads that still run (the gRPC server's) from racing with them.
  ExitNow(1);
}

}  // namespace calvane
