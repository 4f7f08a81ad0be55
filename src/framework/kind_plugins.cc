/*
 * Both legacy-protocol entry points fail with the same stack-recording error, since only the gRPC
 * path is served.
 */
#include "src/framework/kind_plugins.h"

namespace calvane::framework {

Result<> NoLegacyProtocol::LegacyServer() const {
  return std::unexpected(Error::New("this plug-in speaks only gRPC; the older plug-in protocol is not supported"));
}

Result<> NoLegacyProtocol::LegacyClient() const {
  return std::unexpected(Error::New("this plug-in speaks only gRPC; the older plug-in protocol is not supported"));
}

}  // namespace calvane::framework
