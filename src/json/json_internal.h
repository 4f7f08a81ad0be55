// Helpers shared by the JSON parser and encoder; not part of the interface.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/base/utf8.h"
#include "src/json/json.h"

namespace calvane::json::internal {

using calvane::Utf8SequenceLength;

// Construction in place, for the parser: no temporaries to move around.
struct Access {
  template <class T, class... Args>
  static T& Emplace(Value& v, Args&&... args) {
    return v.v_.template emplace<T>(std::forward<Args>(args)...);
  }
  static std::vector<Object::Member>& Members(Object& o) { return o.members_; }
};

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Encode of an object into a new string, sized from earlier encodings.
Result<std::string> EncodeObject(const Object& object);

// The name of a value's type in error texts.
std::string_view TypeName(const Value& value);

}  // namespace calvane::json::internal
