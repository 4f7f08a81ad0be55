/*
 * Turns a fake API server request into the attributes an authorizer sees, decides whether a deny
 * rule matches them, and words the answers. AttributesOf reads the attributes from the URL path.
 * Refused matches them against AccessRules, where an empty rule field matches anything.
 * ForbiddenAnswer builds the 403 Status. AnswerAccessReview takes the attributes from a
 * SelfSubjectAccessReview body instead and reports "allowed" by the same Refused check.
 */
#include "test/tools/fake_apiserver/access_rules.h"

#include <algorithm>
#include <cctype>
#include <span>

#include <fmt/format.h>

#include "src/json/json.h"
#include "test/tools/fake_apiserver/api_status.h"

namespace calvane::testing {
namespace {

constexpr char kUser[] = "system:serviceaccount:calvane:calvane-test";

// Splits on '/' and drops the empty pieces that a leading, doubled or trailing slash would give.
// For example, "/api/v1/pods/" gives ["api", "v1", "pods"].
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    if (slash != 0) out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// named chooses between get and list, and between delete and deletecollection. Any other method is
// lowercased as it stands, so "OPTIONS" becomes "options".
std::string verbOf(std::string_view method, bool named) {
  if (method == "GET" || method == "HEAD") return named ? "get" : "list";
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return named ? "delete" : "deletecollection";
  std::string verb(method);
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::tolower(c); });
  return verb;
}

std::string textAt(const json::Object& o, std::string_view name) {
  const json::Value* v = o.Find(name);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// A trailing '*' turns the pattern into a prefix test, so "/apis*" matches "/apis/apps/v1". Any
// other pattern must equal the path exactly.
bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  }
  return pattern == path;
}

}  // namespace

RequestAttributes AttributesOf(const HttpRequest& request) {
  RequestAttributes a;
  std::vector<std::string_view> parts = segments(request.path);
  // /api/<version>/... and /apis/<group>/<version>/... name resources; the
  // shorter paths are discovery documents, which are non-resource URLs.
  std::size_t rest = 0;
  // "/api/v1/pods" has 3 segments and "/apis/apps/v1/deployments" has 4. "/api/v1" and
  // "/apis/apps/v1" fall short and stay with rest at 0.
  if (parts.size() >= 3 && parts[0] == "api") {
    rest = 2;
  } else if (parts.size() >= 4 && parts[0] == "apis") {
    a.group = std::string(parts[1]);
    rest = 3;
  }
  if (rest == 0) {
    a.path = request.path;
    a.verb = verbOf(request.method, true);
    if (a.verb == "list") a.verb = "get";
    return a;
  }
  a.resourceRequest = true;
  std::span<std::string_view> tail(parts.begin() + rest, parts.end());
  // "/api/v1/namespaces/shop" names the Namespace object itself, so it has a name but no
  // namespace_. In "/api/v1/namespaces/shop/pods/x" the first two segments set namespace_, and the
  // tail becomes ["pods", "x"].
  if (tail.size() >= 2 && tail[0] == "namespaces") {
    if (tail.size() == 2) {
      a.resource = "namespaces";
      a.name = std::string(tail[1]);
      a.verb = verbOf(request.method, true);
      return a;
    }
    a.namespace_ = std::string(tail[1]);
    tail = tail.subspan(2);
  }
  // tail holds at least one segment here. Segments after the name, such as "log" in pods/x/log,
  // are not recorded, so a subresource is authorized as its parent resource.
  a.resource = std::string(tail[0]);
  if (tail.size() >= 2) a.name = std::string(tail[1]);
  a.verb = verbOf(request.method, !a.name.empty());
  return a;
}

// A rule with a path applies only to non-resource requests. A rule without one applies only to
// resource requests, where an empty resource or namespace_ matches any value. The group and the
// name are never compared.
bool Refused(const RequestAttributes& a, const std::vector<AccessRule>& denied) {
  return std::any_of(denied.begin(), denied.end(), [&](const AccessRule& rule) {
    if (!rule.verb.empty() && rule.verb != a.verb) return false;
    if (!rule.path.empty()) return !a.resourceRequest && pathMatches(rule.path, a.path);
    if (!a.resourceRequest) return false;
    return (rule.resource.empty() || rule.resource == a.resource) &&
           (rule.namespace_.empty() || rule.namespace_ == a.namespace_);
  });
}

ApiAnswer ForbiddenAnswer(const RequestAttributes& a) {
  if (!a.resourceRequest) {
    return {403, StatusBody(403, "Forbidden",
                            fmt::format(R"(forbidden: User "{}" cannot {} path "{}")", kUser, a.verb, a.path))};
  }
  // Example: GET /api/v1/namespaces/shop/pods/x gives `pods "x" is forbidden: User ... cannot get
  // resource "pods" in API group "" in the namespace "shop"`. The details carry the plural
  // resource name in their kind field.
  std::string what = a.name.empty() ? a.resource : fmt::format("{} \"{}\"", a.resource, a.name);
  std::string where =
      a.namespace_.empty() ? "at the cluster scope" : fmt::format("in the namespace \"{}\"", a.namespace_);
  std::string message = fmt::format(R"({} is forbidden: User "{}" cannot {} resource "{}" in API group "{}" {})", what,
                                    kUser, a.verb, a.resource, a.group, where);
  return {403, StatusBody(403, "Forbidden", message, StatusDetails{a.name, a.group, a.resource})};
}

ApiAnswer AnswerAccessReview(std::string_view body, const std::vector<AccessRule>& denied) {
  auto bad = [](std::string_view why) { return ApiAnswer{400, StatusBody(400, "BadRequest", why)}; };
  Result<json::Value> doc = json::Parse(body);
  if (!doc || !doc->IsObject()) return bad("the request body is not a JSON object");
  const json::Value* spec = doc->AsObject().Find("spec");
  if (spec == nullptr || !spec->IsObject()) return bad("spec: Required value");
  RequestAttributes a;
  // resourceAttributes is checked first, so a spec that has both attribute kinds is judged on its
  // resource attributes.
  if (const json::Value* r = spec->AsObject().Find("resourceAttributes"); r != nullptr && r->IsObject()) {
    const json::Object& o = r->AsObject();
    a.resourceRequest = true;
    a.verb = textAt(o, "verb");
    a.group = textAt(o, "group");
    a.resource = textAt(o, "resource");
    a.namespace_ = textAt(o, "namespace");
    a.name = textAt(o, "name");
  } else if (const json::Value* n = spec->AsObject().Find("nonResourceAttributes"); n != nullptr && n->IsObject()) {
    a.verb = textAt(n->AsObject(), "verb");
    a.path = textAt(n->AsObject(), "path");
  } else {
    return bad("spec: Invalid value: exactly one of nonResourceAttributes or resourceAttributes must be specified");
  }

  // The reply echoes the spec, has a null creationTimestamp and reports "allowed" as the opposite
  // of Refused. If encoding fails, the body falls back to "{}" and the code is still 201.
  json::Object status;
  status.Set("allowed", !Refused(a, denied));
  json::Object metadata;
  metadata.Set("creationTimestamp", json::Value());
  json::Object review;
  review.Set("kind", "SelfSubjectAccessReview");
  review.Set("apiVersion", "authorization.k8s.io/v1");
  review.Set("metadata", std::move(metadata));
  review.Set("spec", *spec);
  review.Set("status", std::move(status));
  Result<std::string> encoded = json::Encode(json::Value(std::move(review)));
  return {201, encoded ? std::move(*encoded) : std::string("{}")};
}

}  // namespace calvane::testing
