#include "src/transport/standard_answers.h"

#include <fmt/format.h>

#include "src/log/log_text.h"

namespace calvane::transport {
namespace {

// The tags of one unknown call: its request arriving and its answer leaving.
struct UnknownCall {
  grpc::GenericServerContext context;
  grpc::GenericServerAsyncReaderWriter stream{&context};
  bool answered = false;  // the tag now means "answer sent"
};

// What the server's decoder leaves unsaid: protobuf reports no reason.
constexpr std::string_view kUndecodable = "proto: cannot parse invalid wire-format data";

class UnmarshalErrorInterceptor final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // The server hands on no message when the request did not decode.
      undecodable_ = methods->GetRecvMessage() == nullptr;
    }
    if (undecodable_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      if (status.error_code() == grpc::StatusCode::INTERNAL) {
        methods->ModifySendStatus(grpc::Status(grpc::StatusCode::INTERNAL,
                                               fmt::format("grpc: error unmarshalling request: {}", kUndecodable)));
      }
    }
    methods->Proceed();
  }

 private:
  bool undecodable_ = false;
};

class UnmarshalErrorInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // Only unary requests are decoded before the method runs.
    if (info->type() != grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
    return new UnmarshalErrorInterceptor;
  }
};

}  // namespace

std::string UnknownMethodText(std::string_view path, const std::set<std::string, std::less<>>& services) {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fmt::format("malformed method name: {}", QuoteText(path));
  std::string_view service = rest.substr(0, slash);
  std::string_view method = rest.substr(slash + 1);
  if (services.find(service) == services.end()) return fmt::format("unknown service {}", service);
  return fmt::format("unknown method {} for service {}", method, service);
}

UnknownMethods::~UnknownMethods() {
  // Left running at exit is fine; destroyed while running is not.
  if (thread_.joinable()) thread_.detach();
}

void UnknownMethods::Register(grpc::ServerBuilder& builder) {
  builder.RegisterAsyncGenericService(&service_);
  queue_ = builder.AddCompletionQueue();
}

void UnknownMethods::Start(std::set<std::string, std::less<>> services) {
  services_ = std::move(services);
  thread_ = std::thread([this] { run(); });
}

void UnknownMethods::Stop() {
  queue_->Shutdown();
  if (thread_.joinable()) thread_.join();
}

void UnknownMethods::run() {
  auto expect = [this] {
    auto* call = new UnknownCall;
    service_.RequestCall(&call->context, &call->stream, queue_.get(), queue_.get(), call);
  };
  expect();
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) {
    auto* call = static_cast<UnknownCall*>(tag);
    if (call->answered || !ok) {
      // Answer sent, or no call will come any more (the server shuts down).
      delete call;
      continue;
    }
    expect();
    call->answered = true;
    call->stream.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                     UnknownMethodText(call->context.method(), services_)),
                        call);
  }
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewUnmarshalErrorInterceptorFactory() {
  return std::make_unique<UnmarshalErrorInterceptorFactory>();
}

}  // namespace calvane::transport
