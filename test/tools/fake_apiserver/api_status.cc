/*
 * Writes v1 Status failure bodies as hand-built JSON, so the members always come in the order
 * kind, apiVersion, metadata, status, message, reason, details, code. Both StatusBody overloads go
 * through statusBody, and only the one given details passes a non-null pointer. StandardReason
 * maps an HTTP code to the reason word that goes with it.
 */
#include "test/tools/fake_apiserver/api_status.h"

#include <fmt/format.h>

#include "src/json/json.h"

namespace calvane::testing {
namespace {

std::string statusBody(int code, std::string_view reason, std::string_view message, const StatusDetails* details) {
  std::string out = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":)";
  json::AppendQuoted(out, message);
  if (!reason.empty()) {
    out += R"(,"reason":)";
    json::AppendQuoted(out, reason);
  }
  if (details != nullptr) {
    out += R"(,"details":{)";
    // sep starts empty so the first detail written gets no leading comma. Empty fields are
    // skipped, so details whose fields are all empty still write "details":{}.
    const char* sep = "";
    for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"name", &details->name},
                              {"group", &details->group},
                              {"kind", &details->kind}}) {
      if (value->empty()) continue;
      out += fmt::format(R"({}"{}":)", sep, key);
      json::AppendQuoted(out, *value);
      sep = ",";
    }
    out += "}";
  }
  // The {} is the code, and "}}" is fmt's escape for one "}", which closes the top-level object.
  out += fmt::format(R"(,"code":{}}})", code);
  return out;
}

}  // namespace

std::string StatusBody(int code, std::string_view reason, std::string_view message) {
  return statusBody(code, reason, message, nullptr);
}

std::string StatusBody(int code, std::string_view reason, std::string_view message, const StatusDetails& details) {
  return statusBody(code, reason, message, &details);
}

// The empty default makes statusBody leave "reason" out of the body.
std::string_view StandardReason(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

}  // namespace calvane::testing
