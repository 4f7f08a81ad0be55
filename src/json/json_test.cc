/*
 * Tests the JSON parser and encoder and the Unstructured item built on them. Most cases go through
 * roundTrip, which parses and then encodes, so one expected string checks both directions or the
 * error text of whichever step failed. Other tests check that numbers keep integer or double form,
 * that nesting stops at json::kMaxDepth, that json::Check agrees with json::Parse, and that a
 * decoded Unstructured, which holds its text until read, behaves like the eagerly parsed object
 * across copies, edits and concurrent const reads. Two tests also replay every file in the fuzz
 * corpus directory, found through CALVANE_SOURCE_DIR or the build's CALVANE_JSON_SOURCE_DIR.
 */
#include <pthread.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fuzz/fuzz_support.h"
#include "src/json/json.h"

namespace calvane {
namespace {

using ::testing::HasSubstr;

// Either step's failure becomes "error: " plus its text, so a single string comparison covers
// success and failure alike.
std::string roundTrip(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return "error: " + v.error().Text();
  Result<std::string> out = json::Encode(*v);
  if (!out) return "error: " + out.error().Text();
  return *out;
}

// Gives depth opening brackets then as many closing ones, e.g. nested(2) is "[[]]": arrays depth
// levels deep with an empty innermost one.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each input is decoded and encoded again; errors show as "error: <text>".
TEST(JsonTest, RoundTrips) {
  // The expected outputs fix the encoder's rules: integer text within int64 stays exact, doubles
  // print in shortest form with an exponent from 1e21 up and below 1e-6, "-0" is the integer 0
  // while "-0.0" is a double, <, > and & are escaped, invalid UTF-8 becomes replacement
  // characters, and object keys come out sorted with the last duplicate kept.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"3", "3"},
      {"3.0", "3"},
      {"-0", "0"},
      {"-0.0", "-0"},
      {"1.5", "1.5"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1.5e300", "1.5e+300"},
      {"123456.789e3", "123456789"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      // 2^63 is a double; its shortest digits are padded with zeros, as
      // ECMAScript number formatting does.
      {"9223372036854775808", "9223372036854776000"},
      {"18446744073709551616", "18446744073709552000"},
      {"1e400", "error: number 1e400 at offset 0 is out of the range of a 64-bit floating-point value"},
      {R"("<b>&")", R"("\u003cb\u003e\u0026")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u2028")", R"("\u2028")"},
      {R"("\b\f\n\r\t\"\\\/\u0001")", R"("\u0008\u000c\n\r\t\"\\/\u0001")"},
      {"\"\xFF"
       "a\xC3\"",
       "\"\xEF\xBF\xBD"
       "a\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate written in UTF-8
      {"\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83dx\ude00")", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\""},
      {R"("\ud83d\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"( {"b":1, "a":{"d":[true,false,null],"c":""}, "b":2} )", R"({"a":{"c":"","d":[true,false,null]},"b":2})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"", "error: unexpected end of JSON input"},
      {"  ", "error: unexpected end of JSON input"},
      {R"({"a":)", "error: unexpected end of JSON input"},
      {R"({"a":1)", "error: unexpected end of JSON input"},
      {R"("abc)", "error: unexpected end of JSON input"},
      {"[1,", "error: unexpected end of JSON input"},
      {"tru", "error: unexpected end of JSON input"},
      {"-", "error: unexpected end of JSON input"},
      {"x", "error: invalid character 'x' looking for beginning of value at offset 0"},
      {"[1,]", "error: invalid character ']' looking for beginning of value at offset 3"},
      {"{\"a\":1,}", "error: invalid character '}' looking for beginning of object key string at offset 7"},
      {"{\"a\" 1}", "error: invalid character '1' after object key at offset 5"},
      {"[1 2]", "error: invalid character '2' after array element at offset 3"},
      {"1 2", "error: invalid character '2' after top-level value at offset 2"},
      {"01", "error: invalid character '1' after top-level value at offset 1"},
      {"1.", "error: unexpected end of JSON input"},
      {"1.e5", "error: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"\"a\tb\"", "error: invalid character '\\t' in string literal at offset 2"},
      {R"("\x")", "error: invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")", "error: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"nul", "error: unexpected end of JSON input"},
      {"nulL", "error: invalid character 'L' in literal null (expecting 'l') at offset 3"},
  };
  // EXPECT rather than ASSERT, so every failing case is reported in one run, each with its input.
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.in), c.want) << "input: " << c.in;
}

// A decimal point or exponent makes a double even when the value is whole; plain integer text
// stays an int only while it fits int64, and 2^63, one past the maximum, falls back to a double
// that holds it exactly.
TEST(JsonTest, NumbersKeepIntegerOrDouble) {
  EXPECT_TRUE(json::Parse("3")->IsInt());
  EXPECT_TRUE(json::Parse("3.0")->IsDouble());
  EXPECT_TRUE(json::Parse("1e2")->IsDouble());
  EXPECT_EQ(json::Parse("-9223372036854775808")->AsInt(), std::numeric_limits<std::int64_t>::min());
  Result<json::Value> big = json::Parse("9223372036854775808");
  ASSERT_TRUE(big->IsDouble());
  EXPECT_EQ(big->AsDouble(), 9223372036854775808.0);
}

// Exactly kMaxDepth levels of arrays, or of objects, round-trip unchanged, while one level more
// fails; the expected message fixes the limit at 10000.
TEST(JsonTest, NestingLimit) {
  EXPECT_EQ(roundTrip(nested(json::kMaxDepth)), nested(json::kMaxDepth));
  std::string objects;
  // Each pass opens one object with key a; the keys and colons add no depth, only the braces do,
  // so this also sits exactly at the limit.
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(json::kMaxDepth, '}');
  EXPECT_EQ(roundTrip(objects), objects);
  // A million unclosed brackets must fail on depth long before the missing closers matter.
  Result<json::Value> deep = json::Parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().Text(), HasSubstr("exceeded max depth of 10000"));
  // Much deeper input fails the same way without exhausting anything.
  EXPECT_FALSE(json::Parse(std::string(1'000'000, '[')));
}

