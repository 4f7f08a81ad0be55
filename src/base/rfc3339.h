// RFC 3339 times, the one parser and formatter of the program: log lines
// write them, credentials and typed objects read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calvane {

// A point in time read from text: whole seconds since the Unix epoch and the
// nanoseconds within that second.
struct Rfc3339Time {
  std::int64_t unixSeconds = 0;
  std::int32_t nanos = 0;

  // Nanoseconds since the epoch, held at the int64 limits for times outside
  // 1677-2262 instead of wrapping around.
  std::int64_t SaturatedUnixNanos() const;
};

// Reads "2006-01-02T15:04:05" with an optional fraction of any length (digits
// after the ninth are dropped) and "Z" or a "+07:00"/"-07:00" offset. As
// strict as the host's RFC 3339 layout: four-digit year, days checked against
// the month, seconds up to 59, upper-case "T" and "Z". Nothing on failure.
std::optional<Rfc3339Time> ParseRfc3339(std::string_view text);

// `when` in the process's local zone as "2006-01-02T15:04:05", followed by a
// point and `fractionDigits` digits when that is 1 to 9, then "Z" when the
// zone is UTC or the signed offset "+07:00".
std::string FormatRfc3339Local(std::chrono::system_clock::time_point when, int fractionDigits = 0);

// The same for a known offset from UTC, in seconds.
std::string FormatRfc3339(std::chrono::system_clock::time_point when, long utcOffsetSeconds, int fractionDigits = 0);

}  // namespace calvane
