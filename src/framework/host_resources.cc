/*
 * Validates the host's Backup and Restore JSON before wrapping it. json::Check reports only the
 * top-level type, objects and null pass, and the bytes are kept as text in the resource.
 */
#include "src/framework/host_resources.h"

#include <fmt/format.h>

#include "src/json/json.h"

namespace calvane::framework {
namespace {

// Names a JSON type for the refusal message; integers and doubles both read as "number".
std::string_view typeText(json::Value::Type type) {
  switch (type) {
    case json::Value::Type::kNull:
      return "null";
    case json::Value::Type::kBool:
      return "boolean";
    case json::Value::Type::kInt:
    case json::Value::Type::kDouble:
      return "number";
    case json::Value::Type::kString:
      return "string";
    case json::Value::Type::kArray:
      return "array";
    case json::Value::Type::kObject:
      return "object";
  }
  return "value";
}

// Checked, not built: nothing reads the host's resources.
Result<std::string> decodeHostResource(std::string_view bytes, std::string_view kind) {
  Result<json::Outline> outline = json::Check(bytes);
  // Copies only the text into a plain error, so the parser's error brings no stack along.
  if (!outline) return std::unexpected(Error::Plain(outline.error().Text()));
  // For example, the bytes "[1]" fail with "cannot decode a JSON array into a Backup resource".
  if (outline->type != json::Value::Type::kObject && outline->type != json::Value::Type::kNull) {
    return std::unexpected(
        Error::Plain(fmt::format("cannot decode a JSON {} into a {} resource", typeText(outline->type), kind)));
  }
  return std::string(bytes);
}

}  // namespace

Result<Backup> DecodeBackup(std::string_view bytes) {
  Result<std::string> document = decodeHostResource(bytes, "Backup");
  if (!document) return std::unexpected(std::move(document.error()));
  return Backup{std::move(*document)};
}

Result<Restore> DecodeRestore(std::string_view bytes) {
  Result<std::string> document = decodeHostResource(bytes, "Restore");
  if (!document) return std::unexpected(std::move(document.error()));
  return Restore{std::move(*document)};
}

}  // namespace calvane::framework
