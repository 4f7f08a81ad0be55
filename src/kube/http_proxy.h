// The proxy, if any, that the environment names for reaching a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/kube/http_connection.h"

namespace calvane::kube {

// The variables that decide, as read from the environment.
struct ProxyEnvironment {
  std::string httpsProxy;  // $HTTPS_PROXY, else $httpsProxy
  std::string noProxy;     // $NO_PROXY, else $noProxy

  static ProxyEnvironment FromEnvironment();
};

// The proxy for an https server at host:port: none for plain http servers,
// for loopback addresses and "localhost", and for hosts that noProxy names
// ("*", names that also cover their subdomains, with or without a leading
// "." or "*.", IP addresses, CIDR ranges, each optionally with ":port").
// Only http:// proxies are supported (a scheme-less value means http); the
// user information of the URL becomes basic proxy authentication. Fails for
// a proxy value that cannot be used, rather than going around it.
Result<std::optional<ProxyTarget>> ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                                            std::string_view port);

// Whether a noProxy list covers host:port.
bool NoProxyCovers(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace calvane::kube
