// Errors made from the API server's failed answers.
#pragma once

#include <string_view>

#include "src/base/error.h"

namespace calvane::kube {

// The error of an answer with a non-success HTTP status, carrying an
// ApiStatus payload. A Status body gives reason, code and message (the text
// of the error); any other body gives the usual text for the HTTP status.
Error StatusError(long httpStatus, std::string_view body);

}  // namespace calvane::kube
