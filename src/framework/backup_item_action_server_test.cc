/*
 * Drives the version-1 backup item action service end to end, through a gRPC stub on the
 * in-process server of test::ItemActionServers. The fake action's execute and appliesTo callbacks
 * are replaced per test. The tests check the code, message and stack detail of each failure path.
 * They check that the fake runs only after the lookup and decoding succeed, and which bytes come
 * back for an unchanged item and for an updated one. They also check how the selector is
 * converted, that a throw ends only its own call, and that an unknown method is answered
 * UNIMPLEMENTED.
 */
#include "src/framework/backup_item_action_server.h"

#include <gmock/gmock.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "src/framework/kind_plugins.h"
#include "src/framework/server_errors.h"
#include "src/framework/test_support.h"
#include "src/json/json.h"
#include "src/log/recording_logger.h"

namespace calvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Input item with spaces, unsorted keys, characters that need escaping and a float with a zero
// fraction, so that encoding it again visibly changes its bytes.
constexpr char kItem[] = R"({"kind":"Pod", "apiVersion":"v1","metadata":{"name":"p","labels":{"b":"<b>","a":"x"}},)"
                         R"("spec":{"replicas":3,"ratio":3.0}})";
// What kItem becomes once decoded and encoded again: keys sorted at every level, the angle
// brackets written as unicode escapes, and 3.0 written as 3.
constexpr char kReencoded[] =
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"labels":{"a":"x","b":"\u003cb\u003e"},"name":"p"},)"
    R"("spec":{"ratio":3,"replicas":3}})";
// The extra unknown field shows that a backup only has to be a JSON object; its contents are not
// checked.
constexpr char kBackup[] = R"({"metadata":{"name":"nightly"},"unknown":[1,2]})";

// noinline keeps these functions as real stack frames, so the first frame of the stack detail can
// be matched by the function's name.
[[gnu::noinline]] Error failInsideAction() { return Error::New("action failed"); }
[[gnu::noinline]] Error wrapStatusInAction() {
  // The NOT_FOUND code of the inner status must survive the wrap, and the message must become
  // "lookup: gone".
  return Error::Wrap(NewStatusError({grpc::StatusCode::NOT_FOUND, "gone", {}}), "lookup");
}

class BackupItemActionServiceTest : public ::testing::Test, protected test::ItemActionServers {
 protected:
  // Sends one Execute through the real stub, so the request goes through gRPC serialisation and
  // the service's status mapping, just as a host call does.
  grpc::Status execute(const std::string& plugin, const std::string& item, const std::string& backup,
                       generated::ExecuteResponse& response) {
    generated::ExecuteRequest request;
    request.set_plugin(plugin);
    request.set_item(item);
    request.set_backup(backup);
    grpc::ClientContext context;
    return stub_->Execute(&context, request, &response);
  }

  // Built on the channel of the in-process server from the base fixture.
  std::unique_ptr<generated::BackupItemAction::Stub> stub_ = generated::BackupItemAction::NewStub(server_.Channel());
};

