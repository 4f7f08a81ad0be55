/*
 * Builds TypedObject values by running ConvertToType with the Pod or PersistentVolumeClaim schema,
 * then reads and rewrites the metadata of the content that was kept. Lookups go through helpers
 * that turn a missing member into null or "", so the readers never fail. The setters write labels
 * and annotations as objects of string values built from sorted maps, the same shape the
 * conversion leaves. ToUnstructured wraps the content, copying it or moving it, and always returns
 * a value.
 */
#include "src/kube/typed/typed_object.h"

#include <utility>
#include <vector>

#include "src/kube/typed/core_v1_schema.h"
#include "src/kube/typed/typed_convert.h"

namespace calvane::kube {
namespace {

// Null when the member is absent; otherwise GetObject's result is returned, so a caller needs a
// single null check.
const json::Object* memberObject(const json::Object& object, std::string_view name) {
  const json::Value* value = object.Find(name);
  return value == nullptr ? nullptr : value->GetObject();
}

// Returns "" for a null object, a missing member, or a member GetString gives no text for. This is
// why Name and Namespace are "" on an item without metadata.
std::string memberText(const json::Object* object, std::string_view name) {
  if (object == nullptr) return "";
  const json::Value* value = object->Find(name);
  const std::string* text = value == nullptr ? nullptr : value->GetString();
  return text == nullptr ? "" : *text;
}

// The conversion made every label and annotation value a text.
std::map<std::string, std::string> textMap(const json::Object& object) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object) {
    // A value that is not a string is skipped. The hint at end() costs nothing extra when members
    // arrive in key order, and a repeated key keeps its first value.
    if (const std::string* text = value.GetString()) out.emplace_hint(out.end(), key, *text);
  }
  return out;
}

// std::map iterates in key order, so FromMembers gets the members already sorted.
json::Object textObject(const std::map<std::string, std::string>& map) {
  std::vector<json::Object::Member> members;
  members.reserve(map.size());
  for (const auto& [key, value] : map) members.emplace_back(key, json::Value(value));
  return json::Object::FromMembers(std::move(members));
}

// A failed conversion passes its error through unchanged; on success the schema's name, for
// example "Pod", becomes the TypeName.
Result<TypedObject> convert(const schema::Type& type, const Unstructured& item) {
  Result<json::Object> content = ConvertToType(type, item.Object());
  if (!content) return std::unexpected(std::move(content.error()));
  return TypedObject(std::string(type.name), std::move(*content));
}

}  // namespace

std::string TypedObject::Name() const { return memberText(memberObject(content_, "metadata"), "name"); }

std::string TypedObject::Namespace() const { return memberText(memberObject(content_, "metadata"), "namespace"); }

// Absent and empty labels both give an empty map, whereas Annotations tells the two apart with
// nullopt and {}.
std::map<std::string, std::string> TypedObject::Labels() const {
  const json::Object* metadata = memberObject(content_, "metadata");
  const json::Object* labels = metadata == nullptr ? nullptr : memberObject(*metadata, "labels");
  return labels == nullptr ? std::map<std::string, std::string>() : textMap(*labels);
}

std::optional<std::map<std::string, std::string>> TypedObject::Annotations() const {
  const json::Object* metadata = memberObject(content_, "metadata");
  const json::Object* annotations = metadata == nullptr ? nullptr : memberObject(*metadata, "annotations");
  if (annotations == nullptr) return std::nullopt;
  return textMap(*annotations);
}

// With nullopt, only an existing "annotations" member is erased and the rest of metadata stays.
// Otherwise a missing or non-object metadata is first replaced by {}, so {"spec":{}} with
// {"a":"1"} becomes {"metadata":{"annotations":{"a":"1"}},"spec":{}}.
void TypedObject::SetAnnotations(const std::optional<std::map<std::string, std::string>>& annotations) {
  json::Value* metadata = content_.Find("metadata");
  if (!annotations) {
    if (metadata != nullptr && metadata->IsObject()) metadata->AsObject().Erase("annotations");
    return;
  }
  if (metadata == nullptr || !metadata->IsObject()) {
    content_.Set("metadata", json::Object());
    // Looked up again so the pointer refers to the object Set has just stored.
    metadata = content_.Find("metadata");
  }
  metadata->AsObject().Set("annotations", textObject(*annotations));
}

void TypedObject::ReplaceMetadata(const std::string& name, const std::string& namespace_,
                                  const std::map<std::string, std::string>& labels,
                                  const std::optional<std::map<std::string, std::string>>& annotations) {
  // The members are pushed in the fixed order annotations, labels, name, namespace, so FromMembers
  // receives them sorted by name.
  std::vector<json::Object::Member> members;  // in name order
  if (annotations) members.emplace_back("annotations", textObject(*annotations));
  if (!labels.empty()) members.emplace_back("labels", textObject(labels));
  if (!name.empty()) members.emplace_back("name", json::Value(name));
  if (!namespace_.empty()) members.emplace_back("namespace", json::Value(namespace_));
  // The whole metadata is replaced, so every other member, such as managedFields, is dropped.
  content_.Set("metadata", json::Object::FromMembers(std::move(members)));
}

Result<TypedObject> PodFromUnstructured(const Unstructured& item) { return convert(schema::PodType(), item); }

Result<TypedObject> PersistentVolumeClaimFromUnstructured(const Unstructured& item) {
  return convert(schema::PersistentVolumeClaimType(), item);
}

// Never returns an error; this form copies the content and leaves `object` usable.
Result<Unstructured> ToUnstructured(const TypedObject& object) { return Unstructured(object.Content()); }

Result<Unstructured> ToUnstructured(TypedObject&& object) { return Unstructured(std::move(object).TakeContent()); }

}  // namespace calvane::kube
