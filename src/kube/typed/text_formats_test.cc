/*
 * Table tests of IsQuantity: one list of texts that must pass and one that must fail, each failure
 * reporting its text.
 */
#include "src/kube/typed/text_formats.h"

#include <gtest/gtest.h>

namespace calvane::kube {
namespace {

TEST(IsQuantity, AcceptsTheGrammar) {
  // "12345678901234567890" is beyond int64 yet passes, since only exponent digits are bounded.
  for (const char* text : {"0",   "1",     "250m", "1.5", ".5",  "5.",   "+1",   "-1",      "10Gi",
                           "1Ki", "512Mi", "3Ti",  "2Pi", "1Ei", "100n", "100u", "1k",      "1M",
                           "1G",  "1T",    "1P",   "1E",  "1e3", "1E3",  "1e+3", "1.5e-07", "12345678901234567890"}) {
    EXPECT_TRUE(IsQuantity(text)) << text;
  }
}

TEST(IsQuantity, RefusesOtherText) {
  // "1e1234567890123456789" has 19 exponent digits, one over the limit; "1K" fails because decimal
  // kilo is lowercase.
  for (const char* text : {"",    "+",     ".",   "-.",   "Gi",   "1 Gi",  " 1",
                           "1 ",  "1gi",   "1KI", "1K",   "1Kib", "1.5.5", "1e",
                           "1e+", "1e3.5", "1mm", "0x10", "two",  "1,5",   "1e1234567890123456789"}) {
    EXPECT_FALSE(IsQuantity(text)) << text;
  }
}

}  // namespace
}  // namespace calvane::kube
