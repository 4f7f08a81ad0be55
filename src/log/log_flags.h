// The log-level and log-format settings of the server configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/log/log.h"

namespace calvane {

// A text setting restricted to a list of allowed values. The value it is made
// with is taken as given; only Set checks it.
class Enum {
 public:
  Enum(std::vector<std::string> allowedValues, std::string value)
      : allowedValues_(std::move(allowedValues)), value_(std::move(value)) {}

  // Accepts exactly one of the allowed values (case matters); otherwise fails
  // with "invalid value: %q" and keeps the current value.
  Result<> Set(std::string_view value);
  const std::vector<std::string>& AllowedValues() const { return allowedValues_; }
  // The current value.
  const std::string& String() const { return value_; }

 private:
  std::vector<std::string> allowedValues_;
  std::string value_;
};

// The log-level setting.
class LevelFlag {
 public:
  LevelFlag(Enum value, Level defaultValue) : enum_(std::move(value)), defaultValue_(defaultValue) {}

  // The current value read as a level name, ignoring case ("warn" is
  // warning). Any other text writes the error line "log-level flag has
  // invalid value <VALUE>" to `complaints` and gives the default level.
  Level Parse(FieldLogger& complaints = DefaultLogger()) const;
  Result<> Set(std::string_view value) { return enum_.Set(value); }
  const std::vector<std::string>& AllowedValues() const { return enum_.AllowedValues(); }
  const std::string& String() const { return enum_.String(); }
  Level DefaultValue() const { return defaultValue_; }

 private:
  Enum enum_;
  Level defaultValue_;
};

// A LevelFlag allowing every level name, from the least to the most severe
// ("trace", "debug", "info", "warning", "error", "fatal", "panic"), set to
// `level`, which is also its default.
LevelFlag LogLevelFlag(Level level);

// The log-format setting: "text" or "json", "text" unless set.
class FormatFlag {
 public:
  FormatFlag() : enum_({"text", "json"}, "text"), defaultValue_("text") {}

  // The current value.
  const std::string& Parse() const { return enum_.String(); }
  Result<> Set(std::string_view value) { return enum_.Set(value); }
  const std::vector<std::string>& AllowedValues() const { return enum_.AllowedValues(); }
  const std::string& String() const { return enum_.String(); }
  const std::string& DefaultValue() const { return defaultValue_; }

 private:
  Enum enum_;
  std::string defaultValue_;
};

}  // namespace calvane
