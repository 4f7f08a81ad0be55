/*
 * Asks the API server for its version and for SelfSubjectAccessReview answers through an
 * ApiClient, and turns the JSON replies into ServerVersion and AccessAnswer. textOf and flagOf
 * read missing or mistyped members as empty text or false. Because of that, errors come only from
 * the client call itself or from a reply that lacks its top-level object. reviewBody builds the
 * POST body from an AccessQuestion.
 */
#include "src/kube/server_queries.h"

#include <fmt/format.h>

namespace calvane::kube {
namespace {

constexpr char kAccessReviewPath[] = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews";

// A missing member or a non-string value gives "", so {"gitVersion": 3} reads as an empty version.
std::string textOf(const json::Object& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  const std::string* s = v == nullptr ? nullptr : v->GetString();
  return s == nullptr ? std::string() : *s;
}

bool flagOf(const json::Object& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  // Only a JSON true counts; a missing member, null or the string "true" all give false.
  return v != nullptr && v->IsBool() && v->AsBool();
}

json::Value reviewBody(const AccessQuestion& q) {
  json::Object attributes;
  attributes.Set("verb", q.verb);
  json::Object spec;
  // A non-empty path makes a non-resource question, and group, resource and namespace are then
  // ignored: {verb "get", path "/apis"} sends spec.nonResourceAttributes {verb, path}.
  if (!q.path.empty()) {
    attributes.Set("path", q.path);
    spec.Set("nonResourceAttributes", std::move(attributes));
  } else {
    // An empty namespace is left out, which asks the question cluster-wide; group and resource are
    // always sent, even when empty.
    if (!q.namespace_.empty()) attributes.Set("namespace", q.namespace_);
    attributes.Set("group", q.group);
    attributes.Set("resource", q.resource);
    spec.Set("resourceAttributes", std::move(attributes));
  }
  json::Object body;
  body.Set("apiVersion", "authorization.k8s.io/v1");
  body.Set("kind", "SelfSubjectAccessReview");
  body.Set("spec", std::move(spec));
  return json::Value(std::move(body));
}

}  // namespace

Result<ServerVersion> GetServerVersion(ApiClient& client) {
  Result<json::Value> doc = client.GetJSON("/version");
  if (!doc) return std::unexpected(doc.error());
  const json::Object* o = doc->GetObject();
  // An object with neither member still succeeds, with both strings empty.
  if (o == nullptr) return std::unexpected(Error::Plain("GET /version: the answer is not a JSON object"));
  return ServerVersion{textOf(*o, "gitVersion"), textOf(*o, "platform")};
}

Result<AccessAnswer> ReviewAccess(ApiClient& client, const AccessQuestion& question) {
  Result<json::Value> doc = client.PostJSON(kAccessReviewPath, reviewBody(question));
  if (!doc) return std::unexpected(doc.error());
  const json::Object* root = doc->GetObject();
  const json::Value* status = root == nullptr ? nullptr : root->Find("status");
  // A reply that is not an object, or whose status is missing or not an object, fails; within
  // status every member is optional.
  if (status == nullptr || !status->IsObject()) {
    return std::unexpected(Error::Plain("the SelfSubjectAccessReview answer has no status"));
  }
  const json::Object& s = status->AsObject();
  AccessAnswer answer{flagOf(s, "allowed"), flagOf(s, "denied"), textOf(s, "reason")};
  // evaluationError fills the reason only when the authorizer gave none; allowed and denied stay
  // as the server set them.
  if (std::string error = textOf(s, "evaluationError"); !error.empty() && answer.reason.empty()) {
    answer.reason = std::move(error);
  }
  return answer;
}

}  // namespace calvane::kube
