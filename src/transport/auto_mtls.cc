/*
 * Sets up server-side mutual TLS: the host's client certificates become the trust pool, a fresh
 * self-signed server certificate is generated and read back into a key pair, and both feed a
 * server TLS context. The result pairs that context with the server certificate's DER bytes in
 * unpadded base64.
 */
#include "src/transport/auto_mtls.h"

#include "src/base/base64.h"
#include "src/transport/tls/certificate.h"
#include "src/transport/tls/trust_pool.h"

namespace calvane::transport {

Result<AutoMTLS> SetUpAutoMTLS(const std::string& clientCertText, TransportLogger& log) {
  log.Info("configuring server automatic mTLS");
  std::vector<X509Ptr> pool = tls::ParseCertificates(clientCertText);
  // An unparsable input is only logged; setup goes on with an empty pool.
  if (pool.empty()) log.Error("client cert provided but failed to parse", {{"cert", clientCertText}});

  Result<tls::CertificatePem> pem = tls::NewSelfSignedCertificate();
  if (!pem) {
    log.Error("failed to generate server certificate", {{"error", pem.error()}});
    return std::unexpected(pem.error());
  }
  // A read failure is carried into `context` so that one check below reports both cases.
  Result<tls::KeyPair> pair = tls::ReadKeyPair(*pem);
  Result<std::shared_ptr<const tls::TlsContext>> context =
      pair ? tls::TlsContext::NewServer(*pair, pool)
           : Result<std::shared_ptr<const tls::TlsContext>>(std::unexpected(pair.error()));
  if (!context) {
    log.Error("failed to parse server certificate", {{"error", context.error()}});
    return std::unexpected(context.error());
  }
  return AutoMTLS{.context = std::move(*context),
                  .serverCertField = Base64Encode(tls::CertificateDer(pair->certificate.get()), /*pad=*/false)};
}

}  // namespace calvane::transport
