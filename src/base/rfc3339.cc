/*
 * Converts between RFC 3339 text and Unix time without a zone database. ParseRfc3339 checks fixed
 * positions, reads fields with fixedNumber, bounds the day by daysIn and counts days with
 * daysFromCivil before removing the offset. FormatRfc3339 shifts the clock by the offset and reads
 * the fields with gmtime_r, and FormatRfc3339Local only supplies the local offset.
 */
#include "src/base/rfc3339.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace calvane {
namespace {

// Reads exactly `width` digits at `pos`, or -1.
int fixedNumber(std::string_view s, std::size_t pos, std::size_t width) {
  // Bounds first, so a field past the end yields -1 instead of a read out of range; every field is
  // non-negative, so -1 can mean failure.
  if (pos + width > s.size()) return -1;
  int n = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

bool isLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, std::int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Counts the year from March, so January and February belong to the previous year and the leap
  // day ends it.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080 = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::int64_t Rfc3339Time::SaturatedUnixNanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kBillion = 1'000'000'000;
  // Both bounds are checked by division before multiplying, so the product never overflows;
  // 2300-01-01 exceeds the upper one and clamps.
  if (unixSeconds > (kMax - nanos) / kBillion) return kMax;
  if (unixSeconds < kMin / kBillion + 1) return kMin;
  return unixSeconds * kBillion + nanos;
}

std::optional<Rfc3339Time> ParseRfc3339(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return {};
  int year = fixedNumber(s, 0, 4), month = fixedNumber(s, 5, 2), day = fixedNumber(s, 8, 2);
  int hour = fixedNumber(s, 11, 2), minute = fixedNumber(s, 14, 2), second = fixedNumber(s, 17, 2);
  // A failed field reads as -1 and falls below every lower bound; the month is tested before
  // daysIn, so its table index stays in range.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return {};
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return {};
    // Scales to nanoseconds: ".5" gives 5, then eight multiplications make 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::string_view zone = s.substr(pos);
  long offset = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return {};
    int zoneHour = fixedNumber(zone, 1, 2), zoneMinute = fixedNumber(zone, 4, 2);
    if (zoneHour < 0 || zoneHour > 23 || zoneMinute < 0 || zoneMinute > 59) return {};
    offset = (zone[0] == '-' ? -1 : 1) * (zoneHour * 3600L + zoneMinute * 60L);
  }
  // Local time minus the offset gives UTC: 12:00:00+02:00 yields 10:00:00Z.
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Rfc3339Time{seconds, nanos};
}

std::string FormatRfc3339(std::chrono::system_clock::time_point when, long utcOffsetSeconds, int fractionDigits) {
  using namespace std::chrono;
  auto nanos = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  auto seconds = nanos / 1'000'000'000;
  auto fraction = nanos % 1'000'000'000;
  // Division truncates toward zero, so before the epoch the fraction comes out negative; borrowing
  // a second turns -1.5 s into second -2 plus 500000000 ns.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    seconds -= 1;
  }
  time_t local = static_cast<time_t>(seconds + utcOffsetSeconds);
  struct tm tm {};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fractionDigits > 0 && fractionDigits <= 9) {
    // Truncates rather than rounds: .089012345 at 6 digits becomes 89012, printed zero-padded as
    // 089012.
    for (int i = fractionDigits; i < 9; ++i) fraction /= 10;
    fmt::format_to(std::back_inserter(out), ".{:0{}}", fraction, fractionDigits);
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    long minutes = std::labs(utcOffsetSeconds) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  return out;
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point when, int fractionDigits) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm tm {};
  long offset = ::localtime_r(&seconds, &tm) != nullptr ? tm.tm_gmtoff : 0;
  return FormatRfc3339(when, offset, fractionDigits);
}

}  // namespace calvane