TEST_F(BackupItemActionServiceTest, ExecuteFailures) {
  using Execute = std::function<Result<BackupItemActionExecuteOutput>(Unstructured)>;
  // Default fake behaviour: an empty output, meaning the item is unchanged.
  const Execute unchanged = [](Unstructured) { return BackupItemActionExecuteOutput{}; };
  // Template of the lookup error; {} is filled with each case's plug-in name.
  const std::string notFound = "BackupItemAction plugin: {} was not found or has an invalid name format";
  struct Case {
    std::string what, plugin, item, backup;
    Execute action;
    grpc::StatusCode code;
    std::string message;
    std::string firstFrame;  // empty: no stack detail
    // Whether the fake's execute must run exactly once. Failures in lookup, initialisation or
    // decoding must stop before it runs.
    bool actionCalled = false;
  };
  // An item that holds NaN. It is valid in memory but cannot be encoded as JSON, so returning it
  // as the updated item fails only after the action has run.
  Unstructured nan;
  nan.SetKind("Pod");
  nan.Object().Set("value", json::Value(std::nan("")));
  // The first case sends an empty item and an empty backup, which shows that the lookup fails
  // before any decoding. The expected texts for the bad item and bad backup are taken from the
  // decoders themselves rather than written out.
  const Case cases[] = {
      {"unknown name, lookup before decoding", "ormund.io/nope", "", "", unchanged, grpc::StatusCode::UNKNOWN,
       fmt::format(fmt::runtime(notFound), "ormund.io/nope"), "ServerMux::GetHandler"},
      {"name of another kind", "ormund.io/restorer", kItem, kBackup, unchanged, grpc::StatusCode::UNKNOWN,
       fmt::format(fmt::runtime(notFound), "ormund.io/restorer"), "ServerMux::GetHandler"},
      {"initializer fails", "ormund.io/failing-init", kItem, kBackup, unchanged, grpc::StatusCode::UNKNOWN,
       "initializer failed", ""},
      {"not an action", "ormund.io/not-action", kItem, kBackup, unchanged, grpc::StatusCode::UNKNOWN,
       "calvane::framework::test::NotAnAction is not a backup item action", "getImpl"},
      {"item without kind", "ormund.io/fake", R"({"apiVersion":"v1"})", kBackup, unchanged, grpc::StatusCode::UNKNOWN,
       R"(Object 'Kind' is missing in '{"apiVersion":"v1"}')", "BackupItemActionGRPCServer::execute"},
      {"item with empty kind", "ormund.io/fake", R"({"kind":""})", kBackup, unchanged, grpc::StatusCode::UNKNOWN,
       R"(Object 'Kind' is missing in '{"kind":""}')", "BackupItemActionGRPCServer::execute"},
      {"item not an object", "ormund.io/fake", "[1]", kBackup, unchanged, grpc::StatusCode::UNKNOWN,
       DecodeUnstructured("[1]").error().Text(), "BackupItemActionGRPCServer::execute"},
      {"empty backup", "ormund.io/fake", kItem, "", unchanged, grpc::StatusCode::UNKNOWN,
       json::Parse("").error().Text(), "BackupItemActionGRPCServer::execute"},
      {"action error without stack", "ormund.io/fake", kItem, kBackup,
       [](Unstructured) -> Result<BackupItemActionExecuteOutput> { return std::unexpected(Error::Plain("no way")); },
       grpc::StatusCode::UNKNOWN, "no way", "", true},
      {"action error with stack", "ormund.io/fake", kItem, kBackup,
       [](Unstructured) -> Result<BackupItemActionExecuteOutput> { return std::unexpected(failInsideAction()); },
       grpc::StatusCode::UNKNOWN, "action failed", "failInsideAction", true},
      {"action returns a status", "ormund.io/fake", kItem, kBackup,
       [](Unstructured) -> Result<BackupItemActionExecuteOutput> { return std::unexpected(wrapStatusInAction()); },
       grpc::StatusCode::NOT_FOUND, "lookup: gone", "wrapStatusInAction", true},
      {"updated item does not encode", "ormund.io/fake", kItem, kBackup,
       [nan](Unstructured) {
         // The NaN item comes back as the updated item, so the failure happens in encoding, inside
         // the service.
         return BackupItemActionExecuteOutput{nan, {}};
       },
       grpc::StatusCode::UNKNOWN, EncodeUnstructured(nan).error().Text(), "BackupItemActionGRPCServer::execute", true},
      {"action throws", "ormund.io/fake", kItem, kBackup,
       [](Unstructured) -> Result<BackupItemActionExecuteOutput> { throw std::runtime_error("kaput"); },
       grpc::StatusCode::ABORTED, "plugin panicked: kaput", "HandlePanic", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture counts calls across all cases, so the count before the call is kept and only the
    // difference is checked.
    fakeBackup_->execute = c.action;
    int callsBefore = fakeBackup_->executeCalls;
    generated::ExecuteResponse response;
    test::Answer a = test::Read(execute(c.plugin, c.item, c.backup, response));
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    // Errors made without a stack, such as plain errors and initializer failures, must carry no
    // detail at all. Every other failure carries exactly one Stack detail.
    if (c.firstFrame.empty()) {
      EXPECT_TRUE(a.detailTypes.empty());
    } else {
      EXPECT_THAT(a.detailTypes, ElementsAre("type.googleapis.com/generated.Stack"));
      EXPECT_THAT(test::FirstFrame(a), HasSubstr(c.firstFrame));
    }
    EXPECT_EQ(fakeBackup_->executeCalls - callsBefore, c.actionCalled ? 1 : 0);
  }
}

TEST_F(BackupItemActionServiceTest, ExecuteAnswers) {
  // This JSON decodes because it has a kind. Its spaces and unsorted keys would be lost in any
  // re-encoding, so getting them back proves the request bytes were echoed.
  const std::string spaced = R"(  { "kind" : "Pod" , "b" : 1 , "a" : 2 }  )";
  generated::ResourceIdentifier first, second;

  // No updated item: the request's own bytes, whitespace and order included.
  generated::ExecuteResponse response;
  ASSERT_TRUE(execute("ormund.io/fake", spaced, kBackup, response).ok());
  EXPECT_EQ(response.item(), spaced);
  EXPECT_EQ(response.additionalitems_size(), 0);

  // The item handed back as it came: its re-encoding.
  fakeBackup_->execute = [](Unstructured item) {
    BackupItemActionExecuteOutput out;
    out.UpdatedItem = std::move(item);
    // Two additional items, one of them in the core group. The answer must keep this order and the
    // empty group.
    out.AdditionalItems = {{{"", "pods"}, "ns", "b"}, {{"apps", "deployments"}, "ns", "a"}};
    return out;
  };
  response.Clear();
  ASSERT_TRUE(execute("ormund.io/fake", kItem, kBackup, response).ok());
  EXPECT_EQ(response.item(), kReencoded);
  ASSERT_EQ(response.additionalitems_size(), 2);
  EXPECT_EQ(response.additionalitems(0).resource(), "pods");
  EXPECT_EQ(response.additionalitems(0).group(), "");
  EXPECT_EQ(response.additionalitems(0).namespace_(), "ns");
  EXPECT_EQ(response.additionalitems(0).name(), "b");
  EXPECT_EQ(response.additionalitems(1).group(), "apps");
  EXPECT_EQ(response.additionalitems(1).name(), "a");
}

TEST_F(BackupItemActionServiceTest, APanicEndsOnlyItsOwnCall) {
  // Throws an int rather than a std::exception, and the call must still map to ABORTED.
  fakeBackup_->execute = [](Unstructured) -> Result<BackupItemActionExecuteOutput> { throw 7; };
  generated::ExecuteResponse response;
  EXPECT_EQ(execute("ormund.io/fake", kItem, kBackup, response).error_code(), grpc::StatusCode::ABORTED);
  // The next call on the same server succeeds, so the throw left neither the service nor the fake
  // unusable.
  fakeBackup_->execute = [](Unstructured) { return BackupItemActionExecuteOutput{}; };
  response.Clear();
  ASSERT_TRUE(execute("ormund.io/fake", kItem, kBackup, response).ok());
  // An unchanged item comes back as kItem's exact bytes, not as its re-encoding.
  EXPECT_EQ(response.item(), kItem);
}

TEST_F(BackupItemActionServiceTest, AppliesTo) {
  // The excluded namespaces are left empty, so the test also checks that an empty list stays empty
  // on the wire.
  fakeBackup_->appliesTo = [] {
    return ResourceSelector{{"a", "b"}, {}, {"persistentvolumeclaims", "pods"}, {"secrets"}, "app=x"};
  };
  generated::BackupItemActionAppliesToRequest request;
  request.set_plugin("ormund.io/fake");
  generated::BackupItemActionAppliesToResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->AppliesTo(&context, request, &response).ok());
  ASSERT_TRUE(response.has_resourceselector());
  const auto& s = response.resourceselector();
  EXPECT_THAT(s.includednamespaces(), ElementsAre("a", "b"));
  EXPECT_EQ(s.excludednamespaces_size(), 0);
  EXPECT_THAT(s.includedresources(), ElementsAre("persistentvolumeclaims", "pods"));
  EXPECT_THAT(s.excludedresources(), ElementsAre("secrets"));
  // The label selector goes to the proto's field named selector.
  EXPECT_EQ(s.selector(), "app=x");

  // An empty selector is still sent.
  fakeBackup_->appliesTo = [] { return ResourceSelector{}; };
  // gRPC does not allow a ClientContext to be reused, so each call gets a new one.
  grpc::ClientContext context2;
  response.Clear();
  ASSERT_TRUE(stub_->AppliesTo(&context2, request, &response).ok());
  EXPECT_TRUE(response.has_resourceselector());

  struct Case {
    std::string plugin;
    std::function<Result<ResourceSelector>()> appliesTo;
    grpc::StatusCode code;
    std::string message;
    std::string firstFrame;
  };
  // The name registered as a restorer fails lookup in GetHandler. A returned error and a throw
  // from the action each keep their own first frame.
  const Case failures[] = {
      {"ormund.io/restorer", [] { return ResourceSelector{}; }, grpc::StatusCode::UNKNOWN,
       "BackupItemAction plugin: ormund.io/restorer was not found or has an invalid name format",
       "ServerMux::GetHandler"},
      {"ormund.io/fake", []() -> Result<ResourceSelector> { return std::unexpected(failInsideAction()); },
       grpc::StatusCode::UNKNOWN, "action failed", "failInsideAction"},
      {"ormund.io/fake", []() -> Result<ResourceSelector> { throw std::logic_error("bad"); }, grpc::StatusCode::ABORTED,
       "plugin panicked: bad", "HandlePanic"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.message);
    fakeBackup_->appliesTo = c.appliesTo;
    request.set_plugin(c.plugin);
    grpc::ClientContext ctx;
    test::Answer a = test::Read(stub_->AppliesTo(&ctx, request, &response));
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    EXPECT_THAT(test::FirstFrame(a), HasSubstr(c.firstFrame));
  }
}

TEST_F(BackupItemActionServiceTest, UnknownMethodIsUnimplemented) {
  // The path names a method that the service does not define, so the server itself must answer
  // UNIMPLEMENTED without reaching any handler.
  grpc::internal::RpcMethod method("/generated.BackupItemAction/Exectue", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext context;
  generated::Empty request, response;
  grpc::Status status =
      grpc::internal::BlockingUnaryCall(server_.Channel().get(), method, &context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace calvane::framework
