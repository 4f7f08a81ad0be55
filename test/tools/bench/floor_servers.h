// The floors a plug-in call is measured against, each a gRPC server in a
// process of its own on a Unix socket, with the plug-in's gRPC runtime
// settings, announcing itself with a line in the plug-in handshake format so
// that the stand-in host starts and reaches it as it does the plug-in:
//
// - the echo: Execute sends the item straight back, with no other work;
// - the design's floor: Execute makes one pooled HTTPS GET of the block-list
//   ConfigMap with the plug-in's HTTP client (configuration loaded and the
//   endpoint made once, at start) and sends the item back. It is the least a
//   plug-in that reads the block list for every item can do; whatever the
//   plug-in spends beyond it is its own.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "src/base/error.h"

namespace calvane::bench {

// Run as the only argument, the bench serves the echo (or the design's floor)
// in a process of its own (RunFloorProcess).
inline constexpr char kServeEchoFlag[] = "--serve-echo";
inline constexpr char kServeFloorFlag[] = "--serve-floor";

enum class FloorKind { kEcho, kGetPerCall };

// Serves until destroyed, on a socket in a directory of its own that goes
// away with it. Safe for concurrent calls.
class FloorServer {
 public:
  // kGetPerCall loads the client configuration from the environment
  // (KUBECONFIG) and reads the block list from ORMUND_NAMESPACE.
  static Result<std::unique_ptr<FloorServer>> Start(FloorKind kind);
  ~FloorServer();
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;

  // "/tmp/.../floor.sock"
  const std::string& SocketPath() const { return socketPath_; }
  // "unix:/tmp/.../floor.sock"
  std::string Target() const { return "unix:" + socketPath_; }

 private:
  FloorServer() = default;

  std::string dir_;
  std::string socketPath_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

// The body of a floor process: serves and prints the handshake line. Ends on
// SIGTERM or SIGINT, when its parent dies, or after `lifetimeSeconds`,
// removing its socket directory. Returns the exit status.
int RunFloorProcess(FloorKind kind, int lifetimeSeconds);

}  // namespace calvane::bench
