/*
 * Tests the key=value logger through a pipe. Each case logs through a fresh logger, the leading
 * timestamp is checked only for its shape and stripped, and the rest is compared exactly. A
 * separate test pins the time by formatting a fixed instant under several TZ settings, and another
 * covers the text forms of doubles.
 */
#include "src/log/text_logger.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "src/log/log.h"
#include "src/log/log_test_util.h"
#include "src/log/log_text.h"

namespace calvane {
namespace {

// The length of a leading "time=\"<RFC 3339 to the second>\" ", or 0. A '0' in the
// shapes stands for any digit.
std::size_t timePrefixLength(std::string_view line) {
  // True when `text` starts with `shape`, where each '0' in the shape accepts any digit.
  auto matches = [](std::string_view text, std::string_view shape) {
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      bool ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  // 25 bytes: `time="` and the date and time to the second.
  constexpr std::string_view kStamp = "time=\"0000-00-00T00:00:00";
  if (!matches(line, kStamp)) return 0;
  std::string_view zone = line.substr(kStamp.size());
  // Accepts "Z" or a ±HH:MM offset. The length includes the closing quote and blank, 28 or 33
  // bytes, so the remainder starts at "level=".
  if (matches(zone, "Z\" ")) return kStamp.size() + 3;
  if (matches(zone, "+00:00\" ") || matches(zone, "-00:00\" ")) return kStamp.size() + 8;
  return 0;
}

struct TextCase {
  const char* name;
  std::function<void(FieldLogger&)> log;
  std::string want;  // the line after "time=... "; empty: nothing written
};

TEST(DefaultLoggerTest, WritesKeyValueLines) {
  const TextCase cases[] = {
      {"plain message", [](FieldLogger& l) { l.Infof("Creating {}", "configmap"); },
       R"(level=info msg="Creating configmap")"},
      {"bare message", [](FieldLogger& l) { l.Warn("v1.2/x@y^z_+-"); }, "level=warning msg=v1.2/x@y^z_+-"},
      {"empty message is left out", [](FieldLogger& l) { l.WithField("k", "v").Info(""); }, "level=info k=v"},
      {"clashing fields move aside and sort",
       [](FieldLogger& l) {
         // The fixed keys come first, then fields in key order. "a" sorts before the moved
         // "fields.*" keys.
         l.WithField("msg", "m").WithField("level", "x").WithField("time", "t").WithField("a", "1").Error("e");
       },
       "level=error msg=e a=1 fields.level=x fields.msg=m fields.time=t"},
      {"quoting",
       [](FieldLogger& l) {
         // Empty text stays bare because no byte needs quoting. '=' and a blank force quotes. "é"
         // is quoted but kept as is, while the no-break space and the invalid byte are escaped.
         l.WithField("space", "a b")
             .WithField("eq", "x=y")
             .WithField("ctl", "tab\t\x01\x7f")
             .WithField("quote", "say \"hi\" \\")
             .WithField("utf8", "é")
             .WithField("nbsp", "\u00a0")
             .WithField("bad", "\xff")
             .WithField("empty", "")
             .Info("");
       },
       R"(level=info bad="\xff" ctl="tab\t\x01\x7f" empty= eq="x=y" nbsp="\u00a0" quote="say \"hi\" \\" space="a b" utf8="é")"},
      {"typed values",
       [](FieldLogger& l) {
         // WithError shows up under the key "error". 1e6 has exponent 6, so it prints in exponent
         // form.
         l.WithField("n", std::int64_t{-7})
             .WithField("f", 1e6)
             .WithField("ok", false)
             .WithError(Error::Plain("no such file"))
             .Info("");
       },
       R"(level=info error="no such file" f=1e+06 n=-7 ok=false)"},
      {"debug dropped at info", [](FieldLogger& l) { l.Debug("hidden"); }, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pipe and logger per case keep one case's output out of the next.
    CapturePipe pipe;
    auto log = NewTextLogger(pipe.WriteFd());
    c.log(*log);
    std::string got = pipe.Read();
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    std::size_t prefix = timePrefixLength(got);
    // A zero prefix means the line did not start with a timestamp of the expected shape.
    ASSERT_NE(prefix, 0u) << got;
    EXPECT_EQ(got.substr(prefix), c.want + "\n");
  }
}

TEST(DefaultLoggerTest, TimeIsQuotedAndCarriesTheZoneOffset) {
  // The process's TZ is saved so it can be restored after the cases, for later tests.
  const char* saved = std::getenv("TZ");
  std::string savedTZ = saved != nullptr ? saved : "";
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC0", R"(time="2024-03-05T07:08:09Z" )"},
               {"IST-5:30", R"(time="2024-03-05T12:38:09+05:30" )"},
               {"EST5", R"(time="2024-03-05T02:08:09-05:00" )"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // A default line prints as level info with no message or fields, so only the time varies
    // between cases.
    LogLine line;
    // POSIX TZ offsets count west of UTC, so "IST-5:30" is 5:30 ahead and gives 12:38:09+05:30,
    // while "EST5" gives 02:08:09-05:00.
    line.time = std::chrono::system_clock::from_time_t(1709622489);  // 2024-03-05 07:08:09 UTC
    std::string out;
    ASSERT_TRUE(FormatTextLine(line, out));
    EXPECT_EQ(out, std::string(c.want) + "level=info\n") << c.tz;
  }
  if (saved != nullptr) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ValueTextTest, DoublesUseTheShortestExactForm) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},        {1.5, "1.5"},
      {123456, "123456"}, {1e6, "1e+06"},      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},  {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},  {0.1, "0.1"},        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
  };
  // The cases sit on both sides of the -4 and 6 exponent limits.
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace calvane
