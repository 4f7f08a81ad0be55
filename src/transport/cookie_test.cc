/*
 * Checks that the cookie comparison accepts only an exact byte-for-byte match, and pins the
 * refusal text's size and line count.
 */
#include "src/transport/cookie.h"

#include <gtest/gtest.h>

namespace calvane::transport {
namespace {

TEST(CookieTest, MatchesOnlyTheExactValue) {
  struct Case {
    std::string_view got;
    bool match;
  } cases[] = {
      {"ormnd", true},
      {"", false},
      {"ormnd\n", false},
      {"ormn", false},
      {"Ormnd", false},
      {"ormnD", false},
      {std::string_view("ormnd\0", 6), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieMatches(c.got, "ormnd"), c.match) << c.got;
}

// The byte count is pinned so any edit to the refusal wording shows up here.
TEST(CookieTest, RefusalIsThreeLinesOf168Bytes) {
  EXPECT_EQ(kRefusalText.size(), 168u);
  EXPECT_EQ(std::count(kRefusalText.begin(), kRefusalText.end(), '\n'), 3);
  EXPECT_EQ(kRefusalText.back(), '\n');
}

}  // namespace
}  // namespace calvane::transport
