/*
 * Builds the text of a failed typed conversion. It names schema kinds and field shapes, describes
 * the JSON value found, and renders the Failure's step list as a path. formatPath walks the
 * innermost-first steps in reverse so that the path reads from the top-level type down.
 * FailureText joins type name, path, expected and got into one sentence. quoted shortens long
 * string values without splitting a UTF-8 character.
 */
#include "src/kube/typed/conversion_failure.h"

#include <fmt/format.h>

namespace calvane::kube {
namespace {

using schema::Kind;
using schema::Shape;

// Byte limit for string values in Describe; map keys in paths are never cut.
constexpr std::size_t kMaxQuotedText = 40;

// A text in quotes, a long one cut at a character boundary so that error
// texts stay valid UTF-8.
std::string quoted(std::string_view text, std::size_t limit) {
  // The limit counts bytes. A continuation byte (10xxxxxx) at the cut point moves the cut back.
  // For "aéz" with limit 2, text[2] is the second byte of "é", so the cut becomes 1 and the result
  // is "\"a...\"".
  if (text.size() <= limit) return fmt::format("\"{}\"", text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("\"{}...\"", text.substr(0, cut));
}

// Field names are joined by dots while indices and keys attach in brackets, so steps
// {containerPort, 1, ports, 0, containers, spec} give "spec.containers[0].ports[1].containerPort".
std::string formatPath(const std::vector<Step>& innermostFirst) {
  std::string path;
  for (auto it = innermostFirst.rbegin(); it != innermostFirst.rend(); ++it) {
    switch (it->what) {
      case Step::What::kField:
        if (!path.empty()) path += '.';
        path += it->text;
        break;
      case Step::What::kIndex:
        path += fmt::format("[{}]", it->index);
        break;
      // Keys are shown whole: a cut one would not name the entry.
      case Step::What::kKey:
        // A limit equal to the key's own size never cuts it.
        path += fmt::format("[{}]", quoted(it->text, it->text.size()));
        break;
    }
  }
  return path;
}

}  // namespace

// ref matters only for kObject, where it indexes Types(); other kinds ignore it.
std::string KindName(Kind kind, std::uint16_t ref) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kNumber:
      return "number";
    case Kind::kIntOrString:
      return "int32 or string";
    case Kind::kQuantity:
      return "quantity";
    case Kind::kTime:
    case Kind::kMicroTime:
      return "RFC 3339 time";
    case Kind::kFreeForm:
      return "any JSON value";
    case Kind::kObject:
      return fmt::format("{} object", schema::Types()[ref].name);
  }
  return "unknown";
}

std::string FieldName(const schema::Field& field) {
  // Elements of arrays and maps use the bare type name ("array of Container"), while a single
  // object reads "Container object" through KindName.
  std::string element =
      field.kind == Kind::kObject ? std::string(schema::Types()[field.ref].name) : KindName(field.kind, field.ref);
  switch (field.shape) {
    case Shape::kOne:
      return KindName(field.kind, field.ref);
    case Shape::kArray:
      return "array of " + element;
    case Shape::kMap:
      return "map of string to " + element;
  }
  // Reached only for a Shape value outside the enum's named ones.
  return element;
}

std::string Describe(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::kNull:
      return "null";
    case json::Value::Type::kBool:
      return value.AsBool() ? "boolean true" : "boolean false";
    case json::Value::Type::kInt:
      return fmt::format("number {}", value.AsInt());
    case json::Value::Type::kDouble:
      // A double such as 80.5 prints as "number 80.5".
      return fmt::format("number {}", value.AsDouble());
    case json::Value::Type::kString:
      // String values are cut at kMaxQuotedText bytes.
      return "string " + quoted(value.AsString(), kMaxQuotedText);
    case json::Value::Type::kArray:
      return "array";
    case json::Value::Type::kObject:
      return "object";
  }
  return "unknown";
}

std::string FailureText(const schema::Type& type, const Failure& failure) {
  // The path starts below `type`, so the type name is not repeated inside it.
  return fmt::format("cannot convert to {}: field {}: expected {}, got {}", type.name, formatPath(failure.path),
                     failure.expected, failure.got);
}

}  // namespace calvane::kube
