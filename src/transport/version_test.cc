/*
 * Table-checks version negotiation, including which malformed host pieces are reported, and checks
 * the exact quoted report text.
 */
#include "src/transport/version.h"

#include <gtest/gtest.h>

namespace calvane::transport {
namespace {

TEST(VersionTest, NegotiatesAndReportsInvalidPieces) {
  struct Case {
    std::string_view host;
    std::vector<unsigned> offered;
    unsigned want;
    std::vector<std::string> invalid;
  } cases[] = {
      {"", {2}, 2, {}},
      {"1", {2}, 2, {}},
      {"3", {2}, 2, {}},
      {"3,2", {2}, 2, {}},
      {"2, 3", {2}, 2, {" 3"}},
      {"+2", {2}, 2, {}},
      {"2,,x", {2}, 2, {"", "x"}},
      {",", {2}, 2, {"", ""}},
      {"99999999999999999999", {2}, 2, {"99999999999999999999"}},
      {"-9223372036854775808,1", {1, 2, 3}, 1, {}},
      {"2,3", {1, 2, 3}, 3, {}},
      {"2", {1, 2, 3}, 2, {}},
      {"7", {1, 2, 3}, 1, {}},  // none shared: the lowest offered
      {"", {3, 1, 2}, 1, {}},
  };
  // Pieces are not trimmed, so " 3" is invalid. An empty piece counts too, and "," yields two.
  // Twenty nines exceed uint64 and are reported.
  for (const Case& c : cases) {
    VersionChoice got = NegotiateVersion(c.host, c.offered);
    EXPECT_EQ(got.version, c.want) << c.host;
    EXPECT_EQ(got.invalidPieces, c.invalid) << c.host;
  }
}

TEST(VersionTest, ReportQuotesThePieceWithoutLineFeed) {
  // A tab comes back as the escape \t inside the quotes, and no line feed is appended.
  EXPECT_EQ(InvalidVersionReport(" 3"), "server sent invalid plugin version \" 3\"");
  EXPECT_EQ(InvalidVersionReport("a\tb"), "server sent invalid plugin version \"a\\tb\"");
}

}  // namespace
}  // namespace calvane::transport
