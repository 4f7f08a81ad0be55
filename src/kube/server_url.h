// The parts of an API server address.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace calvane::kube {

struct ServerURL {
  std::string scheme;  // "https" or "http"
  std::string host;    // without brackets
  std::string port;    // always set: the scheme's default when absent
  std::string prefix;  // path before the API paths, "" or "/..." without a trailing "/"

  // "[host]" for IPv6 addresses, else host.
  std::string HostForURL() const;

  bool operator==(const ServerURL&) const = default;
};

// Accepts "scheme://host[:port][/prefix]"; refuses other schemes, user
// information, queries and fragments.
Result<ServerURL> ParseServerURL(std::string_view url);

// Percent-escapes one path segment or query value: everything but the
// unreserved characters.
std::string EscapePathSegment(std::string_view segment);

}  // namespace calvane::kube
