/*
 * Tests the log-level and log-format flags: the list of allowed level names, how Parse reads level
 * names ignoring case and complains through a text logger, and how Set accepts only exact allowed
 * values and keeps the old value on failure.
 */
#include "src/log/log_flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/log/log.h"
#include "src/log/log_test_util.h"

namespace calvane {
namespace {

TEST(LevelFlagTest, AllowsEveryLevelFromLeastSevere) {
  LevelFlag flag = LogLevelFlag(Level::kInfo);
  EXPECT_EQ(flag.AllowedValues(),
            (std::vector<std::string>{"trace", "debug", "info", "warning", "error", "fatal", "panic"}));
  EXPECT_EQ(flag.String(), "info");
  EXPECT_EQ(flag.DefaultValue(), Level::kInfo);
}

TEST(LevelFlagTest, ParseReadsLevelNamesIgnoringCase) {
  const struct {
    const char* value;
    Level want;
    const char* complaint;  // the line's text after "time=... "; empty: none
  } cases[] = {
      {"WARN", Level::kWarning, ""},
      {"warning", Level::kWarning, ""},
      {"Debug", Level::kDebug, ""},
      {"panic", Level::kPanic, ""},
      {"loud", Level::kInfo, "level=error msg=\"log-level flag has invalid value LOUD\"\n"},
      {"", Level::kInfo, "level=error msg=\"log-level flag has invalid value \"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CapturePipe pipe;
    auto complaints = NewTextLogger(pipe.WriteFd());
    // The flag is built from the raw value because the Enum constructor does not check it, which
    // lets invalid values reach Parse.
    LevelFlag flag(Enum(LogLevelFlag(Level::kInfo).AllowedValues(), c.value), Level::kInfo);
    EXPECT_EQ(flag.Parse(*complaints), c.want);
    std::string got = pipe.Read();
    // This drops the first space-separated token, the "time=..." part, so the comparison does not
    // depend on the clock.
    EXPECT_EQ(got.empty() ? "" : got.substr(got.find(' ') + 1), c.complaint);
  }
}

TEST(LevelFlagTest, SetTakesOnlyAllowedValuesExactly) {
  LevelFlag level = LogLevelFlag(Level::kInfo);
  FormatFlag format;
  EXPECT_EQ(format.Parse(), "text");
  EXPECT_EQ(format.AllowedValues(), (std::vector<std::string>{"text", "json"}));

  ASSERT_TRUE(level.Set("debug"));
  // Parse without a logger complains to DefaultLogger. Here the value is valid, so nothing is
  // written.
  EXPECT_EQ(level.Parse(), Level::kDebug);
  ASSERT_TRUE(format.Set("json"));
  EXPECT_EQ(format.Parse(), "json");

  const struct {
    const char* value;
    const char* error;
  } rejected[] = {{"DEBUG", R"(invalid value: "DEBUG")"},
                  {"warn", R"(invalid value: "warn")"},
                  {"a\tb", R"(invalid value: "a\tb")"}};
  for (const auto& r : rejected) {
    Result<> set = level.Set(r.value);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), r.error);
    // After each rejected Set the flag still holds the "debug" it was given earlier.
    EXPECT_EQ(level.String(), "debug");
  }
  Result<> set = format.Set("yaml");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), R"(invalid value: "yaml")");
  EXPECT_EQ(format.String(), "json");
}

}  // namespace
}  // namespace calvane
