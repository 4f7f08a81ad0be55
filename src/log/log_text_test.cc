#include "src/log/log_text.h"

#include <gtest/gtest.h>

namespace calvane {
namespace {

TEST(QuoteTextTest, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {" 3", R"(" 3")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable UTF-8 stays
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},           // invalid bytes one by one
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Spaces other than U+0020 do not print either.
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xe2\x80\x80", R"("\u2000")"},
      {"\xe2\x80\xaf", R"("\u202f")"},
      {"\xe3\x80\x80", R"("\u3000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvane
