// A client for tests and benchmarks of the stand-in API servers, on the
// program's own connection and answer parser: one connection kept alive
// across requests, the server's CA trusted, a bearer token sent, bodies sent
// whole or chunked, "Expect: 100-continue" for bodies over 1 MiB.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/kube/http_connection.h"
#include "src/kube/server_url.h"

namespace calvane::testing {

// Not thread-safe: use one per thread.
class TestHttpsClient {
 public:
  struct Reply {
    long status = 0;
    std::string body;
  };

  // An empty token sends no Authorization header.
  static Result<std::unique_ptr<TestHttpsClient>> New(std::string url, std::string caPem, std::string token);
  TestHttpsClient(const TestHttpsClient&) = delete;
  TestHttpsClient& operator=(const TestHttpsClient&) = delete;

  // A transport failure (refused, reset, timed out, empty reply) is an error;
  // any HTTP status is a reply.
  Result<Reply> Get(std::string_view path);
  // Sends `body` with Content-Length, or with chunked transfer coding.
  Result<Reply> Send(std::string_view method, std::string_view path, std::string_view body, bool chunked = false);

  void SetToken(std::string token) { token_ = std::move(token); }
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Connections opened so far; 1 after many requests means keep-alive worked.
  long ConnectionsOpened() const { return connections_; }

 private:
  TestHttpsClient(kube::ServerURL url, std::unique_ptr<kube::TlsContext> tls, std::string token)
      : url_(std::move(url)), tls_(std::move(tls)), token_(std::move(token)) {}
  Result<Reply> perform(std::string_view method, std::string_view path, std::string_view body, bool chunked);
  Result<Reply> exchange(std::string_view method, std::string_view path, std::string_view body, bool chunked,
                         kube::Deadline deadline);

  const kube::ServerURL url_;
  const std::unique_ptr<kube::TlsContext> tls_;
  std::string token_;
  std::chrono::milliseconds timeout_{10000};
  std::unique_ptr<kube::HttpConnection> conn_;
  long connections_ = 0;
};

}  // namespace calvane::testing
