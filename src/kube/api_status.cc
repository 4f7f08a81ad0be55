/*
 * Turns a failed Kubernetes API answer, given as its HTTP status code and body, into an Error that
 * carries an ApiStatus, and classifies such errors afterwards. StatusError starts from a generic
 * status for the HTTP code. If the body parses as a JSON object whose kind is "Status", it takes
 * the code, reason and message from that object instead. IsNotFound and IsAlreadyExists read back
 * the attached ApiStatus, and an Error without one matches neither.
 */
#include "src/kube/api_status.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "src/json/json.h"
#include "src/kube/status_error.h"

namespace calvane::kube {
namespace {

// The reasons the API server defines. An empty reason is not among them, so
// a bare 404 counts as "not found".
constexpr std::array<std::string_view, 19> kKnownReasons = {
    "Unauthorized",
    "Forbidden",
    "NotFound",
    "AlreadyExists",
    "Conflict",
    "Gone",
    "Invalid",
    "ServerTimeout",
    "StoreReadError",
    "Timeout",
    "TooManyRequests",
    "BadRequest",
    "MethodNotAllowed",
    "NotAcceptable",
    "RequestEntityTooLarge",
    "UnsupportedMediaType",
    "InternalError",
    "Expired",
    "ServiceUnavailable",
};

// Fallback reason and message for one HTTP code, used when the body gives no Status or gives one
// without a message.
struct Generic {
  long code;
  std::string_view reason;
  std::string_view message;
};

// What Kubernetes clients say when a failed answer carries no Status.
constexpr Generic kGeneric[] = {
    {400, "BadRequest", "the server rejected our request for an unknown reason"},
    {401, "Unauthorized", "the server has asked for the client to provide credentials"},
    {403, "Forbidden", "the server does not allow access to the requested resource"},
    {404, "NotFound", "the server could not find the requested resource"},
    {405, "MethodNotAllowed", "the server does not allow this method on the requested resource"},
    {406, "NotAcceptable", "the server was unable to respond with a content type that the client supports"},
    {409, "Conflict", "the server reported a conflict"},
    {410, "Gone", "the server has asked for the client to discard the requested resource"},
    {413, "RequestEntityTooLarge", "the server has rejected the request because it is too large"},
    {415, "UnsupportedMediaType", "the server was unable to accept the content type of the request"},
    {422, "Invalid", "the server rejected our request due to an error in our request"},
    {429, "TooManyRequests", "the server has received too many requests and has asked us to try again later"},
    {500, "InternalError", "an error on the server has prevented the request from succeeding"},
    {503, "ServiceUnavailable", "the server is currently unable to handle the request"},
    {504, "Timeout",
     "the server was unable to return a response in the time allotted, but may still be processing the request"},
};

// Scans the table for an exact code match. An unlisted code, such as 418, gets an empty reason and
// a message that quotes the number.
ApiStatus genericStatus(long code) {
  for (const Generic& g : kGeneric) {
    if (g.code == code) return ApiStatus{static_cast<int>(code), std::string(g.reason), std::string(g.message)};
  }
  return ApiStatus{
      static_cast<int>(code), "",
      fmt::format("the server responded with the status code {} but did not return more information", code)};
}

// A reason outside this list, including the empty one, counts as unknown.
bool isKnownReason(std::string_view reason) {
  return std::find(kKnownReasons.begin(), kKnownReasons.end(), reason) != kKnownReasons.end();
}

}  // namespace

// If the body is not JSON, not an object, or not of kind "Status", the generic status for
// httpStatus is returned unchanged.
Error StatusError(long httpStatus, std::string_view body) {
  ApiStatus status = genericStatus(httpStatus);
  if (Result<json::Value> doc = json::Parse(body); doc && doc->IsObject()) {
    const json::Object& o = doc->AsObject();
    const json::Value* kind = o.Find("kind");
    if (kind != nullptr && kind->IsString() && kind->AsString() == "Status") {
      const json::Value* code = o.Find("code");
      const json::Value* reason = o.Find("reason");
      const json::Value* message = o.Find("message");
      // A code beyond 32 bits is not one: its low bits could say anything.
      bool hasCode = code != nullptr && code->IsInt() && code->AsInt() != 0 && code->AsInt() >= INT32_MIN &&
                     code->AsInt() <= INT32_MAX;
      // A missing, non-integer or zero code falls back to the HTTP status.
      status.code = hasCode ? static_cast<int>(code->AsInt()) : static_cast<int>(httpStatus);
      // The generic reason is dropped even when the Status has no reason, so IsNotFound must then
      // rely on the code alone.
      status.reason = reason != nullptr && reason->IsString() ? reason->AsString() : std::string();
      // With no message, HTTP 500 carrying body code 409 gets "the server reported a conflict".
      // When the codes match, the generic message already in place is kept.
      if (message != nullptr && message->IsString() && !message->AsString().empty()) {
        status.message = message->AsString();
      } else if (status.code != httpStatus) {
        status.message = genericStatus(status.code).message;
      }
    }
  }
  // Copies the message before status is moved into the Error, so both keep the text.
  std::string text = status.message;
  return Error::Plain(std::move(text)).With(std::move(status));
}

bool IsNotFound(const Error& error) {
  const ApiStatus* status = error.Find<ApiStatus>();
  if (status == nullptr) return false;
  // A 404 counts only if its reason is empty or unknown. For example, 404 with reason "Forbidden"
  // is not "not found".
  return status->reason == "NotFound" || (!isKnownReason(status->reason) && status->code == 404);
}

bool IsAlreadyExists(const Error& error) {
  const ApiStatus* status = error.Find<ApiStatus>();
  // Only the reason is checked, so a bare 409 does not count.
  return status != nullptr && status->reason == "AlreadyExists";
}

}  // namespace calvane::kube
