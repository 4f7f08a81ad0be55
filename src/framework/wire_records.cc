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

Result<json::Value> decodeHostResource(std::string_view bytes, std::string_view kind) {
  Result<json::Value> document = json::Parse(bytes);
  if (!document) return std::unexpected(Error::Plain(document.error().Text()));
  if (!document->IsObject() && !document->IsNull()) {
    return std::unexpected(
        Error::Plain(fmt::format("cannot decode a JSON {} into a {} resource", typeText(document->type()), kind)));
  }
  return document;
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
  Result<json::Value> document = decodeHostResource(bytes, "Backup");
  if (!document) return std::unexpected(std::move(document.error()));
  return Backup{std::move(*document)};
}

Result<Restore> DecodeRestore(std::string_view bytes) {
  Result<json::Value> document = decodeHostResource(bytes, "Restore");
  if (!document) return std::unexpected(std::move(document.error()));
  return Restore{std::move(*document)};
}

}  // namespace calvane::framework
