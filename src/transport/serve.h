// The transport towards the host: cookie check, version negotiation, the
// Unix-domain socket, the handshake line, the transport's own services, and
// serving until the host shuts the process down.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <grpcpp/server_builder.h>

#include "src/base/error.h"

namespace calvane::transport {

class GRPCBroker;

// One entry of the plug-in set: registers its gRPC service(s) when the
// transport asks, before the handshake line is written.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;
  virtual Result<> GRPCServer(GRPCBroker& broker, grpc::ServerBuilder& server) = 0;
};

struct HandshakeConfig {
  unsigned ProtocolVersion = 0;
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

struct ServeConfig {
  HandshakeConfig Handshake;
  // Kind name to plug-in object; the objects are owned by the caller and
  // outlive serving.
  std::map<std::string, GRPCPlugin*> Plugins;
};

// Runs the transport until serving ends. Ends the process itself (status 1)
// on a bad cookie or when the output pipes cannot be made; returns without a
// handshake line when the socket cannot be made. After serving has ended,
// calls the host abandoned may still be running on request threads, and the
// server is left to them: the caller ends the process right after, without
// destroying what those calls use (ExitNow).
void ServeTransport(const ServeConfig& config);

// Whether this process has written its handshake line, that is, whether a
// host could have called it at all. What ends before that (a refused cookie,
// a socket that cannot be made) has nothing to report on.
bool HandshakeSent();

// The gRPC runtime settings that serving uses, process-wide and on the
// server about to be built; ServeTransport calls it. Exposed so that
// benchmarks can give a bare gRPC server the same ones.
void TuneGrpcRuntime(grpc::ServerBuilder& builder);

}  // namespace calvane::transport
