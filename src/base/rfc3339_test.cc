/*
 * Table tests pin ParseRfc3339 to the inputs it must accept and refuse. Other tests check that
 * SaturatedUnixNanos clamps outside the int64 range, and that FormatRfc3339 handles different
 * offsets and fraction widths, including a time before the epoch.
 */
#include "src/base/rfc3339.h"

#include <gtest/gtest.h>

namespace calvane {
namespace {

using std::chrono::system_clock;

TEST(Rfc3339Test, ReadsWhatTheHostsLayoutAccepts) {
  constexpr std::int64_t kMay1 = 1714557600;  // 2024-05-01T10:00:00Z
  struct Case {
    std::string_view text;
    std::int64_t seconds;
    std::int32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-05-01T10:00:00Z", kMay1, 0},
      {"2024-05-01T10:00:00.5Z", kMay1, 500'000'000},
      {"2024-05-01T10:00:00.1234567891Z", kMay1, 123'456'789},
      {"2024-05-01T12:00:00+02:00", kMay1, 0},
      {"2024-05-01T09:30:00-00:30", kMay1, 0},
      {"2024-02-29T23:59:59Z", 1709251199, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const Case& c : cases) {
    std::optional<Rfc3339Time> got = ParseRfc3339(c.text);
    // ASSERT ends the test at the first case that fails to parse, since got would be empty below.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->unixSeconds, c.seconds) << c.text;
    EXPECT_EQ(got->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339Test, RefusesWhatTheHostsLayoutRefuses) {
  // Each case breaks one rule: a space or a lower-case t or z, no zone, month 13, February 29 of
  // 2023 or of 1900 (a century not divisible by 400), April 31, hour 24, minute or second 60, a
  // point without digits, an offset without a colon or out of range, a one-digit month, or extra
  // text before or after.
  for (std::string_view text : {"",
                                "yesterday",
                                "2024-03-04",
                                "2024-03-04 10:15:02Z",
                                "2024-03-04t10:15:02Z",
                                "2024-03-04T10:15:02",
                                "2024-03-04T10:15:02z",
                                "2024-13-04T10:15:02Z",
                                "2023-02-29T10:15:02Z",
                                "1900-02-29T10:15:02Z",
                                "2024-04-31T10:15:02Z",
                                "2024-03-04T24:00:00Z",
                                "2024-03-04T10:60:02Z",
                                "2024-03-04T10:15:60Z",
                                "2024-03-04T10:15:02.Z",
                                "2024-03-04T10:15:02+0100",
                                "2024-03-04T10:15:02+24:00",
                                "2024-03-04T10:15:02+01:60",
                                "2024-3-04T10:15:02Z",
                                "2024-03-04T10:15:02ZZ",
                                "+2024-03-04T10:15:02Z"}) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
}

TEST(Rfc3339Test, NanosecondsSaturateOutsideTheirRange) {
  // Past 2262 the nanoseconds no longer fit 64 bits: the far future stays
  // the far future instead of wrapping into the past.
  EXPECT_EQ(ParseRfc3339("2300-01-01T00:00:00Z")->SaturatedUnixNanos(), std::numeric_limits<std::int64_t>::max());
  // 1600 lies before the lower limit near 1677, so it clamps to the minimum.
  EXPECT_EQ(ParseRfc3339("1600-01-01T00:00:00Z")->SaturatedUnixNanos(), std::numeric_limits<std::int64_t>::min());
  // 9214646400 seconds times 10^9 plus half a second still fits below the maximum of about
  // 9.22e18.
  EXPECT_EQ(ParseRfc3339("2262-01-01T00:00:00.5Z")->SaturatedUnixNanos(), 9214646400'500'000'000);
}

TEST(Rfc3339Test, FormatsWithTheZoneAndTheFractionAsked) {
  // 2021-03-04T05:06:07.089012345 UTC
  const system_clock::time_point when{std::chrono::nanoseconds(1614834367089012345)};
  struct Case {
    long offset;
    int digits;
    std::string_view want;
  } cases[] = {
      {0, 0, "2021-03-04T05:06:07Z"},
      {0, 6, "2021-03-04T05:06:07.089012Z"},
      {3600, 6, "2021-03-04T06:06:07.089012+01:00"},
      {-(5 * 3600 + 30 * 60), 6, "2021-03-03T23:36:07.089012-05:30"},
      {-(5 * 3600 + 30 * 60), 0, "2021-03-03T23:36:07-05:30"},
      {0, 9, "2021-03-04T05:06:07.089012345Z"},
  };
  // Offsets move the wall clock: -05:30 takes 05:06 back across midnight to 23:36 of the previous
  // day, and 6 digits truncate the fraction.
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(when, c.offset, c.digits), c.want);
  // Before the epoch the fraction still counts forwards within its second.
  EXPECT_EQ(FormatRfc3339(system_clock::time_point{std::chrono::milliseconds(-1500)}, 0, 3),
            "1969-12-31T23:59:58.500Z");
}

}  // namespace
}  // namespace calvane
