/*
 * Tests FieldChanges and DescribeFieldChanges together by comparing the printed lines against
 * expected text. It covers removed, added and changed leaves, an unchanged item giving no changes,
 * annotation maps emptied entirely, whole objects added in one line, and values cut to a given
 * width.
 */
#include "src/cli/item_diff.h"

#include <gtest/gtest.h>

namespace calvane::cli {
namespace {

// A text that fails to parse is reported as a test failure and returns a null value, so the rest
// of the test still runs.
json::Value parse(const char* text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? std::move(*v) : json::Value();
}

TEST(ItemDiffTest, FieldChangesByPath) {
  json::Value before = parse(R"({"metadata":{"name":"p","uid":"9","annotations":{"mac":"aa","a.b/c":"1","keep":"k"}},
                                  "spec":{"containers":[{"name":"x"}],"nodeName":"n1"}})");
  json::Value after = parse(R"({"metadata":{"name":"p","annotations":{"keep":"k"},"labels":{"app":"a"}},
                                 "spec":{"containers":[{"name":"y"}],"nodeName":"n1"}})");
  std::vector<std::string> lines = DescribeFieldChanges(FieldChanges(before, after));
  // "name" and "nodeName" are equal on both sides and give no line. The containers list differs
  // deep inside, but lists compare as a whole, so it is one "~" line with both full values.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(- metadata.annotations[a.b/c]: "1")",
                       R"(- metadata.annotations.mac: "aa")",
                       R"(+ metadata.labels.app: "a")",
                       R"(- metadata.uid: "9")",
                       R"(~ spec.containers: [{"name":"x"}] -> [{"name":"y"}])",
                   }));
  EXPECT_TRUE(FieldChanges(before, before).empty());

  // Annotations that go whole are named one by one, as when some stay; an
  // object with objects or arrays inside comes and goes in one line.
  before = parse(R"({"metadata":{"annotations":{"mac":"aa","uuid":"u1"}}})");
  after = parse(R"({"metadata":{},"status":{"conditions":[{"type":"Ready"}]}})");
  EXPECT_EQ(DescribeFieldChanges(FieldChanges(before, after)), (std::vector<std::string>{
                                                                   R"(- metadata.annotations.mac: "aa")",
                                                                   R"(- metadata.annotations.uuid: "u1")",
                                                                   R"(+ status: {"conditions":[{"type":"Ready"}]})",
                                                               }));

  // Long values are cut short.
  std::string longText(200, 'x');
  json::Object o;
  o.Set("v", longText);
  // Going from an empty object to {"v": ...} makes "v" an added leaf, so there is exactly one "+"
  // line.
  std::vector<std::string> cut = DescribeFieldChanges(FieldChanges(json::Value(json::Object()), json::Value(o)), 20);
  ASSERT_EQ(cut.size(), 1u);
  // At width 20 the 202-character JSON value keeps its first 17 characters (the opening quote and
  // 16 x's), and "..." brings it to 20.
  EXPECT_EQ(cut[0], "+ v: \"xxxxxxxxxxxxxxxx...");
}

}  // namespace
}  // namespace calvane::cli
