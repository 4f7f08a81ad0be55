// Under ThreadSanitizer, what each side of a call did before sending happens
// before what the other side does after receiving.
//
// Debian builds gRPC without ThreadSanitizer, so the hand-over of a call
// between threads (a caller's thread, gRPC's pollers, a handler's thread)
// goes through synchronisation the sanitizer cannot see. These interceptors
// state the order a connection gives, the way the sanitizer itself models
// sockets: one synchronisation object stands for every connection, released
// on each send and acquired on each receipt. In any other build they are
// not made, and nothing changes.
#pragma once

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <vector>

namespace calvane::transport {

// Appends the interceptor to a server's or a channel's list, in a
// ThreadSanitizer build only.
void AddCallOrder(std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>& factories);
void AddCallOrder(std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>& factories);

}  // namespace calvane::transport
