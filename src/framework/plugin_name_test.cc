/*
 * Checks ValidatePluginName's error texts word for word against a table of names, and checks that
 * every error carries a stack. The helpers rebuild each message from its template, so a case only
 * supplies the name and, for subdomain errors, the problem text. Each case runs against the same
 * single existing name.
 */
#include "src/framework/plugin_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace calvane::framework {
namespace {

// Must equal the pattern message in plugin_name.cc character for character. The doubled backslash
// stands for a single backslash in the string.
constexpr char kPatternMessage[] =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

std::string twoParts(std::string_view name) {
  return fmt::format(
      "plugin name must have exactly two parts separated by a `/`. Accepted format: <DNS subdomain>/<non-empty "
      "name>. {} is invalid",
      name);
}
std::string emptyPart(std::string_view name) {
  return fmt::format(
      "both parts of the plugin name must be non-empty. Accepted format: <DNS subdomain>/<non-empty name>. {} is "
      "invalid",
      name);
}
std::string badSubdomain(std::string_view first, std::string_view problems) {
  return fmt::format(
      "first part of the plugin name must be a valid DNS subdomain. Accepted format: <DNS subdomain>/<non-empty "
      "name>. first part \"{}\" is invalid: {}",
      first, problems);
}

TEST(ValidatePluginNameTest, MessagesWordForWord) {
  // One character over the limit of 253, all letters: only the length problem is reported.
  const std::string long254(254, 'a');
  // 253 letters plus "_" is 254 characters and also breaks the pattern. Both problems appear,
  // length first, joined by "; ".
  const std::string longBad = std::string(253, 'a') + "_";
  const std::vector<std::string> existing = {"ormund.io/taken"};
  struct Case {
    std::string name;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"ormund.io/calvane-backupper", ""},
      {"a.b-c.d9/x/y", twoParts("a.b-c.d9/x/y")},
      {"ormund.io", twoParts("ormund.io")},
      {"/name", emptyPart("/name")},
      {"ormund.io/", emptyPart("ormund.io/")},
      {"Ormund.io/x", badSubdomain("Ormund.io", kPatternMessage)},
      {"ormund_io/x", badSubdomain("ormund_io", kPatternMessage)},
      {"-ormund.io/x", badSubdomain("-ormund.io", kPatternMessage)},
      {"ormund..io/x", badSubdomain("ormund..io", kPatternMessage)},
      {"ormund.io-/x", badSubdomain("ormund.io-", kPatternMessage)},
      {long254 + "/x", badSubdomain(long254, "must be no more than 253 characters")},
      {longBad + "/x", badSubdomain(longBad, std::string("must be no more than 253 characters; ") + kPatternMessage)},
      {"ormund.io/taken", "plugin name ormund.io/taken already exists"},
      {"ormund.io/Taken", ""},  // compared case-sensitively
  };
  for (const Case& c : cases) {
    Result<> got = ValidatePluginName(c.name, existing);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want);
      // Every failure, whichever rule it breaks, must carry a stack.
      EXPECT_TRUE(got.error().HasStack()) << c.name;
    }
  }
}

}  // namespace
}  // namespace calvane::framework
