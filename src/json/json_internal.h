// Helpers shared by the JSON parser and encoder; not part of the interface.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/json/json.h"

namespace calvane::json::internal {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at `p`, or 0 when
// the bytes there are not one. Surrogates and overlong forms are ill-formed,
// and every byte of an ill-formed sequence is replaced on its own, so callers
// skip one byte after a 0.
// REQUIRES: p < end.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && cont(p[1])) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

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
