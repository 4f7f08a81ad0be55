// The controller through which the host stops the process.
#pragma once

#include <functional>

#include <grpcpp/grpcpp.h>

#include "plugin/grpc_controller.grpc.pb.h"

namespace calvane::transport {

// Safe for concurrent use. `stop` runs on the calling thread before Shutdown
// returns; it is expected to close the caller's connection, so the host never
// receives the reply.
class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> stop) : stop_(std::move(stop)) {}

  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    stop_();
    return grpc::Status::OK;
  }

 private:
  std::function<void()> stop_;
};

}  // namespace calvane::transport