// Request threads may have small stacks: the deepest accepted document is
// parsed, copied, compared, encoded and freed on one of 256 KiB.
TEST(JsonTest, DeepestDocumentOnASmallStack) {
  // The thread writes its results here and the test reads them after join; changedCopyEqual starts
  // true so a thread that stops early still fails the check on it.
  struct Job {
    std::string text;
    std::string encoded;
    bool copyEqual = false;
    bool changedCopyEqual = true;
  } job{"{\"kind\":\"K\",\"a\":" + nested(json::kMaxDepth - 1) + "}", ""};
  // The object is one level and the arrays kMaxDepth - 1 more, so the innermost array sits exactly
  // at the accepted limit.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    Result<Unstructured> item = DecodeUnstructured(j->text);
    if (!item) return nullptr;
    // Copying, comparing and later destroying this value all walk the full depth on the small
    // stack.
    Unstructured copy = *item;
    j->copyEqual = copy == *item;
    // Change the innermost array of the copy only.
    json::Value* v = copy.Object().Find("a");
    while (!v->AsArray().empty()) v = &v->AsArray()[0];
    v->AsArray().resize(1);  // a null where there was nothing
    j->changedCopyEqual = copy == *item;
    copy = *item;  // assigning over a deep value frees the old one first
    // The change made to the copy was undone by the assignment above, so the encoding must show
    // the original text with keys sorted.
    j->encoded = EncodeUnstructured(copy).value_or("encode failed");
    return nullptr;
  };
  // pthread is used because std::thread has no way to set a stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // "a" sorts before "kind", so the encoded order differs from the input.
  EXPECT_EQ(job.encoded, "{\"a\":" + nested(json::kMaxDepth - 1) + ",\"kind\":\"K\"}");
  EXPECT_TRUE(job.copyEqual);
  EXPECT_FALSE(job.changedCopyEqual);
}

