/*
 * Provides gRPC interceptors that, only in a ThreadSanitizer build, mark each send of a call as a
 * release and each receipt as an acquire of one shared address, so the sanitizer sees the two
 * sides ordered. The server and client interceptors differ only in the final hook points: the
 * server sends status and receives close, the client sends close and receives status. Factories
 * make a new interceptor per call; AddCallOrder appends a factory to the caller's list, or leaves
 * the list untouched in other builds.
 */
#include "src/transport/call_order.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// Keyed on the __SANITIZE_THREAD__ macro; without it none of the annotation code below is
// compiled.
#define CALVANE_CALL_ORDER 1
#else
#define CALVANE_CALL_ORDER 0
#endif

namespace calvane::transport {
namespace {

using grpc::experimental::InterceptionHookPoints;

#if CALVANE_CALL_ORDER
// Every connection's stand-in.
char connections;

// Releases before anything leaves, acquires after anything arrived.
void annotate(grpc::experimental::InterceptorBatchMethods* methods, std::initializer_list<InterceptionHookPoints> sends,
              std::initializer_list<InterceptionHookPoints> receipts) {
  // At most one release per batch: a batch may hold several send hook points, and one release
  // covers them all.
  for (InterceptionHookPoints point : sends) {
    if (methods->QueryInterceptionHookPoint(point)) {
      __tsan_release(&connections);
      break;
    }
  }
  // Likewise one acquire per batch, however many receipt points it holds.
  for (InterceptionHookPoints point : receipts) {
    if (methods->QueryInterceptionHookPoint(point)) {
      __tsan_acquire(&connections);
      break;
    }
  }
}

class ServerCallOrder final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    annotate(methods,
             {InterceptionHookPoints::PRE_SEND_INITIAL_METADATA, InterceptionHookPoints::PRE_SEND_MESSAGE,
              InterceptionHookPoints::PRE_SEND_STATUS},
             {InterceptionHookPoints::POST_RECV_INITIAL_METADATA, InterceptionHookPoints::POST_RECV_MESSAGE,
              InterceptionHookPoints::POST_RECV_CLOSE});
    // Proceed comes after the annotation so the release happens before the data leaves.
    methods->Proceed();
  }
};

class ClientCallOrder final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    annotate(methods,
             {InterceptionHookPoints::PRE_SEND_INITIAL_METADATA, InterceptionHookPoints::PRE_SEND_MESSAGE,
              InterceptionHookPoints::PRE_SEND_CLOSE},
             {InterceptionHookPoints::POST_RECV_INITIAL_METADATA, InterceptionHookPoints::POST_RECV_MESSAGE,
              InterceptionHookPoints::POST_RECV_STATUS});
    methods->Proceed();
  }
};

class ServerCallOrderFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    // A new interceptor for each call.
    return new ServerCallOrder;
  }
};

class ClientCallOrderFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new ClientCallOrder;
  }
};
#endif

}  // namespace

void AddCallOrder(std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>& factories) {
#if CALVANE_CALL_ORDER
  factories.push_back(std::make_unique<ServerCallOrderFactory>());
#else
  (void)factories;
#endif
}

void AddCallOrder(std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>& factories) {
#if CALVANE_CALL_ORDER
  factories.push_back(std::make_unique<ClientCallOrderFactory>());
#else
  (void)factories;
#endif
}

}  // namespace calvane::transport
