// The answers a host's own gRPC stack gives by itself, before any service
// code runs: a call of a service or method that is not registered, and a
// request whose bytes do not decode as the method's request message.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

namespace calvane::transport {

// "unknown service <service>", "unknown method <method> for service
// <service>", or "malformed method name: <quoted path>" for a call path
// ("/pkg.Service/Method") that no registered method answers.
std::string UnknownMethodText(std::string_view path, const std::set<std::string, std::less<>>& services);

// Answers every call of a method that is not registered with UNIMPLEMENTED
// and the text above (the server's own answer carries no text). One thread
// of its own waits on a completion queue of its own, so the request threads
// of the synchronous services are not involved.
class UnknownMethods {
 public:
  UnknownMethods() = default;
  ~UnknownMethods();
  UnknownMethods(const UnknownMethods&) = delete;
  UnknownMethods& operator=(const UnknownMethods&) = delete;

  // Registers with the server about to be built.
  void Register(grpc::ServerBuilder& builder);

  // Starts answering. `services` are the full names of the registered
  // services. REQUIRES: the server is built and started.
  void Start(std::set<std::string, std::less<>> services);

  // Stops answering and waits for the thread. REQUIRES: the server has been
  // shut down. Without it, the thread ends with the process.
  void Stop();

 private:
  void run();

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::set<std::string, std::less<>> services_;  // written before the thread starts
  std::thread thread_;
};

// A server interceptor that gives a request whose bytes do not decode as the
// method's request message INTERNAL with "grpc: error unmarshalling
// request: <why>" instead of the server's empty text.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewUnmarshalErrorInterceptorFactory();

}  // namespace calvane::transport