// Each pair differs, if at all, deep inside a member, in a key name, in array length or only in
// number type.
TEST(JsonTest, EqualityLooksAtEveryMember) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {R"({"a":[1,{"b":"x"}],"c":null})", R"({"c":null,"a":[1,{"b":"x"}]})", true},
      {R"({"a":[1,{"b":"x"}]})", R"({"a":[1,{"b":"y"}]})", false},
      {R"({"a":[1,{"b":"x"}]})", R"({"a":[1,{"c":"x"}]})", false},
      {R"({"a":[1,2]})", R"({"a":[1,2,3]})", false},
      {R"({"a":1})", R"({"a":1.0})", false},  // an integer is not a double
      {R"([true,false])", R"([true,false])", true},
  };
  for (const Case& c : cases) {
    // The copy check runs for every case, so copying must keep each nested member equal to its
    // source.
    json::Value a = *json::Parse(c.a), b = *json::Parse(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    json::Value copy = a;
    EXPECT_TRUE(copy == a) << c.a;
  }
}

// The NaN sits in the second element, after 1 could already have been written.
TEST(JsonTest, EncodeRefusesNonFiniteNumbers) {
  json::Array a{json::Value(1), json::Value(std::numeric_limits<double>::quiet_NaN())};
  std::string out = "keep";
  Result<> r = json::EncodeTo(out, json::Value(std::move(a)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  // out still reads "keep", so a failed EncodeTo leaves the destination as it was rather than
  // holding a partial "[1,".
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(json::Encode(json::Value(-std::numeric_limits<double>::infinity())).error().Text(),
            "json: unsupported value: -Inf");
}

TEST(JsonTest, EncodeRepairsInvalidUtf8) {
  std::string out;
  json::AppendQuoted(out, "a\xC0\x80z\x01");
  EXPECT_EQ(out, "\"a\\ufffd\\ufffdz\\u0001\"");
  // A special byte at every position of strings of many lengths, so that
  // every width of the escape scan sees one at its start, middle and end.
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t k = 0; k < n; ++k) {
      std::string in(n, 'a');
      in[k] = '&';
      std::string want = "\"" + std::string(k, 'a') + "\\u0026" + std::string(n - k - 1, 'a') + "\"";
      std::string got;
      json::AppendQuoted(got, in);
      ASSERT_EQ(got, want) << n << " " << k;
    }
  }
  // Quoting a string onto itself.
  std::string self = "<tag>";
  // Source and destination are the same string, so the input must read as it was before anything
  // was appended; the result is the original text followed by its quoted form.
  json::AppendQuoted(self, self);
  EXPECT_EQ(self, "<tag>\"\\u003ctag\\u003e\"");
}

// Set and operator[] insert or replace, Erase reports whether a member was removed, Find gives
// nullptr for an absent key, and encoding lists members in key order whatever the insertion order.
TEST(JsonTest, ObjectKeepsMembersSorted) {
  json::Object o;
  o.Set("b", 1);
  o["a"] = "x";
  o.Set("c", true);
  o.Set("b", 2);
  EXPECT_TRUE(o.Erase("c"));
  EXPECT_FALSE(o.Erase("c"));
  EXPECT_EQ(*json::Encode(json::Value(o)), R"({"a":"x","b":2})");
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(o.Find("b")->AsInt(), 2);
  EXPECT_EQ(o.Find("z"), nullptr);
}

// Check must accept exactly what Parse accepts, with the same error texts,
// and see the top-level "apiVersion" and "kind" as the parsed object holds
// them: an item is checked when it arrives and parsed only when read.
void expectCheckAgreesWithParse(std::string_view text, const std::string& where) {
  // On failure both must fail with the same text; on success the outline must report the same
  // top-level type and strings.
  Result<json::Value> parsed = json::Parse(text);
  Result<json::Outline> outline = json::Check(text);
  ASSERT_EQ(parsed.has_value(), outline.has_value()) << where;
  if (!parsed) {
    EXPECT_EQ(outline.error().Text(), parsed.error().Text()) << where;
    return;
  }
  EXPECT_EQ(outline->type, parsed->type()) << where;
  const json::Object* o = parsed->GetObject();
  // A member counts only when the root is an object and the member's parsed value is a string;
  // anything else is nullopt, which the outline must match.
  auto member = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = o != nullptr ? o->Find(name) : nullptr;
    if (v == nullptr || !v->IsString()) return std::nullopt;
    return v->AsString();
  };
  EXPECT_EQ(outline->apiVersion, member("apiVersion")) << where;
  EXPECT_EQ(outline->kind, member("kind")) << where;
}

