// A gRPC server inside the test process, for service tests.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "src/transport/call_order.h"

namespace calvane::transport::testing {

// Reached over a socket pair, as the plug-in's own connections are: an
// in-process channel would share message buffers between threads in a way
// ThreadSanitizer cannot follow through Debian's uninstrumented gRPC.
struct InProcessServer {
  explicit InProcessServer(std::vector<grpc::Service*> services,
                           std::vector<std::unique_ptr<grpc::ServerBuilderOption>> options = {})
      : InProcessServer([&](grpc::ServerBuilder& builder) {
          for (auto& option : options) builder.SetOption(std::move(option));
          for (grpc::Service* s : services) builder.RegisterService(s);
        }) {}

  // `configure` registers the services.
  explicit InProcessServer(const std::function<void(grpc::ServerBuilder&)>& configure) {
    grpc::ServerBuilder builder;
    configure(builder);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> serverOrder;
    AddCallOrder(serverOrder);
    builder.experimental().SetInterceptorCreators(std::move(serverOrder));
    server = builder.BuildAndStart();
    int fds[2];
    if (!server || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    grpc::AddInsecureChannelFromFd(server.get(), fds[0]);
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> clientOrder;
    AddCallOrder(clientOrder);
    grpc::ChannelArguments args;
    // Failures carry their stacks in the trailers; a host takes them whole.
    args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 16 << 20);
    channel = grpc::experimental::CreateCustomInsecureChannelWithInterceptorsFromFd("in-process", fds[1], args,
                                                                                    std::move(clientOrder));
  }
  ~InProcessServer() { server->Shutdown(std::chrono::system_clock::now()); }

  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

}  // namespace calvane::transport::testing
