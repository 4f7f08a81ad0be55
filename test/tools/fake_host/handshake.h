// The handshake line as the host reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace calvane::fakehost {

struct Handshake {
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string serverCert;                // empty without TLS
  std::optional<std::string> multiplex;  // the seventh field, when present
};

// Parses one line (with its final line feed) and checks it as the host does:
// six or seven "|"-separated fields, core version 1, an integer application
// version, network "unix", protocol "grpc". Errors name the offending field.
Result<Handshake> ParseHandshake(std::string_view line);

}  // namespace calvane::fakehost
