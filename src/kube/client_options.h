// Limits of requests to the API server, and client constructors that take
// them explicitly (tests and benchmarks tighten or loosen them).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "src/base/error.h"
#include "src/kube/api_client.h"
#include "src/kube/cached_mapper.h"

namespace calvane::kube {

// The whole request, connection and TLS handshake included. A hung API
// server costs a call this long, never a hang.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// Larger bodies are refused: nothing this program reads comes near it.
inline constexpr std::size_t kMaxResponseBytes = 16 << 20;

struct RequestOptions {
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  std::size_t maxResponseBytes = kMaxResponseBytes;
  // false: every request opens its own connection with a full TLS handshake
  // (for measuring what pooling saves).
  bool reuseConnections = true;
};

Result<std::unique_ptr<ApiClient>> NewApiClient(const ClientConfig& config, const RequestOptions& options);
Result<std::unique_ptr<CachedMapper>> NewCachedMapper(const ClientConfig& config, const RequestOptions& options);

}  // namespace calvane::kube