TEST(JsonTest, CheckAgreesWithParse) {
  const std::string deep = nested(json::kMaxDepth);
  const std::string tooDeep = nested(json::kMaxDepth + 1);
  // The cases cover duplicate keys whose last value is or is not a string, names and values
  // written with escapes, bad surrogates and bytes, nested lookalike members, non-object roots,
  // each kind of syntax error and both sides of the depth limit.
  const std::string cases[] = {
      R"({"kind":"Pod","apiVersion":"v1","metadata":{"kind":"inner","apiVersion":"x"}})",
      R"({"kind":"A","kind":"B"})",
      R"({"kind":"A","kind":3})",
      R"({"kind":{"kind":"nested"},"apiVersion":["v1"]})",
      R"({"k\u0069nd":"P\u00f6d","apiVersion":"apps\/v1"})",
      R"({"kind":"\ud800x"})",
      "{\"kind\":\"\xff\"}",
      R"({"a":[1,2.5,-0,1e400]})",
      R"({"a":[1,2.5,-0,1e-400]})",
      R"([{"kind":"Pod"}])",
      R"("kind")",
      "3",
      "-1.5e3",
      "true",
      "null",
      "  {}  ",
      "{} x",
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{1:2}",
      "[1 2]",
      "\"\x01\"",
      "\"\\q\"",
      "\"\\u12g4\"",
      "tru",
      "nul",
      "01",
      "1.",
      "1e",
      "-",
      "[\"abc",
      deep,
      tooDeep,
  };
  for (const std::string& c : cases) expectCheckAgreesWithParse(c, c.substr(0, 60));

  // The same corpus as the replay test below, so every kept fuzz input is also checked for
  // agreement.
  const char* root = std::getenv("CALVANE_SOURCE_DIR");
  std::filesystem::path dir =
      std::filesystem::path(root != nullptr ? root : CALVANE_JSON_SOURCE_DIR) / "fuzz/corpus/unstructured";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    expectCheckAgreesWithParse(text.str(), entry.path().string());
  }
}

// An item keeps its text until something reads past its API version and
// kind; whatever reads it then sees what a parse would have given.
TEST(UnstructuredTest, HeldTextBehavesAsTheParsedObject) {
  // kind and apiVersion come after metadata, so reading them cannot rely on their being first in
  // the text.
  const std::string text =
      R"({"metadata":{"name":"p","annotations":{"a":"1"}},"kind":"Pod","apiVersion":"v1","spec":{"x":3.0}})";
  Result<Unstructured> held = DecodeUnstructured(text);
  ASSERT_TRUE(held) << held.error().Text();
  Result<json::Value> parsed = json::Parse(text);
  ASSERT_TRUE(parsed);
  // The eager item, built from the parsed object, is what every check on the held item compares
  // against.
  const Unstructured eager(parsed->AsObject());

  // The copy, comparison and encoding come before GetName, so they start from an item that has
  // read only kind and API version, and each must still match the eager one.
  EXPECT_EQ(held->GetKind(), "Pod");
  EXPECT_EQ(held->GetAPIVersion(), "v1");
  Unstructured copy = *held;
  EXPECT_EQ(copy, eager);
  // spec.x is written 3.0 but both encodings print it as 3.
  EXPECT_EQ(*EncodeUnstructured(*held), *EncodeUnstructured(eager));
  EXPECT_EQ(held->GetName(), "p");

  // Changes made through any accessor land on the built object.
  Result<Unstructured> changed = DecodeUnstructured(text);
  ASSERT_TRUE(changed);
  // Setting the kind on a held item must keep the API version read from the text.
  changed->SetKind("Other");
  EXPECT_EQ(changed->GetKind(), "Other");
  EXPECT_EQ(changed->GetAPIVersion(), "v1");
  Result<Unstructured> annotated = DecodeUnstructured(text);
  ASSERT_TRUE(annotated);
  // SetAnnotations replaces the whole map, so a disappears and only b remains.
  annotated->SetAnnotations({{"b", "2"}});
  EXPECT_EQ(*EncodeUnstructured(*annotated),
            R"({"apiVersion":"v1","kind":"Pod","metadata":{"annotations":{"b":"2"},"name":"p"},"spec":{"x":3}})");

  // A non-string apiVersion reads as empty rather than failing the decode.
  Result<Unstructured> noVersion = DecodeUnstructured(R"({"kind":"K","apiVersion":7})");
  ASSERT_TRUE(noVersion);
  EXPECT_EQ(noVersion->GetAPIVersion(), "");
  Result<Unstructured> lastKindWins = DecodeUnstructured(R"({"kind":"A","kind":"B"})");
  ASSERT_TRUE(lastKindWins);
  EXPECT_EQ(lastKindWins->GetKind(), "B");
  // The last kind is null, so decoding fails even though an earlier kind was a string; the message
  // quotes the whole input.
  Result<Unstructured> lastKindNotText = DecodeUnstructured(R"({"kind":"A","kind":null})");
  ASSERT_FALSE(lastKindNotText);
  EXPECT_EQ(lastKindNotText.error().Text(), R"(Object 'Kind' is missing in '{"kind":"A","kind":null}')");
}

