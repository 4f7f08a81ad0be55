// Helpers of the framework's tests: an in-process gRPC server over plug-in
// objects, a reading of the statuses it answers with, and small actions.
#pragma once

#include <google/protobuf/any.pb.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "google/rpc/status.pb.h"
#include "src/framework/action.h"
#include "src/transport/serve.h"

namespace calvane::framework::test {

// A gRPC server inside the test process serving the services that the given
// plug-in objects register, reached through an in-process channel.
class InProcessServer {
 public:
  explicit InProcessServer(const std::vector<transport::GRPCPlugin*>& plugins) {
    grpc::ServerBuilder builder;
    // The plug-in objects never touch the broker; none exists in these tests.
    alignas(std::max_align_t) static std::byte noBroker[64];
    auto& broker = *reinterpret_cast<transport::GRPCBroker*>(noBroker);
    for (transport::GRPCPlugin* plugin : plugins) {
      Result<> registered = plugin->GRPCServer(broker, builder);
      if (!registered) std::abort();
    }
    server_ = builder.BuildAndStart();
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  ~InProcessServer() { server_->Shutdown(); }

  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// What a client sees of a failed call.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::vector<std::string> detailTypes;   // type URLs, in order
  std::optional<generated::Stack> stack;  // the first Stack detail
};

inline Answer Read(const grpc::Status& status) {
  Answer answer{status.error_code(), status.error_message(), {}, std::nullopt};
  if (status.error_details().empty()) return answer;
  google::rpc::Status wire;
  if (!wire.ParseFromString(status.error_details())) return answer;
  for (const google::protobuf::Any& any : wire.details()) {
    answer.detailTypes.push_back(any.type_url());
    generated::Stack stack;
    if (!answer.stack && any.UnpackTo(&stack)) answer.stack = stack;
  }
  return answer;
}

// The function named by the first frame of the answer's stack; empty without.
inline std::string FirstFrame(const Answer& answer) {
  if (!answer.stack || answer.stack->frames_size() == 0) return "";
  return answer.stack->frames(0).function();
}

// A handler that is no action of any kind.
class NotAnAction : public Handler {};

// A backup item action whose operations the test supplies; counts calls.
class FakeBackupAction : public BackupItemAction {
 public:
  std::function<Result<ResourceSelector>()> appliesTo = [] { return ResourceSelector{}; };
  std::function<Result<BackupItemActionExecuteOutput>(Unstructured)> execute = [](Unstructured) {
    return BackupItemActionExecuteOutput{};
  };
  std::atomic<int> executeCalls{0};

  Result<ResourceSelector> AppliesTo() override { return appliesTo(); }
  Result<BackupItemActionExecuteOutput> Execute(Unstructured item, const Backup&) override {
    ++executeCalls;
    return execute(std::move(item));
  }
};

// A restore item action whose Execute the test supplies; counts calls.
class FakeRestoreAction : public RestoreItemAction {
 public:
  std::function<Result<ResourceSelector>()> appliesTo = [] { return ResourceSelector{}; };
  std::function<Result<std::optional<RestoreItemActionExecuteOutput>>(RestoreItemActionExecuteInput)> execute =
      [](RestoreItemActionExecuteInput) { return std::optional(RestoreItemActionExecuteOutput{}); };
  std::atomic<int> executeCalls{0};

  Result<ResourceSelector> AppliesTo() override { return appliesTo(); }
  Result<std::optional<RestoreItemActionExecuteOutput>> Execute(RestoreItemActionExecuteInput input) override {
    ++executeCalls;
    return execute(std::move(input));
  }
};

}  // namespace calvane::framework::test
