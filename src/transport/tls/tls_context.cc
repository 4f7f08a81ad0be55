#include "src/transport/tls/tls_context.h"

#include <cstring>

#include <openssl/x509v3.h>

namespace calvane::transport::tls {
namespace {

// For TLS 1.2: ephemeral key exchange and AEAD only. TLS 1.3 suites are all
// of that kind already and keep OpenSSL's defaults.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// The wire form of the ALPN list: a length byte, then the name.
constexpr unsigned char kAlpnList[] = {2, 'h', '2'};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*) {
  for (unsigned int i = 0; i < inLen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    if (len == std::strlen(kAlpnProtocol) && std::memcmp(in + i + 1, kAlpnProtocol, len) == 0) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // A client that offers other protocols only goes on without one; what it
  // sends then is no gRPC and the server drops it.
  return SSL_TLSEXT_ERR_NOACK;
}

Result<SslCtxPtr> newContext(const SSL_METHOD* method, const KeyPair* identity, const std::vector<X509Ptr>& roots,
                             int minVersion, int maxVersion) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return std::unexpected(OpenSslError("making a TLS context"));
  SSL_CTX* c = ctx.get();
  // Versions before 1.2 (which only tests ask for, to see them refused)
  // need older suites and the lowest security level even to be offered.
  const bool old = minVersion != 0 && minVersion < TLS1_2_VERSION;
  if (old) SSL_CTX_set_security_level(c, 0);
  if (SSL_CTX_set_min_proto_version(c, minVersion != 0 ? minVersion : TLS1_2_VERSION) != 1 ||
      (maxVersion != 0 && SSL_CTX_set_max_proto_version(c, maxVersion) != 1) ||
      SSL_CTX_set_cipher_list(c, old ? "DEFAULT:@SECLEVEL=0" : kTls12Ciphers) != 1) {
    return std::unexpected(OpenSslError("setting the TLS versions and suites"));
  }
  // Records are written as far as the socket takes them, the rest retried
  // from wherever the terminator keeps it; idle connections give their
  // record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Take whatever the socket holds in one read rather than a record header
  // and then its body.
  SSL_CTX_set_read_ahead(c, 1);
  if (identity != nullptr) {
    if (SSL_CTX_use_certificate(c, identity->certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(c, identity->privateKey.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
      return std::unexpected(OpenSslError("installing the certificate and key"));
    }
  }
  X509StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(OpenSslError("making the trust store"));
  for (const X509Ptr& root : roots) {
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) {
      return std::unexpected(OpenSslError("adding a trusted certificate"));
    }
  }
  // Every given certificate is an anchor of its own, whether or not it is
  // self-signed: trust ends at what the peer was told to trust.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(c, store.release());
  return ctx;
}

}  // namespace

Result<std::shared_ptr<const TlsContext>> TlsContext::NewServer(const KeyPair& identity,
                                                                const std::vector<X509Ptr>& clientRoots) {
  Result<SslCtxPtr> ctx = newContext(TLS_server_method(), &identity, clientRoots, 0, 0);
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX* c = ctx->get();
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  for (const X509Ptr& root : clientRoots) {
    if (SSL_CTX_add_client_CA(c, root.get()) != 1) return std::unexpected(OpenSslError("naming a trusted authority"));
  }
  // Every start makes a new certificate, so a session could never be
  // resumed across starts; within one run nothing needs it.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  return std::shared_ptr<const TlsContext>(new TlsContext(Role::kServer, std::move(*ctx), ""));
}

Result<std::shared_ptr<const TlsContext>> TlsContext::NewClient(const KeyPair* identity,
                                                                const std::vector<X509Ptr>& serverRoots,
                                                                std::string serverName, int minVersion,
                                                                int maxVersion) {
  Result<SslCtxPtr> ctx = newContext(TLS_client_method(), identity, serverRoots, minVersion, maxVersion);
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX* c = ctx->get();
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Unlike most of OpenSSL, 0 is success here.
  if (SSL_CTX_set_alpn_protos(c, kAlpnList, sizeof kAlpnList) != 0) {
    return std::unexpected(OpenSslError("offering ALPN"));
  }
  return std::shared_ptr<const TlsContext>(new TlsContext(Role::kClient, std::move(*ctx), std::move(serverName)));
}

Result<SslPtr> TlsContext::NewConnection() const {
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return std::unexpected(OpenSslError("making a TLS connection"));
  if (role_ == Role::kServer) {
    SSL_set_accept_state(ssl.get());
    return ssl;
  }
  if (SSL_set1_host(ssl.get(), serverName_.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), serverName_.c_str()) != 1) {
    return std::unexpected(OpenSslError("naming the server"));
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

}  // namespace calvane::transport::tls
