// Automatic mutual TLS as start-up sets it up when the host hands over
// client certificates.
#pragma once

#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/transport/tls/tls_context.h"
#include "src/transport/transport_log.h"

namespace calvane::transport {

struct AutoMTLS {
  std::shared_ptr<const tls::TlsContext> context;  // the server side
  std::string serverCertField;                     // the handshake line's certificate field
};

// Logs info "configuring server automatic mTLS"; trusts every certificate
// of `clientCertText` (when none parses: error "client cert provided but
// failed to parse" with "cert", and an empty pool that refuses every
// client); generates the server certificate, writes it and its key as PEM
// and reads them back. A failure to generate the certificate, or to read it
// back into TLS settings, is logged ("failed to generate server
// certificate" or "failed to parse server certificate" with "error") and
// returned: serving cannot go on without it.
Result<AutoMTLS> SetUpAutoMTLS(const std::string& clientCertText, TransportLogger& log);

}  // namespace calvane::transport
