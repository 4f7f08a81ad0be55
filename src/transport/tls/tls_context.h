// The settings of one side of mutual TLS, shared by every connection it
// terminates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/transport/tls/certificate.h"
#include "src/transport/tls/openssl_util.h"

namespace calvane::transport::tls {

// The application protocol both ends agree on; gRPC clients insist on it.
inline constexpr char kAlpnProtocol[] = "h2";

// Immutable once made; shared by every connection and thread.
class TlsContext {
 public:
  enum class Role { kServer, kClient };

  // A server that presents `identity` and requires a client certificate that
  // verifies against `clientRoots` alone (each of them a trust anchor, the
  // system's store never consulted): with no roots every client is refused.
  // TLS 1.2 at least, forward-secret AEAD suites only, ALPN "h2" chosen when
  // offered, no session resumption.
  static Result<std::shared_ptr<const TlsContext>> NewServer(const KeyPair& identity,
                                                             const std::vector<X509Ptr>& clientRoots);

  // A client that presents `identity` (none when null) and accepts a server
  // only with a certificate for `serverName` that verifies against
  // `serverRoots` alone; offers ALPN "h2". TLS 1.2 at least, or exactly the
  // range given by `minVersion`/`maxVersion` (TLS1_2_VERSION and the like;
  // 0 keeps the default), which tests use to try what the server refuses.
  static Result<std::shared_ptr<const TlsContext>> NewClient(const KeyPair* identity,
                                                             const std::vector<X509Ptr>& serverRoots,
                                                             std::string serverName, int minVersion = 0,
                                                             int maxVersion = 0);

  ~TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The TLS state of one new connection in this role, without a transport.
  Result<SslPtr> NewConnection() const;

  Role role() const { return role_; }
  // Empty for a server.
  const std::string& serverName() const { return serverName_; }
  SSL_CTX* native() const { return ctx_.get(); }

 private:
  TlsContext(Role role, SslCtxPtr ctx, std::string serverName)
      : role_(role), ctx_(std::move(ctx)), serverName_(std::move(serverName)) {}

  const Role role_;
  const SslCtxPtr ctx_;
  const std::string serverName_;
};

}  // namespace calvane::transport::tls
