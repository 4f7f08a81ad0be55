/*
 * Parses an API server address into scheme, host, port and path prefix, and percent-escapes path
 * segments for building request URLs. ParseServerURL splits off the scheme at "://" and separates
 * authority from path at the first "/". It then checks the authority, splitting a bracketed IPv6
 * host from its port. Each refusal quotes the whole input with its reason. HostForURL restores the
 * brackets that parsing strips.
 */
#include "src/kube/server_url.h"

#include <fmt/format.h>

namespace calvane::kube {

std::string ServerURL::HostForURL() const {
  // Only a bracketed host can hold a colon, because parsing refuses unbracketed ones with several
  // colons and cuts the host at a single one: "::1" becomes "[::1]".
  return host.find(':') == std::string::npos ? host : fmt::format("[{}]", host);
}

Result<ServerURL> ParseServerURL(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::Plain(fmt::format("invalid API server address \"{}\": {}", url, why)));
  };
  ServerURL out;
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  out.scheme = std::string(url.substr(0, sep));
  for (char& c : out.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (out.scheme != "https" && out.scheme != "http") return fail("scheme must be https or http");
  std::string_view rest = url.substr(sep + 3);
  std::size_t pathAt = rest.find('/');
  // With no "/", pathAt is npos and the whole rest is the authority, leaving the path empty.
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view path = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");
  if (path.find_first_of("?#") != std::string_view::npos || authority.find_first_of("?#") != std::string_view::npos) {
    return fail("queries and fragments are not allowed");
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed \"[\"");
    // "[::1]:6443" gives host "::1" and port "6443"; "[]" gives an empty host, refused below.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("junk after \"]\"");
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(':') != colon) return fail("IPv6 address without brackets");
    // substr(0, npos) keeps the whole authority when there is no colon.
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return fail("no host");
  if (out.host.find_first_of(" \t\r\n/\\") != std::string::npos) return fail("invalid host");
  if (port.empty()) {
    out.port = out.scheme == "https" ? "443" : "80";
  } else {
    // Only the form is checked: up to five ASCII digits, so "+80" and "8o" fail.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return fail("invalid port");
    out.port = std::string(port);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.find_first_of(" \t\r\n") != std::string_view::npos) return fail("invalid path");
  out.prefix = std::string(path);
  return out;
}

// Works byte by byte, so multi-byte UTF-8 is escaped per byte: "a b/é" becomes "a%20b%2F%C3%A9".
std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // The byte is unsigned, so values of 0x80 and up print as two hex digits.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace calvane::kube
