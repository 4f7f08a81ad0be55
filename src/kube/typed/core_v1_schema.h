// The field tables of the core/v1 types that a Pod or a PersistentVolumeClaim
// reaches, generated into core_v1_schema.generated.cc by tools/typegen.
// Immutable, constant-initialised data; safe to read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace calvane::kube::schema {

// What JSON a field's value (or each element of it) holds.
enum class Kind : std::uint8_t {
  kString,
  kBool,
  kInt32,
  kInt64,
  kNumber,       // any JSON number
  kIntOrString,  // an int32 or a text
  kQuantity,     // a resource quantity text such as "500m" or "1Gi"
  kTime,         // RFC 3339 text (metav1.Time)
  kMicroTime,    // RFC 3339 text with fractional seconds (metav1.MicroTime)
  kFreeForm,     // any JSON, kept as given
  kObject,       // an object of the type Field::ref names
};

// Whether a field holds one value, a list of them, or a map from text keys.
enum class Shape : std::uint8_t { kOne, kArray, kMap };

struct Field {
  std::string_view name;  // the JSON member name
  Kind kind;
  Shape shape;
  std::uint16_t ref;  // index into Types() when kind is kObject
};

struct Type {
  std::string_view name;          // the Kubernetes type name, e.g. "Container"
  std::span<const Field> fields;  // sorted by name in byte order
};

std::span<const Type> Types();
const Type& PodType();
const Type& PersistentVolumeClaimType();

}  // namespace calvane::kube::schema
