// The v1 Status documents an API server answers failures with.
#pragma once

#include <string>
#include <string_view>

namespace calvane::testing {

// What a Status names in its "details": a resource's name and its kind as the
// plural resource name ("configmaps"), as real servers fill it.
struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
};

// A failure Status with its members in the order real servers write them.
// An empty reason is left out, as it is on the wire.
std::string StatusBody(int code, std::string_view reason, std::string_view message);
std::string StatusBody(int code, std::string_view reason, std::string_view message, const StatusDetails& details);

// The reason a real server gives with `code` ("NotFound" for 404, ...); empty
// for codes without one.
std::string_view StandardReason(int code);

}  // namespace calvane::testing
