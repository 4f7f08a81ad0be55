// Typed forms of the core/v1 Pod and PersistentVolumeClaim.
//
// Converting a generic object into a typed form keeps exactly the fields that
// the Kubernetes core/v1 API defines for that type, at every depth, checks that
// each kept value has its field's JSON type, and drops every other member.
// Converting back makes a new generic object.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "src/common/error.h"
#include "src/common/json.h"

namespace calvane::kube {

// An object in the typed form of one core/v1 type. Plain value; not shared.
class TypedObject {
 public:
  // "Pod" or "PersistentVolumeClaim".
  const std::string& TypeName() const { return type_name_; }
  // The pruned content, apiVersion and kind included.
  const json::Object& Content() const { return content_; }

  std::string Name() const;
  std::string Namespace() const;
  std::map<std::string, std::string> Labels() const;
  // nullopt when the object has no annotations.
  std::optional<std::map<std::string, std::string>> Annotations() const;
  // Replaces the annotations; nullopt removes them.
  void SetAnnotations(const std::optional<std::map<std::string, std::string>>& annotations);
  // Replaces the whole metadata by one that holds only these fields (empty
  // name/namespace/labels and nullopt annotations are left out).
  void ReplaceMetadata(const std::string& name, const std::string& namespace_,
                       const std::map<std::string, std::string>& labels,
                       const std::optional<std::map<std::string, std::string>>& annotations);

  // Made only by the conversions below.
  TypedObject(std::string type_name, json::Object content)
      : type_name_(std::move(type_name)), content_(std::move(content)) {}

 private:
  std::string type_name_;
  json::Object content_;
};

// Generic object to typed form; a value of the wrong JSON type for its field
// is an error naming the field.
Result<TypedObject> PodFromUnstructured(const Unstructured& item);
Result<TypedObject> PersistentVolumeClaimFromUnstructured(const Unstructured& item);

// Typed form back to a new generic object.
Result<Unstructured> ToUnstructured(const TypedObject& object);

}  // namespace calvane::kube
