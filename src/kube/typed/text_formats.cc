#include "src/kube/typed/text_formats.h"

#include <array>
#include <cstddef>

namespace calvane::kube {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of digits at `pos`; returns how many.
std::size_t skipDigits(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return pos - start;
}

bool isQuantitySuffix(std::string_view suffix) {
  static constexpr std::array<std::string_view, 16> kNamed = {"",  "n", "u",  "m",  "k",  "M",  "G",  "T",
                                                              "P", "E", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  for (std::string_view named : kNamed) {
    if (suffix == named) return true;
  }
  if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return false;
  std::size_t pos = 1;
  if (suffix[pos] == '+' || suffix[pos] == '-') ++pos;
  // The exponent has to fit a 64-bit integer.
  std::size_t digits = skipDigits(suffix, pos);
  return digits > 0 && digits <= 18 && pos == suffix.size();
}

// Reads exactly `width` digits at `pos` as a number, or -1.
int fixedNumber(std::string_view s, std::size_t pos, std::size_t width) {
  if (pos + width > s.size()) return -1;
  int n = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!isDigit(s[i])) return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

int daysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

bool IsQuantity(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t digits = skipDigits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits += skipDigits(text, pos);
  }
  return digits > 0 && isQuantitySuffix(text.substr(pos));
}

bool IsRfc3339Time(std::string_view s) {
  // 2006-01-02T15:04:05
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return false;
  }
  int year = fixedNumber(s, 0, 4), month = fixedNumber(s, 5, 2), day = fixedNumber(s, 8, 2);
  int hour = fixedNumber(s, 11, 2), minute = fixedNumber(s, 14, 2), second = fixedNumber(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    if (skipDigits(s, pos) == 0) return false;
  }
  std::string_view zone = s.substr(pos);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  int zoneHour = fixedNumber(zone, 1, 2), zoneMinute = fixedNumber(zone, 4, 2);
  return zoneHour >= 0 && zoneHour <= 23 && zoneMinute >= 0 && zoneMinute <= 59;
}

}  // namespace calvane::kube
