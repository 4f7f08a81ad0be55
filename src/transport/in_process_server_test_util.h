// A gRPC server reached through an in-process channel, for service tests.
#pragma once

#include <memory>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace calvane::transport::testing {

struct InProcessServer {
  explicit InProcessServer(std::vector<grpc::Service*> services,
                           std::vector<std::unique_ptr<grpc::ServerBuilderOption>> options = {}) {
    grpc::ServerBuilder builder;
    for (auto& option : options) builder.SetOption(std::move(option));
    for (grpc::Service* s : services) builder.RegisterService(s);
    server = builder.BuildAndStart();
    channel = server->InProcessChannel(grpc::ChannelArguments());
  }
  ~InProcessServer() { server->Shutdown(std::chrono::system_clock::now()); }

  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

}  // namespace calvane::transport::testing
