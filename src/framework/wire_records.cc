#include "src/framework/wire_records.h"

#include <fmt/format.h>

#include "src/json/json.h"

namespace calvane::framework {
namespace {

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
  if (!outline) return std::unexpected(Error::Plain(outline.error().Text()));
  if (outline->type != json::Value::Type::kObject && outline->type != json::Value::Type::kNull) {
    return std::unexpected(
        Error::Plain(fmt::format("cannot decode a JSON {} into a {} resource", typeText(outline->type), kind)));
  }
  return std::string(bytes);
}

}  // namespace

generated::ResourceSelector ResourceSelectorToProto(const ResourceSelector& selector) {
  generated::ResourceSelector out;
  out.mutable_includednamespaces()->Add(selector.IncludedNamespaces.begin(), selector.IncludedNamespaces.end());
  out.mutable_excludednamespaces()->Add(selector.ExcludedNamespaces.begin(), selector.ExcludedNamespaces.end());
  out.mutable_includedresources()->Add(selector.IncludedResources.begin(), selector.IncludedResources.end());
  out.mutable_excludedresources()->Add(selector.ExcludedResources.begin(), selector.ExcludedResources.end());
  out.set_selector(selector.LabelSelector);
  return out;
}

generated::ResourceIdentifier ResourceIdentifierToProto(const ResourceIdentifier& id) {
  generated::ResourceIdentifier out;
  out.set_group(id.GroupResource.Group);
  out.set_resource(id.GroupResource.Resource);
  out.set_namespace_(id.Namespace);
  out.set_name(id.Name);
  return out;
}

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
