/*
 * Decides from HTTPS_PROXY and NO_PROXY whether a request goes through a proxy and, if so, which
 * host, port and basic credentials to use. ProxyEnvironment::FromEnvironment reads the variables.
 * ProxyFor first rules out non-https schemes, loopback hosts and hosts that NoProxyCovers matches,
 * then parses the proxy value into a ProxyTarget. NoProxyCovers and the loopback check share
 * parseIp, which turns text into network-order bytes so that IP and CIDR entries are compared by
 * value rather than by spelling.
 */
#include "src/kube/http_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "src/base/base64.h"

namespace calvane::kube {
namespace {

// ASCII-only lowercasing; host names and list entries are compared after it, so "Example.COM"
// matches "example.com".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first variable wins, and an empty value counts as unset, so HTTPS_PROXY="" still lets
// https_proxy apply.
std::string envOr(const char* first, const char* second) {
  const char* v = std::getenv(first);
  if (v == nullptr || *v == '\0') v = std::getenv(second);
  return v == nullptr ? std::string() : std::string(v);
}

// An address in network order: 4 or 16 bytes, or size 0 when not an address.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

// inet_pton writes 4 or 16 bytes into the same array; size records which and stays 0 for names, so
// callers test size before reading bytes.
Ip parseIp(std::string_view text) {
  Ip ip;
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
  } else if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
  }
  return ip;
}

bool isLoopback(std::string_view host) {
  if (lower(host) == "localhost") return true;
  Ip ip = parseIp(host);
  if (ip.size == 4) return ip.bytes[0] == 127;
  if (ip.size == 16) {
    static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == kV6Loopback;
  }
  return false;
}

bool prefixMatches(const Ip& net, const Ip& ip, int bits) {
  if (net.size != ip.size || bits < 0 || bits > net.size * 8) return false;
  int whole = bits / 8;
  if (std::memcmp(net.bytes.data(), ip.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[whole] & mask) == (ip.bytes[whole] & mask);
}

// Decodes user information, e.g. "p%40ss" to "p@ss"; a '%' not followed by two hex digits is kept
// as written.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      char hex[3] = {s[i + 1], s[i + 2], 0};
      char* end = nullptr;
      long v = std::strtol(hex, &end, 16);
      // end reaching hex+2 means strtol took both characters as hex digits.
      if (end == hex + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  return ProxyEnvironment{.httpsProxy = envOr("HTTPS_PROXY", "https_proxy"), .noProxy = envOr("NO_PROXY", "no_proxy")};
}

// Entries are split on commas, then trimmed and lowercased; empty entries, as from ",," or a
// trailing comma, are skipped.
bool NoProxyCovers(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::string h = lower(host);
  const Ip hostIp = parseIp(h);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string_view e = entry;
    // "[v6]:port", "name:port", "v4:port": a port limits the entry.
    std::string_view entryPort;
    if (e.front() == '[') {
      std::size_t close = e.find(']');
      // An entry with '[' but no ']' is ignored rather than failing the whole list.
      if (close == std::string_view::npos) continue;
      if (close + 1 < e.size() && e[close + 1] == ':') entryPort = e.substr(close + 2);
      e = e.substr(1, close - 1);
    } else if (std::size_t colon = e.rfind(':'); colon != std::string_view::npos && e.find(':') == colon) {
      entryPort = e.substr(colon + 1);
      e = e.substr(0, colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    // A CIDR entry applies only when the host itself is an IP literal; names are never resolved.
    if (std::size_t slash = e.find('/'); slash != std::string_view::npos) {
      Ip net = parseIp(e.substr(0, slash));
      int bits = std::atoi(std::string(e.substr(slash + 1)).c_str());
      if (hostIp.size != 0 && prefixMatches(net, hostIp, bits)) return true;
      continue;
    }
    if (Ip ip = parseIp(e); ip.size != 0) {
      if (ip.size == hostIp.size && ip.bytes == hostIp.bytes) return true;
      continue;
    }
    // ".example.com" and "*.example.com" both reduce to "example.com", which covers that name and
    // every subdomain. The check for a '.' before the suffix keeps "badexample.com" out.
    if (e.starts_with("*.")) e.remove_prefix(2);
    if (e.starts_with(".")) e.remove_prefix(1);
    if (e.empty()) continue;
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

Result<std::optional<ProxyTarget>> ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                                            std::string_view port) {
  // An empty optional means connect directly; it is not a failure.
  if (scheme != "https" || env.httpsProxy.empty() || isLoopback(host) || NoProxyCovers(env.noProxy, host, port)) {
    return std::optional<ProxyTarget>();
  }
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::Plain(fmt::format("invalid proxy address {:?}: {}", env.httpsProxy, why)));
  };
  std::string_view url = env.httpsProxy;
  // A value without "://" is taken as http.
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    if (lower(url.substr(0, sep)) != "http") return fail("only http:// proxies are supported");
    url.remove_prefix(sep + 3);
  }
  // Anything after the authority, such as a path, is dropped.
  url = url.substr(0, url.find('/'));
  ProxyTarget proxy;
  // The last '@' ends the user information, so an unencoded '@' inside a password stays in the
  // credentials.
  if (std::size_t at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view user = url.substr(0, at);
    std::size_t colon = user.find(':');
    std::string credentials = percentDecode(user.substr(0, colon)) + ":" +
                              (colon == std::string_view::npos ? std::string() : percentDecode(user.substr(colon + 1)));
    proxy.authorization = "Basic " + Base64Encode(credentials);
    url.remove_prefix(at + 1);
  }
  // Port 80 applies when the value names none.
  std::string_view proxyPort = "80";
  if (!url.empty() && url.front() == '[') {
    std::size_t close = url.find(']');
    if (close == std::string_view::npos) return fail("unclosed \"[\"");
    proxy.host = std::string(url.substr(1, close - 1));
    if (close + 1 < url.size()) {
      if (url[close + 1] != ':') return fail("junk after \"]\"");
      proxyPort = url.substr(close + 2);
    }
  } else {
    // "proxy.local:3128" gives host "proxy.local" and port 3128. Without a colon, rfind returns
    // npos and the whole text becomes the host.
    std::size_t colon = url.rfind(':');
    proxy.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) proxyPort = url.substr(colon + 1);
  }
  if (proxy.host.empty() || proxy.host.find_first_of(" \t\r\n") != std::string::npos) return fail("no host");
  // Allowing at most five digits keeps atoi far from overflow before the 65535 check.
  if (proxyPort.empty() || proxyPort.size() > 5 ||
      proxyPort.find_first_not_of("0123456789") != std::string_view::npos ||
      std::atoi(std::string(proxyPort).c_str()) > 65535) {
    return fail("invalid port");
  }
  proxy.port = std::string(proxyPort);
  return std::optional<ProxyTarget>(std::move(proxy));
}

}  // namespace calvane::kube
