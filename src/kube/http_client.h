// HTTP/1.1 requests to an API server over a process-wide pool of keep-alive
// connections and TLS sessions, one pool entry per server and TLS identity.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/kube/http_connection.h"
#include "src/kube/server_url.h"

namespace calvane::kube {

// The whole request, connection and TLS handshake and waits for retries
// included. A hung API server costs a call this long, never a hang.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// Larger bodies are refused: nothing this program reads comes near it.
inline constexpr std::size_t kMaxResponseBytes = 16 << 20;
// Requests in flight at once, in the whole process; more wait for a slot
// within their own time.
inline constexpr std::ptrdiff_t kMaxRequestsInFlight = 16;
// Answers that ask to be retried later (429 or 5xx with Retry-After) are
// retried at most this often, within the request's time.
inline constexpr int kMaxRetries = 10;

struct RequestOptions {
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  std::size_t maxResponseBytes = kMaxResponseBytes;
  // false: every request opens its own connection with a full TLS handshake
  // (for measuring what pooling saves).
  bool reuseConnections = true;
};

// Everything that decides which connections a request may share: the
// server, the TLS identity and the way there.
struct Endpoint {
  ServerURL server{};
  std::string tlsServerName{};  // empty: the server's host
  std::string caPem{};          // empty: the system's trust store
  std::string certPem{};
  std::string keyPem{};
  bool insecure = false;
  std::optional<ProxyTarget> proxy{};

  bool operator==(const Endpoint&) const = default;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HostConnections;
class HttpResponseParser;

// An answer read as it arrives, on a connection of its own that no other
// request shares and that closes with it: for watches, whose bodies last as
// long as the server keeps them open. Not thread-safe: one reader at a time.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int Status() const { return status_; }
  // Whether the whole body has been read (or reading it failed).
  bool Ended() const;

  // Body bytes as they arrive: waits until some arrive, the body ends (an
  // empty text, and Ended() turns true) or `by` passes (an error carrying
  // IoFailure kTimeout, after which reading may go on). Other failures,
  // a connection closed before the body's end included, end the stream.
  Result<std::string> Read(Deadline by);
  // The rest of the body, at most the request's maxResponseBytes: for the
  // body of an answer that failed.
  Result<std::string> ReadAll(Deadline by);

 private:
  friend class HttpClient;
  HttpStream(std::unique_ptr<HttpConnection> conn, std::unique_ptr<HttpResponseParser> parser, std::string pending,
             std::string errorPrefix);
  Error fail(const Error& why) const;

  std::unique_ptr<HttpConnection> conn_;
  std::unique_ptr<HttpResponseParser> parser_;
  int status_ = 0;
  std::string pending_;      // body bytes read with the head, not yet handed out
  std::string errorPrefix_;  // `Get "https://host:443/path"`
};

// Requests to one endpoint. Cheap to make once the endpoint's connections
// are pooled (no handshake, no parse of its certificates); copies share the
// pool entry. Safe for concurrent use: a pooled connection serves one
// request at a time.
class HttpClient {
 public:
  // Finds the endpoint's pool entry or makes it, loading its CA, certificate
  // and key, which fails when they do not load or do not match.
  static Result<HttpClient> New(const Endpoint& endpoint, const RequestOptions& options);

  // Sends one request and reads the whole answer. `path` follows the
  // server's path prefix as is and must be printable ASCII without blanks;
  // `headers` are whole header lines, each ending in "\r\n". Any HTTP status
  // is an answer; failures are transport errors, timeouts and bodies over
  // the limit, with texts like `Get "https://host:443/path": <why>`.
  //
  // Retries, as Kubernetes clients do: an answer 429 or 5xx that carries
  // Retry-After, after the time it asks for,
  // at most kMaxRetries times and never past the request's time, after
  // which the last answer is returned; and once, on a fresh connection, a
  // GET whose pooled connection turned out closed by the server before any
  // answer came.
  Result<HttpResponse> Do(std::string_view method, std::string_view path, std::string_view headers,
                          std::string_view body) const;

  // Sends a GET on a new connection of its own, outside the pool and its
  // limit on requests in flight, and returns once the answer's head has
  // arrived (any status), within the request's time. The body is then read
  // from the stream for as long as the server sends it. No retries: the
  // caller decides what a failure costs.
  Result<HttpStream> Stream(std::string_view path, std::string_view headers) const;

 private:
  HttpClient(std::shared_ptr<HostConnections> host, RequestOptions options)
      : host_(std::move(host)), options_(options) {}

  std::shared_ptr<HostConnections> host_;
  RequestOptions options_;
};

// Connections opened by HttpClient so far, in the whole process.
std::uint64_t ConnectionsOpened();

// The delay an answer asks for before it is sent again, or nullopt when it is
// not to be retried: 429 or 5xx with a Retry-After of whole seconds.
std::optional<std::chrono::seconds> RetryDelay(int status, std::optional<std::string_view> retryAfter);

}  // namespace calvane::kube
