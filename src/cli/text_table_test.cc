/*
 * Checks that WrapText splits text into lines no wider than the given width, breaking at spaces,
 * after '.' and '/', or mid-word when nothing else fits, and starts each continuation line with
 * the given indent. It also checks that FitColumn keeps every rendered line of a table within the
 * width by wrapping one column.
 */
#include "src/cli/text_table.h"

#include <sstream>

#include <gtest/gtest.h>

namespace calvane::cli {
namespace {

using Lines = std::vector<std::string>;

TEST(TextTableTest, WrapText) {
  struct Case {
    std::string text;
    std::size_t width;
    Lines want;
  };
  for (const Case& c : std::vector<Case>{
           {"", 10, {""}},
           {"short", 10, {"short"}},
           {"two words fit", 13, {"two words fit"}},
           {"two words wrap here", 10, {"two words", "  wrap", "  here"}},
           {"volumehealth.storage.kubernetes.io/health",
            20,
            {"volumehealth.", "  storage.", "  kubernetes.io/", "  health"}},
           {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "  klmnopqr", "  stuvwxyz"}},
       }) {
    EXPECT_EQ(WrapText(c.text, c.width, "  "), c.want) << c.text;
    // Checks the width bound separately, so a failure names the overlong line even when the whole
    // expected list differs.
    for (const std::string& line : WrapText(c.text, c.width, "  ")) EXPECT_LE(line.size(), c.width) << line;
  }
}

TEST(TextTableTest, FitColumnKeepsTheTableWithinItsWidth) {
  TextTable table({"ITEM", "WHAT"});
  table.AddRow({{"Pod", "shop/web"}, {"annotations removed: mac, tembro-system-vm-uuid, vnet.tembro.io/attachment"}});
  table.AddLine({"Claim", "-"});
  table.FitColumn(1, 40);
  std::istringstream lines(table.Render());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 40u) << line;
    ++count;
  }
  EXPECT_GT(count, 5) << table.Render();
}

}  // namespace
}  // namespace calvane::cli
