// For tests only: the checks every generated certificate must pass, and a
// plain blocking TLS client that reports how a server treated it.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "src/transport/tls/certificate.h"
#include "src/transport/tls/tls_context.h"

namespace calvane::transport::tls::testing {

// Checks `der` field by field against what NewSelfSignedCertificate makes
// (gtest expectations): an ECDSA P-521 key, a serial of at most 128 bits,
// subject and issuer O=<organisation>,CN=localhost, the one DNS name
// localhost, validity from 30 s before a creation time within
// [`earliest`, `latest`] to 262,980 hours after that same time, the key
// usages (critical), the extended key usages client then server
// authentication, CA (critical), and a signature by its own key over
// SHA-512.
void ExpectGeneratedCertificate(const std::string& der, std::time_t earliest, std::time_t latest);

// How a server treated a client.
struct HandshakeOutcome {
  bool accepted = false;  // the handshake finished and the server did not refuse after it
  std::string alpn;       // the protocol the server chose, if any
  std::string version;    // "TLSv1.2", "TLSv1.3"
  std::string refusal;    // OpenSSL's reason when refused, e.g. "tlsv1 alert unknown ca"
};

// Runs a client handshake over the connected descriptor `fd` (borrowed,
// left blocking) and then waits up to `wait` for the server's first bytes,
// its refusal or the end: with TLS 1.3 a server that refuses the client's
// certificate says so only after the client has finished. The client
// writes nothing, as its write could meet a connection the server has
// already closed, so the server must speak first (an HTTP/2 server sends
// its settings).
HandshakeOutcome TryHandshake(const TlsContext& client, int fd,
                              std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace calvane::transport::tls::testing
