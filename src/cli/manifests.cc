/*
 * Turns manifest text into a flat list of Kubernetes objects. ReadObjects reads each path through
 * ReadInput and hands the text to ParseDocuments. ParseDocuments picks JSON when the first
 * non-blank byte is "{" or "[" and splits the text into top-level values before json::Parse;
 * otherwise it loads every YAML document with yaml-cpp and converts the node trees through toJSON,
 * which reads untagged scalars with plainScalar. ObjectsOf then flattens each document with
 * collect, unpacking arrays and List kinds and keeping objects that name a kind. The first failure
 * at any stage ends the whole read, and the error names the source.
 */
#include "src/cli/manifests.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "src/base/sys_error.h"

namespace calvane::cli {
namespace {

// A manifest is never near this; it bounds what a mistaken path costs.
constexpr std::size_t kMaxInputBytes = 256 << 20;
// Deeper YAML nesting than this is refused rather than recursed into.
constexpr int kMaxYAMLDepth = 512;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits a text of JSON values written one after another at the top-level
// value boundaries, aware of strings and their escapes.
Result<std::vector<std::string_view>> splitJSONValues(std::string_view text, std::string_view source) {
  // Only brackets outside strings change the depth, and a backslash skips the next byte so an
  // escaped quote does not end a string. Each piece runs from its opening bracket to the bracket
  // that brings the depth back to zero; checking what lies inside is left to json::Parse.
  std::vector<std::string_view> values;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) break;
    // A value must start with a bracket, so `{"kind":"Pod"} x` is refused at byte 15, where the
    // "x" stands.
    if (text[i] != '{' && text[i] != '[') {
      return std::unexpected(Error::New(fmt::format("{}: expected a JSON object or array at byte {}", source, i)));
    }
    const std::size_t start = i;
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          // Steps past the closing bracket so the piece includes it and scanning resumes after it.
          ++i;
          break;
        }
      }
    }
    // Reached only when the text ends while brackets are still open.
    if (depth != 0) return std::unexpected(Error::New(fmt::format("{}: a JSON value is cut short", source)));
    values.push_back(text.substr(start, i - start));
  }
  return values;
}

// The empty text covers a key with nothing after it, such as "c: ".
bool isNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these spellings count, so "on" and "yes" stay text.
std::optional<bool> boolOf(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<json::Value> numberOf(const std::string& s) {
  auto allOf = [&](std::size_t from, auto pred) {
    return from < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), pred);
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // errno is cleared so that a range error from strtoll or strtoull below is not confused with a
  // value left over from an earlier call.
  errno = 0;
  if (allOf(sign, digit)) {
    char* end = nullptr;
    // A decimal integer beyond the int64 range sets ERANGE and is read as a double instead;
    // 9223372036854775807 still fits and stays an integer.
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0) return json::Value(static_cast<std::int64_t>(v));
    return json::Value(std::strtod(s.c_str(), nullptr));
  }
  // The "0o" and "0x" prefixes are parsed from after the prefix, so "0o17" gives 15 and "0x1F"
  // gives 31. Bad digits or a value above INT64_MAX give nullopt, and the text stays a string
  // rather than being tried as a float.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    bool hex = s[1] == 'x';
    auto ok = [hex](char c) {
      return (c >= '0' && c <= '7') ||
             (hex && ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    if (allOf(2, ok)) {
      unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, hex ? 16 : 8);
      if (errno == 0 && v <= static_cast<unsigned long long>(INT64_MAX)) {
        return json::Value(static_cast<std::int64_t>(v));
      }
    }
    return std::nullopt;
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = sign;
  // At least one digit is needed before or after the dot, so "." and "-" are refused while ".5"
  // and "5." pass.
  std::size_t intDigits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++intDigits;
  std::size_t fracDigits = 0;
  bool dot = i < s.size() && s[i] == '.';
  if (dot) {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++expDigits;
    // An exponent marker needs digits after it, so "2e" stays text.
    if (expDigits == 0) return std::nullopt;
  }
  // Any byte left over, as in "12abc", makes the whole scalar text.
  if (i != s.size()) return std::nullopt;
  double v = std::strtod(s.c_str(), nullptr);
  // A value that overflows, such as "1e400", stays text instead of becoming an infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return json::Value(v);
}

// Null and booleans are tried before numbers; anything none of them accepts is kept as text.
json::Value plainScalar(const std::string& s) {
  if (isNull(s)) return json::Value();
  if (std::optional<bool> b = boolOf(s)) return json::Value(*b);
  if (std::optional<json::Value> n = numberOf(s)) return std::move(*n);
  return json::Value(s);
}

Result<json::Value> toJSON(const YAML::Node& node, int depth, std::string_view source) {
  // depth grows by one for each sequence or map level entered, so deep input fails here instead of
  // recursing further.
  if (depth > kMaxYAMLDepth) return std::unexpected(Error::New(fmt::format("{}: nested too deeply", source)));
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::Value();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      // The non-specific "!" tag, as on a quoted scalar, and an explicit !!str keep the text as
      // written. That is why "true" and "1" in quotes stay strings.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::Value(text);
      if (tag == "?" || tag.empty()) return plainScalar(text);
      // Core-schema tags are read like plain scalars, so a text the tag does not fit becomes
      // whatever plainScalar makes of it rather than an error.
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool" ||
          tag == "tag:yaml.org,2002:null") {
        return plainScalar(text);
      }
      // Any other tag keeps the scalar as text.
      return json::Value(text);
    }
    case YAML::NodeType::Sequence: {
      json::Array array;
      for (const YAML::Node& child : node) {
        Result<json::Value> v = toJSON(child, depth + 1, source);
        if (!v) return v;
        array.push_back(std::move(*v));
      }
      return json::Value(std::move(array));
    }
    case YAML::NodeType::Map: {
      std::vector<json::Object::Member> members;
      for (const auto& entry : node) {
        // Keys become JSON member names, so only scalar keys are accepted; yaml-cpp's mark is
        // 0-based, hence the +1.
        if (!entry.first.IsScalar()) {
          return std::unexpected(
              Error::New(fmt::format("{}:{}: a map key that is not a scalar", source, entry.first.Mark().line + 1)));
        }
        Result<json::Value> v = toJSON(entry.second, depth + 1, source);
        if (!v) return v;
        members.emplace_back(entry.first.Scalar(), std::move(*v));
      }
      return json::Value(json::Object::FromMembers(std::move(members)));
    }
  }
  return json::Value();
}

