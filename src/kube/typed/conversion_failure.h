// How a failed typed-form conversion is described: where in the item, what
// the field wants, and what it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/json/json.h"
#include "src/kube/typed/core_v1_schema.h"

namespace calvane::kube {

// One step of a field path: a member name, a list index or a map key.
struct Step {
  enum class What { kField, kIndex, kKey } what;
  std::string_view text;  // field name (table data) or map key (the item's)
  std::size_t index = 0;
};

// A failed conversion. The path is collected innermost first while the
// failure travels up, so that a successful walk never builds one. Map keys
// point into the item, which must outlive the failure.
struct Failure {
  std::string expected;
  std::string got;
  std::vector<Step> path;
};

// What one value of `kind` is called: "int32", "quantity", "Container object".
std::string KindName(schema::Kind kind, std::uint16_t ref);
// What a field's whole value is called: "array of Container", "map of string to quantity".
std::string FieldName(const schema::Field& field);
// A value as error texts show it: `string "web"`, `number 80.5`, `object`.
std::string Describe(const json::Value& value);

// "cannot convert to Pod: field spec.containers[0].ports[1].containerPort:
// expected int32, got string \"80\""
std::string FailureText(const schema::Type& type, const Failure& failure);

}  // namespace calvane::kube
