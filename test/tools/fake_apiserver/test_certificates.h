// A throw-away certificate authority and a serving certificate for 127.0.0.1
// and localhost, made in memory for the stand-in API servers.
#pragma once

#include <string>

#include "src/base/error.h"

namespace calvane::testing {

// PEM texts. Immutable once made.
struct TestCertificates {
  std::string caPem;          // self-signed EC P-256 CA
  std::string serverCertPem;  // signed by the CA; SANs 127.0.0.1, ::1 and localhost
  std::string serverKeyPem;   // PKCS#8, unencrypted
};

// Makes a fresh CA and serving certificate, valid from an hour ago for a year.
// Fails only when OpenSSL does.
Result<TestCertificates> NewTestCertificates();

}  // namespace calvane::testing
