// The single line the process writes on standard output.
#pragma once

#include <string>
#include <string_view>

namespace calvane::transport {

struct HandshakeFields {
  unsigned appVersion = 0;
  std::string address;          // the socket file's path
  std::string serverCert;       // base64 DER without padding; empty without TLS
  bool multiplexField = false;  // whether the seventh field "true" is present
};

// "1|<version>|unix|<address>|grpc|<cert>[|true]\n".
std::string FormatHandshakeLine(const HandshakeFields& fields);

// True for the spellings of PLUGIN_MULTIPLEX_GRPC that turn multiplexed mode
// on: "1", "t", "T", "TRUE", "true", "True".
bool MultiplexRequested(std::string_view value);

}  // namespace calvane::transport
