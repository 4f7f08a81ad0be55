// A logger that attaches the same fields to every line it passes on.
#pragma once

#include <source_location>
#include <string>
#include <utility>

#include "src/log/log.h"

namespace calvane {

// Writes through `inner`, which must outlive it, adding `fields` to every
// line; a field the line sets itself wins. Level changes reach `inner`. Safe
// for concurrent use when `inner` is.
class FieldsLogger final : public FieldLogger {
 public:
  FieldsLogger(FieldLogger& inner, Fields fields) : inner_(inner), fields_(std::move(fields)) {}

  void Write(Level level, std::string message, Fields fields, std::source_location source) override {
    if (!inner_.Enabled(level)) return;
    for (const auto& [key, value] : fields_) fields.try_emplace(key, value);
    inner_.Write(level, std::move(message), std::move(fields), source);
  }
  Level GetLevel() const override { return inner_.GetLevel(); }
  void SetLevel(Level level) override { inner_.SetLevel(level); }
  FieldLogger& Undecorated() override { return inner_.Undecorated(); }

 private:
  FieldLogger& inner_;
  const Fields fields_;
};

// Discards every line: for running code that logs where nobody reads it.
class DiscardLogger final : public FieldLogger {
 public:
  void Write(Level, std::string, Fields, std::source_location) override {}
  Level GetLevel() const override { return Level::kPanic; }
  void SetLevel(Level) override {}
};

}  // namespace calvane
