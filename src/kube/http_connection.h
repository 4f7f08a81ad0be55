// One TCP connection to an HTTP server, with TLS unless the server is plain
// http, every operation bounded by a deadline; and the TLS settings that
// connections of one identity share.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace calvane::kube {

using Deadline = std::chrono::steady_clock::time_point;

// Attached to connection errors: what went wrong, for the caller's choice
// of retrying and of words.
struct IoFailure {
  enum Kind {
    kTimeout,  // the deadline passed
    kClosed,   // the peer closed or reset the connection
    kOther,
  };
  Kind kind = kOther;
};

// Whom to trust and who to be.
struct TlsSettings {
  std::string caPem{};       // empty: the system's trust store
  std::string certPem{};     // client certificate (chain), or empty
  std::string keyPem{};      // its key, or empty
  bool insecure = false;     // no verification at all
  std::string serverName{};  // sent as SNI (unless an IP address) and required of the certificate
  // Keep TLS sessions for resumption by later connections.
  bool resumeSessions = true;
};

// The TLS settings of one identity and the sessions its connections may
// resume. Immutable apart from the session cache. Safe for concurrent use.
class TlsContext {
 public:
  // Fails when the CA, certificate or key do not load, or do not match.
  static Result<std::unique_ptr<TlsContext>> New(const TlsSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  const TlsSettings& settings() const { return settings_; }

  // A session to resume, owned by the caller (SSL_SESSION_free), or nullptr.
  SSL_SESSION* TakeSession();
  // Takes ownership of a session the server issued.
  void PutSession(SSL_SESSION* session);

 private:
  TlsContext(SSL_CTX* ctx, TlsSettings settings) : ctx_(ctx), settings_(std::move(settings)) {}

  SSL_CTX* const ctx_;
  const TlsSettings settings_;
  std::mutex mu_;
  std::vector<SSL_SESSION*> sessions_;  // guarded by mu_; newest last
};

// An HTTP proxy that tunnels with CONNECT.
struct ProxyTarget {
  std::string host{};
  std::string port{};
  std::string authorization{};  // a whole "Proxy-Authorization: ..." value, or empty
  bool operator==(const ProxyTarget&) const = default;
};

// Where a connection goes.
struct ConnectTarget {
  std::string host{};  // name or address, without brackets
  std::string port{};
  std::optional<ProxyTarget> proxy{};
};

// Not thread-safe: one user at a time (the pool hands it out).
class HttpConnection {
 public:
  // Connects (through the proxy if any) and, with `tls`, shakes hands;
  // `connectBy` bounds all of it. Errors read like "dial tcp 10.0.0.1:443:
  // connect: connection refused" or "tls: failed to verify certificate: ...".
  static Result<std::unique_ptr<HttpConnection>> Open(const ConnectTarget& target, TlsContext* tls, Deadline connectBy);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends all of `data`.
  Result<> Write(std::string_view data, Deadline by);
  // Reads what has arrived, at least one byte; 0 when the peer has closed.
  Result<std::size_t> Read(char* buffer, std::size_t size, Deadline by);

  // For an idle connection: false when the peer has closed it, reset it, or
  // sent anything unasked (all of which make it useless); TLS messages such
  // as session tickets are taken in passing. Never blocks.
  bool StillUsable();

  std::chrono::steady_clock::time_point idleSince;

 private:
  HttpConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  Result<> wait(short events, Deadline by, std::string_view doing);
  Result<> handshake(TlsContext& tls, Deadline by);

  int fd_;
  SSL* ssl_;  // nullptr for plain http
};

// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool IsIPAddress(std::string_view host);

}  // namespace calvane::kube
