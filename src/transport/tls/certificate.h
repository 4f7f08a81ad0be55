// The certificate a TLS end presents: made afresh at every start, carried as
// PEM, read back into the pair that a TLS context uses, and announced to the
// peer as unpadded base64 of its DER form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/transport/tls/openssl_util.h"

namespace calvane::transport::tls {

// The organisation named in every generated certificate.
inline constexpr char kCertificateOrganization[] = "Calvane Plugin Co";
inline constexpr char kCertificateHostName[] = "localhost";
// Validity reaches this far before and after the moment of creation.
inline constexpr std::chrono::seconds kValidBeforeCreation{30};
inline constexpr std::chrono::hours kValidAfterCreation{262'980};

// A certificate and its private key as PEM texts: "CERTIFICATE" and
// "EC PRIVATE KEY" (SEC 1).
struct CertificatePem {
  std::string certificate;
  std::string privateKey;
};

// A self-signed certificate on a fresh ECDSA P-521 key: serial uniform in
// [0, 2^128) from the system's random source, subject O=<organisation>,
// CN=localhost, DNS name localhost, valid from 30 s before `now` to 262,980
// hours after it, key usages digital signature, key encipherment, key
// agreement and certificate signing (critical), extended key usages client
// then server authentication, CA (critical), a subject key identifier, signed
// with ECDSA over SHA-512. It serves the server and, in tests and the
// stand-in host, clients alike. Fails only when OpenSSL or the random source
// does.
Result<CertificatePem> NewSelfSignedCertificate(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The certificate and the key that a TLS context is made from. Movable;
// owns both.
struct KeyPair {
  X509Ptr certificate;
  KeyPtr privateKey;
};

// Reads the first certificate and the first private key of the PEM texts and
// checks that the key belongs to the certificate.
Result<KeyPair> ReadKeyPair(const CertificatePem& pem);

// The DER bytes of `certificate`.
std::string CertificateDer(X509* certificate);

// The "CERTIFICATE" PEM block of DER bytes, as a peer turns the handshake's
// certificate field back into a trust anchor. Fails when the bytes are not a
// certificate.
Result<std::string> CertificatePemFromDer(std::string_view der);

}  // namespace calvane::transport::tls
