#include "src/kube/typed/text_formats.h"

#include <gtest/gtest.h>

namespace calvane::kube {
namespace {

TEST(IsQuantity, AcceptsTheGrammar) {
  for (const char* text : {"0",   "1",     "250m", "1.5", ".5",  "5.",   "+1",   "-1",      "10Gi",
                           "1Ki", "512Mi", "3Ti",  "2Pi", "1Ei", "100n", "100u", "1k",      "1M",
                           "1G",  "1T",    "1P",   "1E",  "1e3", "1E3",  "1e+3", "1.5e-07", "12345678901234567890"}) {
    EXPECT_TRUE(IsQuantity(text)) << text;
  }
}

TEST(IsQuantity, RefusesOtherText) {
  for (const char* text : {"",    "+",     ".",   "-.",   "Gi",   "1 Gi",  " 1",
                           "1 ",  "1gi",   "1KI", "1K",   "1Kib", "1.5.5", "1e",
                           "1e+", "1e3.5", "1mm", "0x10", "two",  "1,5",   "1e1234567890123456789"}) {
    EXPECT_FALSE(IsQuantity(text)) << text;
  }
}

TEST(IsRfc3339Time, AcceptsValidTimes) {
  for (const char* text :
       {"2024-03-04T10:15:02Z", "2024-02-29T23:59:59Z", "2000-02-29T00:00:00Z", "2024-03-04T10:15:02.123456Z",
        "2024-03-04T10:15:02.1+01:00", "2024-03-04T10:15:02-07:30", "0001-01-01T00:00:00Z"}) {
    EXPECT_TRUE(IsRfc3339Time(text)) << text;
  }
}

TEST(IsRfc3339Time, RefusesInvalidTimes) {
  for (const char* text : {"",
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
                           "2024-03-04T10:15:02ZZ"}) {
    EXPECT_FALSE(IsRfc3339Time(text)) << text;
  }
}

}  // namespace
}  // namespace calvane::kube
