/*
 * Tests ParseDocuments followed by ObjectsOf, on both YAML and JSON input. One test checks how
 * YAML scalars become JSON types. A table of cases checks multi-document YAML, Lists, concatenated
 * JSON values and arrays. A table of failures checks that each error message starts with the
 * expected prefix.
 */
#include "src/cli/manifests.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace calvane::cli {
namespace {

std::string encoded(const json::Value& v) {
  Result<std::string> text = json::Encode(v);
  // "?" marks a value that fails to encode, so the comparison fails visibly.
  return text ? *text : "?";
}

std::vector<std::string> encodedAll(const std::vector<json::Value>& values) {
  std::vector<std::string> out;
  for (const json::Value& v : values) out.push_back(encoded(v));
  return out;
}

TEST(ManifestsTest, YAMLScalarsReadAsKubectlWritesThem) {
  // What `kubectl get -o yaml` prints: texts that would read as something
  // else are quoted; numbers and booleans are plain.
  constexpr char kYAML[] = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: ormund-calvane-plugin-blocked-resources-list
  resourceVersion: "812"
  annotations:
    note: |
      two
      lines
data:
  deployments.apps: "true"
  cronjobs.batch: yes
  jobs.batch: "1"
  empty: ""
  tilde: "~"
numbers: [3, -4, 0x1F, 0o17, 1.5, 2e3, .5, 9223372036854775807, 1e400, 12abc]
flags: [true, False, TRUE, on]
nothing: {a: ~, b: null, c: }
tagged: !!str 42
)";
  Result<std::vector<json::Value>> docs = ParseDocuments(kYAML, "test.yaml");
  ASSERT_TRUE(docs) << docs.error().Text();
  ASSERT_EQ(docs->size(), 1u);
  const json::Object& o = (*docs)[0].AsObject();
  // The expected text lists the keys alphabetically, not in the YAML's order. Every quoted value
  // stays a string, and "yes" is text because only true/false spellings are booleans.
  EXPECT_EQ(encoded(*o.Find("data")),
            R"({"cronjobs.batch":"yes","deployments.apps":"true","empty":"","jobs.batch":"1","tilde":"~"})");
  EXPECT_EQ(o.Find("metadata")->AsObject().Find("resourceVersion")->AsString(), "812");
  EXPECT_EQ(o.Find("metadata")->AsObject().Find("annotations")->AsObject().Find("note")->AsString(), "two\nlines\n");
  // Traced: 0x1F is 31, 0o17 is 15, 2e3 prints as 2000, and .5 as 0.5. 1e400 overflows and 12abc
  // has trailing letters, so both stay text.
  EXPECT_EQ(encoded(*o.Find("numbers")), R"([3,-4,31,15,1.5,2000,0.5,9223372036854775807,"1e400","12abc"])");
  EXPECT_EQ(encoded(*o.Find("flags")), R"([true,false,true,"on"])");
  // "c:" with nothing after it reads as null, like "~" and "null".
  EXPECT_EQ(encoded(*o.Find("nothing")), R"({"a":null,"b":null,"c":null})");
  // The explicit !!str tag keeps 42 as text.
  EXPECT_EQ(o.Find("tagged")->AsString(), "42");
}

TEST(ManifestsTest, DocumentsListsAndJSON) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // the objects, encoded
  };
  const std::string pod = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a"}})";
  const std::string claim = R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"b"}})";
  // The empty document between the two "---" lines parses as null and yields no object. The List
  // case has JSON flow objects as YAML items. The typed PodList is unwrapped through its "items"
  // too.
  for (const Case& c : std::vector<Case>{
           {"YAML documents, an empty one among them",
            "kind: Pod\napiVersion: v1\nmetadata: {name: a}\n---\n---\n"
            "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata:\n  name: b\n",
            {pod, claim}},
           {"a YAML List",
            "apiVersion: v1\nkind: List\nitems:\n- " + pod + "\n- " + claim + "\nmetadata: {}\n",
            {pod, claim}},
           {"a typed list in JSON", R"({"apiVersion":"v1","kind":"PodList","items":[)" + pod + "]}", {pod}},
           {"JSON values one after another", "\n " + pod + "\n" + claim + "\n", {pod, claim}},
           {"a JSON array", "[" + pod + "," + claim + "]", {pod, claim}},
           {"strings holding braces",
            R"({"kind":"Pod","metadata":{"name":"}{\"]"}})",
            {R"({"kind":"Pod","metadata":{"name":"}{\"]"}})"}},
           {"an empty List", R"({"kind":"List","items":null})", {}},
           {"nothing at all", "", {}},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::vector<json::Value>> docs = ParseDocuments(c.text, "in");
    ASSERT_TRUE(docs) << docs.error().Text();
    Result<std::vector<json::Value>> objects = ObjectsOf(std::move(*docs), "in");
    ASSERT_TRUE(objects) << objects.error().Text();
    EXPECT_EQ(encodedAll(*objects), c.want);
  }
}

TEST(ManifestsTest, Failures) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each want is a prefix of the error. The unclosed flow fails at 3:1, past the end of the text.
  // A trailing comma passes the split but fails json::Parse. A YAML sequence of numbers and a lone
  // scalar are not objects.
  for (const Case& c : std::vector<Case>{
           {"kind: Pod\nmetadata: [unclosed\n", "f.yaml:3:1: "},
           {R"({"kind":"Pod")", "f.yaml: a JSON value is cut short"},
           {R"({"kind":"Pod"} x)", "f.yaml: expected a JSON object or array at byte 15"},
           {R"({"kind":"Pod",})", "f.yaml: "},
           {"metadata: {name: a}\n", "f.yaml: an object without a kind"},
           {"- 1\n- 2\n", "f.yaml: a document that is not an object"},
           {"just text\n", "f.yaml: a document that is not an object"},
       }) {
    SCOPED_TRACE(c.text);
    Result<std::vector<json::Value>> docs = ParseDocuments(c.text, "f.yaml");
    Result<std::vector<json::Value>> objects =
        docs ? ObjectsOf(std::move(*docs), "f.yaml") : Result<std::vector<json::Value>>(std::unexpected(docs.error()));
    ASSERT_FALSE(objects);
    EXPECT_TRUE(objects.error().Text().starts_with(c.want)) << objects.error().Text();
  }
}

}  // namespace
}  // namespace calvane::cli
