// A libcurl client for tests and benchmarks of the stand-in API servers: one
// connection kept alive across requests, the server's CA trusted, a bearer
// token sent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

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
  ~TestHttpsClient();
  TestHttpsClient(const TestHttpsClient&) = delete;
  TestHttpsClient& operator=(const TestHttpsClient&) = delete;

  // A transport failure (refused, reset, timed out, empty reply) is an error;
  // any HTTP status is a reply.
  Result<Reply> Get(std::string_view path);
  // Sends `body` with Content-Length, or with chunked transfer coding.
  Result<Reply> Send(std::string_view method, std::string_view path, std::string_view body, bool chunked = false);

  void SetToken(std::string token);
  void SetTimeout(std::chrono::milliseconds timeout);
  // Connections opened so far; 1 after many requests means keep-alive worked.
  long ConnectionsOpened() const { return connections_; }

 private:
  TestHttpsClient(void* curl, std::string url, std::string caPem, std::string token);
  Result<Reply> perform(std::string_view path);
  void setHeaders(bool chunked);

  void* const curl_;         // CURL*
  void* headers_ = nullptr;  // curl_slist*
  const std::string url_;
  const std::string caPem_;
  std::string token_;
  std::string_view upload_;  // what the read callback still has to send
  long connections_ = 0;
};

}  // namespace calvane::testing
