/*
 * Implements the restricted-value check and the log-level flag. LogLevelFlag builds an Enum whose
 * allowed values are every level name, least severe first. LevelFlag::Parse reads the current
 * value through ParseLevel and falls back to the default level, with a complaint, when the value
 * is not a level name.
 */
#include "src/log/log_flags.h"

#include <algorithm>
#include <cctype>

#include "src/log/log_hooks.h"
#include "src/log/log_text.h"

namespace calvane {

Result<> Enum::Set(std::string_view value) {
  // The match is exact and case-sensitive. On a mismatch value_ is left untouched.
  if (std::find(allowedValues_.begin(), allowedValues_.end(), value) == allowedValues_.end()) {
    return std::unexpected(Error::New("invalid value: " + QuoteText(value)));
  }
  value_ = std::string(value);
  return Ok();
}

namespace {

const std::vector<std::string>& sortLogLevels() {
  // Built once and never destroyed, like the other start-up tables.
  static const auto* const levels = [] {
    auto* names = new std::vector<std::string>;
    // This walks kAllLevels backwards, and the `level-- > 0` form stops cleanly with an unsigned
    // count. The result runs from trace up to panic.
    for (auto level = std::size(kAllLevels); level-- > 0;) names->emplace_back(LevelName(kAllLevels[level]));
    return names;
  }();
  return *levels;
}

}  // namespace

Level LevelFlag::Parse(FieldLogger& complaints) const {
  Result<Level> level = ParseLevel(enum_.String());
  if (level) return *level;
  std::string upper = enum_.String();
  // The complaint shows the value upper-cased: "loud" is reported as LOUD.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  complaints.Errorf("log-level flag has invalid value {}", upper);
  return defaultValue_;
}

LevelFlag LogLevelFlag(Level level) { return LevelFlag(Enum(sortLogLevels(), std::string(LevelName(level))), level); }

}  // namespace calvane
