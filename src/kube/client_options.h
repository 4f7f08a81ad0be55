// Client constructors that take the request limits explicitly (tests and
// benchmarks tighten or loosen them); the limits live with the HTTP client.
#pragma once

#include <memory>

#include "src/base/error.h"
#include "src/kube/api_client.h"
#include "src/kube/cached_mapper.h"
#include "src/kube/http_client.h"

namespace calvane::kube {

Result<std::unique_ptr<ApiClient>> NewApiClient(const ClientConfig& config, const RequestOptions& options);
Result<std::unique_ptr<CachedMapper>> NewCachedMapper(const ClientConfig& config, const RequestOptions& options);

}  // namespace calvane::kube
