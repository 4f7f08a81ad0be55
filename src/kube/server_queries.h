// Questions an operator's tools ask the API server about itself: its version,
// and whether this identity may do something (SelfSubjectAccessReview).
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/kube/api_client.h"

namespace calvane::kube {

// The answer of /version.
struct ServerVersion {
  std::string gitVersion;  // "v1.29.3", or "" when the server leaves it out
  std::string platform;    // "linux/amd64"
};

Result<ServerVersion> GetServerVersion(ApiClient& client);

// What to ask about: a verb on a resource (with group and namespace), or, when
// `path` is set, a verb on a non-resource URL such as "/apis".
struct AccessQuestion {
  std::string verb;
  std::string group;  // empty for the core group
  std::string resource;
  std::string namespace_;
  std::string path;
};

struct AccessAnswer {
  bool allowed = false;
  bool denied = false;  // an explicit denial, not merely no rule allowing it
  std::string reason;   // the authorizer's words, often empty
};

// Creates a SelfSubjectAccessReview: the API server answers for the identity
// the client authenticates as. Fails when the review itself cannot be made.
Result<AccessAnswer> ReviewAccess(ApiClient& client, const AccessQuestion& question);

}  // namespace calvane::kube
