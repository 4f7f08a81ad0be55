// The table-driven walk that turns a generic object into the content of a
// typed form.
#pragma once

#include "src/base/error.h"
#include "src/json/json.h"
#include "src/kube/typed/core_v1_schema.h"

namespace calvane::kube {

// Copies from `object` exactly the members that `type` defines, at every
// depth, checking each value against its field and normalising it; every
// other member is dropped silently. Safe to call from any thread.
//
// What the result holds: a member is there exactly when the input had it with
// a value other than null; nothing is added (no nulls, empty objects or
// defaults). Values are kept as given except that a double with an integral
// value in an integer field becomes an integer, a number in a quantity field
// becomes its text ("0.5", "2"), and a null element of a list or value of a
// map becomes the zero value of its kind ("", 0, false, "0", {}; null for
// times and free-form values).
//
// Fails on a value of the wrong JSON type for its field, a fractional or
// out-of-range integer, a text that is no quantity or RFC 3339 time, with
//   cannot convert to <Type>: field <path>: expected <what>, got <what>
// e.g. `cannot convert to Pod: field spec.containers[0].ports[1].containerPort:
// expected int32, got string "80"`.
Result<json::Object> ConvertToType(const schema::Type& type, const json::Object& object);

}  // namespace calvane::kube
