// HTTPS requests over a process-wide pool of libcurl handles. Handles keep
// their connections and TLS sessions, so a request to a server already
// talked to with the same TLS identity costs no new handshake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/kube/client_options.h"
#include "src/kube/server_url.h"

namespace calvane::kube {

// Everything that decides which connections a request may share: the
// server and the TLS identity. Immutable once made.
struct Endpoint {
  std::string baseUrl;     // scheme://name:port/prefix, name being the TLS server name if any
  std::string connectTo;   // CURLOPT_CONNECT_TO entry when the TLS server name is not the host
  std::string hostHeader;  // "Host: ..." for the same case
  std::string caPem;       // empty: the system's trust store
  std::string certPem;
  std::string keyPem;
  bool insecure = false;
  std::string poolKey;  // digest of all of the above
};

// REQUIRES: cert_pem and key_pem both set or both empty.
Endpoint MakeEndpoint(const ServerURL& server, std::string tlsServerName, std::string caPem, std::string certPem,
                      std::string keyPem, bool insecure);

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends one request and reads the whole answer. `path` is appended to the
// endpoint's base URL as is; `headers` are whole header lines. Fails on
// transport errors, on the timeout and on bodies over the size limit; an
// HTTP error status is a response, not a failure. Errors read like
// `Get "https://host/path": <why>`. Safe for concurrent use: a pooled handle
// serves one request at a time.
Result<HttpResponse> Perform(const Endpoint& endpoint, std::string_view method, std::string_view path,
                             const std::vector<std::string>& headers, std::string_view body,
                             const RequestOptions& options);

// Connections opened by Perform so far, in the whole process.
std::uint64_t ConnectionsOpened();

}  // namespace calvane::kube
