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
#include "src/framework/kind_plugins.h"
#include "src/log/recording_logger.h"
#include "src/transport/in_process_server_test_util.h"
#include "src/transport/serve.h"

namespace calvane::framework::test {

// A gRPC server inside the test process serving the services that the given
// plug-in objects register.
class InProcessServer {
 public:
  explicit InProcessServer(const std::vector<transport::GRPCPlugin*>& plugins)
      : server_([&](grpc::ServerBuilder& builder) {
          // The plug-in objects never touch the broker; none exists in these tests.
          alignas(std::max_align_t) static std::byte noBroker[64];
          auto& broker = *reinterpret_cast<transport::GRPCBroker*>(noBroker);
          for (transport::GRPCPlugin* plugin : plugins) {
            Result<> registered = plugin->GRPCServer(broker, builder);
            if (!registered) std::abort();
          }
        }) {}

  std::shared_ptr<grpc::Channel> Channel() const { return server_.channel; }

 private:
  transport::testing::InProcessServer server_;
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

// Both item-action kinds served in process. Each kind has its fake under
// "ormund.io/fake" (made at once), a handler that is no action under
// "ormund.io/not-action" and an initializer that fails under
// "ormund.io/failing-init"; "ormund.io/backupper" and "ormund.io/restorer"
// exist only in their own kind, for lookups across kinds.
class ItemActionServers {
 protected:
  ItemActionServers() {
    registerAll(backup_.Base(), [this]() -> std::unique_ptr<Handler> {
      auto action = std::make_unique<FakeBackupAction>();
      fakeBackup_ = action.get();
      return action;
    });
    registerAll(restore_.Base(), [this]() -> std::unique_ptr<Handler> {
      auto action = std::make_unique<FakeRestoreAction>();
      fakeRestore_ = action.get();
      return action;
    });
    backup_.Base().Register("ormund.io/backupper", [](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
      return std::make_unique<FakeBackupAction>();
    });
    restore_.Base().Register("ormund.io/restorer", [](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
      return std::make_unique<FakeRestoreAction>();
    });
    (void)backup_.Base().GetHandler("ormund.io/fake");
    (void)restore_.Base().GetHandler("ormund.io/fake");
  }

  RecordingLogger log_;
  BackupItemActionPlugin backup_{NewPluginBase(PluginKind::kBackupItemAction, {ServerLogger(log_)})};
  RestoreItemActionPlugin restore_{NewPluginBase(PluginKind::kRestoreItemAction, {ServerLogger(log_)})};
  FakeBackupAction* fakeBackup_ = nullptr;
  FakeRestoreAction* fakeRestore_ = nullptr;
  InProcessServer server_{{&backup_, &restore_}};

 private:
  static void registerAll(PluginBase& base, std::function<std::unique_ptr<Handler>()> makeFake) {
    base.Register("ormund.io/fake",
                  [makeFake](FieldLogger&) -> Result<std::unique_ptr<Handler>> { return makeFake(); });
    base.Register("ormund.io/not-action",
                  [](FieldLogger&) -> Result<std::unique_ptr<Handler>> { return std::make_unique<NotAnAction>(); });
    base.Register("ormund.io/failing-init", [](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
      return std::unexpected(Error::Plain("initializer failed"));
    });
  }
};

}  // namespace calvane::framework::test
