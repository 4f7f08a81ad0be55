// The floor of a plug-in call: a gRPC server on a Unix socket whose backup
// item action Execute sends the item straight back, with no other work.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "BackupItemAction.grpc.pb.h"
#include "src/base/error.h"

namespace calvane::bench {

// Run as the only argument, the bench serves the echo in a process of its own
// (RunEchoProcess).
inline constexpr char kServeEchoFlag[] = "--serve-echo";

// Serves until destroyed, on a socket in a directory of its own that goes
// away with it. Safe for concurrent calls.
class EchoServer {
 public:
  static Result<std::unique_ptr<EchoServer>> Start();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // "/tmp/.../echo.sock"
  const std::string& SocketPath() const { return socketPath_; }
  // "unix:/tmp/.../echo.sock"
  std::string Target() const { return "unix:" + socketPath_; }

 private:
  class Service final : public generated::BackupItemAction::Service {
    grpc::Status Execute(grpc::ServerContext*, const generated::ExecuteRequest* request,
                         generated::ExecuteResponse* response) override {
      response->set_item(request->item());
      return grpc::Status::OK;
    }
  };

  EchoServer() = default;

  std::string dir_;
  std::string socketPath_;
  Service service_;
  std::unique_ptr<grpc::Server> server_;
};

// The body of the echo process: serves and announces the socket with a line
// in the plug-in handshake format, so that the stand-in host can start it and
// connect as to a plug-in. Ends on SIGTERM or SIGINT, when its parent dies, or
// after `lifetimeSeconds`, removing its socket directory. Returns the exit
// status.
int RunEchoProcess(int lifetimeSeconds);

}  // namespace calvane::bench