Result<std::vector<json::Value>> parseYAML(std::string_view text, std::string_view source) {
  std::vector<YAML::Node> nodes;
  try {
    // LoadAll parses every document before any is converted, so a syntax error anywhere fails the
    // whole text. The 0-based mark becomes line:column from 1.
    nodes = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error::New(fmt::format("{}:{}:{}: {}", source, e.mark.line + 1, e.mark.column + 1, e.msg)));
  }
  std::vector<json::Value> docs;
  for (const YAML::Node& node : nodes) {
    Result<json::Value> v = toJSON(node, 0, source);
    if (!v) return std::unexpected(v.error());
    docs.push_back(std::move(*v));
  }
  return docs;
}

bool isListKind(const json::Object& o) {
  // A kind ending in "List" with "items" that is an array or null counts as a list. An object
  // whose kind ends in "List" but has no such items is kept as an ordinary object.
  const json::Value* kind = o.Find("kind");
  const json::Value* items = o.Find("items");
  return kind != nullptr && kind->IsString() && kind->AsString().ends_with("List") && items != nullptr &&
         (items->IsArray() || items->IsNull());
}

Result<> collect(json::Value value, std::string_view source, std::vector<json::Value>& out, int depth) {
  // Null, from an empty document, null items or a null array element, contributes nothing, and
  // this check comes before the depth check. Arrays and Lists may nest eight levels deep.
  if (value.IsNull()) return Ok();
  if (depth > 8) return std::unexpected(Error::New(fmt::format("{}: lists nested too deeply", source)));
  if (json::Array* array = value.GetArray()) {
    for (json::Value& v : *array) {
      if (Result<> r = collect(std::move(v), source, out, depth + 1); !r) return r;
    }
    return Ok();
  }
  json::Object* o = value.GetObject();
  if (o == nullptr) return std::unexpected(Error::New(fmt::format("{}: a document that is not an object", source)));
  // The items are moved out and collected; the List wrapper itself is not kept.
  if (isListKind(*o)) {
    json::Value items = std::move(*o->Find("items"));
    return collect(std::move(items), source, out, depth + 1);
  }
  const json::Value* kind = o->Find("kind");
  // Only a non-empty string kind is accepted.
  if (kind == nullptr || !kind->IsString() || kind->AsString().empty()) {
    return std::unexpected(Error::New(fmt::format("{}: an object without a kind", source)));
  }
  out.push_back(std::move(value));
  return Ok();
}

}  // namespace

Result<std::vector<json::Value>> ParseDocuments(std::string_view text, std::string_view source) {
  std::size_t first = 0;
  while (first < text.size() && isBlank(text[first])) ++first;
  // An empty or all-blank text goes to YAML, which yields no documents.
  if (first < text.size() && (text[first] == '{' || text[first] == '[')) {
    Result<std::vector<std::string_view>> pieces = splitJSONValues(text, source);
    if (!pieces) return std::unexpected(pieces.error());
    std::vector<json::Value> docs;
    for (std::string_view piece : *pieces) {
      Result<json::Value> v = json::Parse(piece);
      // Each piece is parsed on its own, and json::Parse's error text is prefixed with the source.
      if (!v) return std::unexpected(Error::New(fmt::format("{}: {}", source, v.error().Text())));
      docs.push_back(std::move(*v));
    }
    return docs;
  }
  return parseYAML(text, source);
}

Result<std::vector<json::Value>> ObjectsOf(std::vector<json::Value> documents, std::string_view source) {
  std::vector<json::Value> out;
  for (json::Value& doc : documents) {
    if (Result<> r = collect(std::move(doc), source, out, 0); !r) return std::unexpected(r.error());
  }
  return out;
}

Result<std::string> ReadInput(const std::string& path) {
  std::string text;
  // "-" reads standard input to its end.
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  // errno from the failed open supplies the reason text.
  if (!in) return std::unexpected(Error::New(fmt::format("cannot read {}: {}", path, ErrnoText(errno))));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = std::move(buffer).str();
  // The size is checked after the whole file has been read into memory.
  if (text.size() > kMaxInputBytes) return std::unexpected(Error::New(fmt::format("{}: larger than 256 MiB", path)));
  return text;
}

Result<std::vector<json::Value>> ReadObjects(const std::vector<std::string>& paths) {
  std::vector<json::Value> out;
  for (const std::string& path : paths) {
    Result<std::string> text = ReadInput(path);
    if (!text) return std::unexpected(text.error());
    // Errors for "-" name "standard input" rather than the dash.
    std::string source = path == "-" ? "standard input" : path;
    Result<std::vector<json::Value>> docs = ParseDocuments(*text, source);
    if (!docs) return std::unexpected(docs.error());
    Result<std::vector<json::Value>> objects = ObjectsOf(std::move(*docs), source);
    if (!objects) return std::unexpected(objects.error());
    // Objects are appended in path order, and within a path in document order.
    for (json::Value& o : *objects) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace calvane::cli