// Const access builds the object on first read; like any const object, a held
// item is read from many threads at once (the thread sanitizer build checks
// that this is free of races).
TEST(UnstructuredTest, ConstReadsFromManyThreadsAtOnce) {
  // Twenty rounds, each with a freshly decoded item that has not yet been built, give the
  // first-read build more chances to race.
  const std::string text = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","annotations":{"a":"1"}}})";
  for (int round = 0; round < 20; ++round) {
    Result<Unstructured> decoded = DecodeUnstructured(text);
    ASSERT_TRUE(decoded);
    const Unstructured& item = *decoded;
    std::vector<std::string> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      // t is captured by value and the rest by reference; each reader writes only its own slot of
      // seen, so seen needs no lock.
      readers.emplace_back([&, t] {
        Unstructured copy = item;  // copies race with the build too
        auto annotations = item.GetAnnotations();
        // GetAnnotations gives a result whose value is an optional; both must be present before
        // key a is read, otherwise "?" marks the miss.
        seen[t] = item.GetKind() + "/" + item.GetName() + "/" + copy.GetName() + "/" +
                  (annotations && *annotations ? (*annotations)->at("a") : "?") + "/" +
                  EncodeUnstructured(item).value_or("?");
      });
    }
    for (std::thread& r : readers) r.join();
    for (const std::string& s : seen) {
      EXPECT_EQ(s, R"(Pod/p/p/1/{"apiVersion":"v1","kind":"Pod","metadata":{"annotations":{"a":"1"},"name":"p"}})");
    }
  }
}

// Only kind is required: an empty string, a non-string or a non-object root fails, but an array
// root fails with an unmarshal error, and a parse error passes through with its own text.
TEST(UnstructuredTest, DecodeRequiresKind) {
  struct Case {
    std::string in, wantError;
  } cases[] = {
      {R"({"apiVersion":"v1"})", R"(Object 'Kind' is missing in '{"apiVersion":"v1"}')"},
      {R"({"kind":""})", R"(Object 'Kind' is missing in '{"kind":""}')"},
      {R"({"kind":3})", R"(Object 'Kind' is missing in '{"kind":3}')"},
      {"null", "Object 'Kind' is missing in 'null'"},
      {"[1]", "json: cannot unmarshal array into an object"},
      {"{", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Result<Unstructured> u = DecodeUnstructured(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Text(), c.wantError);
  }
}

TEST(UnstructuredTest, AccessorsAndReencoding) {
  Result<Unstructured> u =
      DecodeUnstructured(R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"ns",)"
                         R"("annotations":{"b":"<2>","a":"1"}},"spec":{"x":3.0}})");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->GetKind(), "Pod");
  EXPECT_EQ(u->GetAPIVersion(), "v1");
  EXPECT_EQ(u->GetName(), "p");
  EXPECT_EQ(u->GetNamespace(), "ns");
  auto annotations = u->GetAnnotations();
  ASSERT_TRUE(annotations && *annotations);
  // The map comes back ordered by key; the encoding below escapes the angle brackets in the value.
  EXPECT_EQ(**annotations, (std::map<std::string, std::string>{{"a", "1"}, {"b", "<2>"}}));
  EXPECT_EQ(*EncodeUnstructured(*u),
            R"({"apiVersion":"v1","kind":"Pod","metadata":{"annotations":{"a":"1","b":"\u003c2\u003e"},)"
            R"("name":"p","namespace":"ns"},"spec":{"x":3}})");

  // Both changes must show in the next encoding while name, namespace and spec stay untouched.
  u->SetAnnotations({{"k", "v"}});
  u->SetKind("Other");
  EXPECT_EQ(*EncodeUnstructured(*u),
            R"({"apiVersion":"v1","kind":"Other","metadata":{"annotations":{"k":"v"},"name":"p","namespace":"ns"},)"
            R"("spec":{"x":3}})");

  // A default item encodes as an empty object and reports annotations as present-but-absent;
  // setting an empty map creates both metadata and an empty annotations object.
  Unstructured empty;
  EXPECT_EQ(*EncodeUnstructured(empty), "{}");
  EXPECT_EQ(*empty.GetAnnotations(), std::nullopt);
  empty.SetAnnotations({});
  EXPECT_EQ(*EncodeUnstructured(empty), R"({"metadata":{"annotations":{}}})");
}

