/*
 * Builds the handshake line and reads the multiplex setting.
 */
#include "src/transport/handshake_line.h"

#include <fmt/format.h>

namespace calvane::transport {

std::string FormatHandshakeLine(const HandshakeFields& f) {
  // Version 2 with socket path /s and no cert gives "1|2|unix|/s|grpc|\n"; the cert field stays
  // even when empty.
  return fmt::format("1|{}|unix|{}|grpc|{}{}\n", f.appVersion, f.address, f.serverCert,
                     f.multiplexField ? "|true" : "");
}

bool MultiplexRequested(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  return false;
}

}  // namespace calvane::transport
