// The stand-in's authorizer: what a request asks to do, whether a rule
// refuses it, and the answers to SelfSubjectAccessReviews.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "test/tools/fake_apiserver/configmap_store.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_apiserver/http_request_reader.h"

namespace calvane::testing {

// A request as an authorizer sees it.
struct RequestAttributes {
  bool resourceRequest = false;
  std::string verb;
  std::string group;
  std::string resource;
  std::string namespace_;
  std::string name;
  std::string path;  // for non-resource requests
};

inline constexpr char kAccessReviewPath[] = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews";

RequestAttributes AttributesOf(const HttpRequest& request);

// True when a rule of `denied` matches.
bool Refused(const RequestAttributes& attributes, const std::vector<AccessRule>& denied);

// The 403 Status answer for a refused request, worded as real servers do.
ApiAnswer ForbiddenAnswer(const RequestAttributes& attributes);

// The answer to a SelfSubjectAccessReview POST: 201 with the review and its
// status, or 400 for a body that is not one.
ApiAnswer AnswerAccessReview(std::string_view body, const std::vector<AccessRule>& denied);

}  // namespace calvane::testing
