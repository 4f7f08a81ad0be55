// The API server's Status answers and the tests callers make on them.
#pragma once

#include <string>

#include "src/base/error.h"

namespace calvane::kube {

// The API server's Status answer, attached to errors of failed calls as their
// payload (Error::With), so it survives wrapping.
struct ApiStatus {
  int code = 0;        // HTTP status
  std::string reason;  // "NotFound", "AlreadyExists", ...
  std::string message;
};

// True when the error, or one it wraps, is the API server saying "not found":
// reason NotFound, or a non-standard reason with code 404.
bool IsNotFound(const Error& error);
// Likewise for "already exists" (reason AlreadyExists).
bool IsAlreadyExists(const Error& error);

}  // namespace calvane::kube