TEST(UnstructuredTest, AnnotationsOfTheWrongType) {
  struct Case {
    std::string in, wantError;
  } cases[] = {
      {R"({"kind":"K","metadata":{"annotations":{"a":"x","b":5}}})",
       ".metadata.annotations accessor error: contains non-string value in the map under key \"b\": 5 is of the "
       "type int64, expected string"},
      {R"({"kind":"K","metadata":{"annotations":[1]}})",
       ".metadata.annotations accessor error: [1] is of the type []interface {}, expected map[string]interface {}"},
      {R"({"kind":"K","metadata":"m"})",
       ".metadata.annotations accessor error: \"m\" is of the type string, expected map[string]interface {}"},
  };
  // Decoding succeeds because kind is present; only the annotations accessor fails, naming the
  // offending value and type.
  for (const Case& c : cases) {
    Result<Unstructured> u = DecodeUnstructured(c.in);
    ASSERT_TRUE(u);
    auto a = u->GetAnnotations();
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().Text(), c.wantError);
  }
  // A null annotations member reads as no annotations, not as an error.
  Result<Unstructured> nullAnnotations = DecodeUnstructured(R"({"kind":"K","metadata":{"annotations":null}})");
  EXPECT_EQ(*nullAnnotations->GetAnnotations(), std::nullopt);
}

// Every input the fuzzer kept: decoding gives an item or an error, and an
// item's encoding survives another trip unchanged (a double -0 comes back as
// the integer 0, so only from the second trip on).
TEST(UnstructuredTest, FuzzCorpusReplays) {
  // The test harness names the source tree; the build's own record of it
  // serves when the test runs by hand.
  const char* root = std::getenv("CALVANE_SOURCE_DIR");
  std::filesystem::path dir =
      std::filesystem::path(root != nullptr ? root : CALVANE_JSON_SOURCE_DIR) / "fuzz/corpus/unstructured";
  // Without this check a wrong path would surface only as an exception from the directory
  // iterator.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Result<Unstructured> item = DecodeUnstructured(text.str());
    if (!item) {
      // An input may fail to decode, but its error must carry text.
      EXPECT_FALSE(item.error().Text().empty()) << entry.path();
      continue;
    }
    ++decoded;
    Result<std::string> first = EncodeUnstructured(*item);
    ASSERT_TRUE(first) << entry.path();
    Result<Unstructured> again = DecodeUnstructured(*first);
    ASSERT_TRUE(again) << entry.path() << ": " << again.error().Text();
    Result<std::string> second = EncodeUnstructured(*again);
    ASSERT_TRUE(second) << entry.path();
    // A double -0 encodes as -0 the first time and decodes back as the integer 0, so the first two
    // encodings may differ only when the item holds one.
    if (!fuzz::HasNegativeZero(item->Object())) {
      EXPECT_EQ(*second, *first) << entry.path();
    }
    // By the second encoding any -0 is gone, so this trip must reproduce it exactly for every
    // input.
    Result<Unstructured> third = DecodeUnstructured(*second);
    ASSERT_TRUE(third) << entry.path();
    EXPECT_EQ(EncodeUnstructured(*third).value_or(""), *second) << entry.path();
  }
  // At least one corpus file must decode, or the round-trip checks above would never have run.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace calvane
