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
#include <utility>

#include "src/base/error.h"
#include "src/json/json.h"

namespace calvane::kube {

// An object in the typed form of one core/v1 type. Plain value; not shared.
class TypedObject {
 public:
  // "Pod" or "PersistentVolumeClaim".
  const std::string& TypeName() const { return typeName_; }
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

  // The content, moved out; leaves the object empty.
  json::Object TakeContent() && { return std::move(content_); }

  // Made only by the conversions below.
  TypedObject(std::string typeName, json::Object content)
      : typeName_(std::move(typeName)), content_(std::move(content)) {}

 private:
  std::string typeName_;
  json::Object content_;
};

// Generic object to typed form; a value of the wrong JSON type for its field
// is an error naming the field path and the expected type, such as
//   cannot convert to Pod: field spec.containers: expected array of Container, got string "web"
// Safe to call from any thread; the item is not changed.
//
// Empty and default fields: a field is in the typed form, and so in the
// object converted back, exactly when the item had it with a non-null value
// (or a setter above put it there). Nothing is added: no nulls, no empty
// objects, no defaults. Kept values are written as given, normalised only
// where the field's type demands: integral doubles in integer fields become
// integers, numbers in quantity fields become their text, null list elements
// and map values become their kind's zero value (typed_convert.h has details).
Result<TypedObject> PodFromUnstructured(const Unstructured& item);
Result<TypedObject> PersistentVolumeClaimFromUnstructured(const Unstructured& item);

// Typed form back to a new generic object holding exactly the typed content.
// Never fails: the content was checked when the typed form was made and the
// setters keep it valid. The second form moves the content instead of copying.
Result<Unstructured> ToUnstructured(const TypedObject& object);
Result<Unstructured> ToUnstructured(TypedObject&& object);

}  // namespace calvane::kube
