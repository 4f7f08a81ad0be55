/*
 * Drives the restore item action service through a stub on the fixture's in-process server, with a
 * fake action whose execute and appliesTo functions each test swaps in. Failure cases check the
 * status code, the exact message, the single Stack detail and its first frame, and whether the
 * action ran at all. Together these prove the order of lookup and decoding. Answer cases check the
 * returned item bytes, the skip flag and the additional resources. The last tests check
 * re-encoding, AppliesTo, and that a thrown exception spoils only its own call.
 */
#include "src/framework/restore_item_action_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "src/framework/kind_plugins.h"
#include "src/framework/test_support.h"
#include "src/json/json.h"
#include "src/log/recording_logger.h"

namespace calvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Unsorted members, "<&>" and the number 3.0 make every re-encoding rule visible when the output
// is compared with kReencoded.
constexpr char kItem[] = R"({"kind":"Pod","metadata":{"name":"p","annotations":{"z":"1","a":"<&>"}},"n":3.0})";
constexpr char kReencoded[] =
    R"({"kind":"Pod","metadata":{"annotations":{"a":"\u003c\u0026\u003e","z":"1"},"name":"p"},"n":3})";
constexpr char kFromBackup[] = R"({"kind":"Pod","metadata":{"name":"p"}})";
constexpr char kRestore[] = R"({"metadata":{"name":"r"}})";

// Kept out of line so that it appears as its own frame. The "action error with stack" case expects
// the first frame to name it, which proves the action's own stack reaches the host.
[[gnu::noinline]] Error failInsideAction() { return Error::New("restore failed"); }

using ExecuteFn = std::function<Result<std::optional<RestoreItemActionExecuteOutput>>(RestoreItemActionExecuteInput)>;

class RestoreItemActionServiceTest : public ::testing::Test, protected test::ItemActionServers {
 protected:
  // Sets all four request fields exactly as given, so cases can send empty or malformed bytes in
  // any of them.
  grpc::Status execute(const std::string& plugin, const std::string& item, const std::string& fromBackup,
                       const std::string& restore, generated::RestoreItemActionExecuteResponse& response) {
    generated::RestoreItemActionExecuteRequest request;
    request.set_plugin(plugin);
    request.set_item(item);
    request.set_itemfrombackup(fromBackup);
    request.set_restore(restore);
    grpc::ClientContext context;
    return stub_->Execute(&context, request, &response);
  }

  // Base classes are initialized before members, so server_ already exists when its channel is
  // taken here.
  std::unique_ptr<generated::RestoreItemAction::Stub> stub_ = generated::RestoreItemAction::NewStub(server_.Channel());
};

TEST_F(RestoreItemActionServiceTest, ExecuteFailures) {
  // Returns an empty output, the server's no-change answer. Cases that should fail before the
  // action runs use it.
  const ExecuteFn unchanged = [](RestoreItemActionExecuteInput) {
    return std::optional(RestoreItemActionExecuteOutput{});
  };
  struct Case {
    std::string what, plugin, item, fromBackup, restore;
    ExecuteFn action;
    grpc::StatusCode code;
    std::string message;
    std::string firstFrame;  // empty: no stack detail
    // True only for the last two cases, the only ones that get as far as the action.
    bool actionCalled = false;
  };
  const Case cases[] = {
      {"unknown name, lookup before decoding", "ormund.io/nope", "", "", "", unchanged, grpc::StatusCode::UNKNOWN,
       "RestoreItemAction plugin: ormund.io/nope was not found or has an invalid name format", "ServerMux::GetHandler"},
      {"name of another kind", "ormund.io/backupper", kItem, kFromBackup, kRestore, unchanged,
       grpc::StatusCode::UNKNOWN,
       "RestoreItemAction plugin: ormund.io/backupper was not found or has an invalid name format",
       "ServerMux::GetHandler"},
      {"not an action", "ormund.io/not-action", kItem, kFromBackup, kRestore, unchanged, grpc::StatusCode::UNKNOWN,
       "calvane::framework::test::NotAnAction is not a restore item action", "getImpl"},
      {"item without kind, nothing else decoded", "ormund.io/fake", "{}", "[", "", unchanged, grpc::StatusCode::UNKNOWN,
       "Object 'Kind' is missing in '{}'", "RestoreItemActionGRPCServer::execute"},
      {"item from backup without kind", "ormund.io/fake", kItem, R"({"kind":7})", "", unchanged,
       grpc::StatusCode::UNKNOWN, R"(Object 'Kind' is missing in '{"kind":7}')",
       "RestoreItemActionGRPCServer::execute"},
      {"empty restore after both items", "ormund.io/fake", kItem, kFromBackup, "", unchanged, grpc::StatusCode::UNKNOWN,
       json::Parse("").error().Text(), "RestoreItemActionGRPCServer::execute"},
      {"action error with stack", "ormund.io/fake", kItem, kFromBackup, kRestore,
       [](RestoreItemActionExecuteInput) -> Result<std::optional<RestoreItemActionExecuteOutput>> {
         // Returns the error made in failInsideAction unchanged, stack included.
         return std::unexpected(failInsideAction());
       },
       grpc::StatusCode::UNKNOWN, "restore failed", "failInsideAction", true},
      {"action throws", "ormund.io/fake", kItem, kFromBackup, kRestore,
       [](RestoreItemActionExecuteInput) -> Result<std::optional<RestoreItemActionExecuteOutput>> {
         // Expected to come back as ABORTED with "plugin panicked: " followed by what(), with the
         // first frame in HandlePanic.
         throw std::out_of_range("map::at");
       },
       grpc::StatusCode::ABORTED, "plugin panicked: map::at", "HandlePanic", true},
  };
  // The cases share one fake, so each case sets its own function before calling.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeRestore_->execute = c.action;
    // Counts only the calls made during this case, since the counter runs across all cases.
    int callsBefore = fakeRestore_->executeCalls;
    generated::RestoreItemActionExecuteResponse response;
    test::Answer a = test::Read(execute(c.plugin, c.item, c.fromBackup, c.restore, response));
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    if (c.firstFrame.empty()) {
      EXPECT_TRUE(a.detailTypes.empty());
    } else {
      EXPECT_THAT(a.detailTypes, ElementsAre("type.googleapis.com/generated.Stack"));
      EXPECT_THAT(test::FirstFrame(a), HasSubstr(c.firstFrame));
    }
    // The unknown-name case sends empty item bytes, which could not decode, yet gets the lookup
    // error. The "item without kind" case sends "[" as the second item, yet gets only the first
    // item's error. Neither case reaches the action.
    EXPECT_EQ(fakeRestore_->executeCalls - callsBefore, c.actionCalled ? 1 : 0);
  }
}

TEST_F(RestoreItemActionServiceTest, ExecuteAnswers) {
  // The extra spaces and unsorted members show whether the bytes came back as sent or were
  // re-encoded.
  const std::string spaced = R"({ "kind":"Pod",  "z":1, "a":2 })";
  struct Case {
    std::string what;
    ExecuteFn action;
    std::string item;
    bool skip;
    std::vector<std::string> additional;
  };
  const Case cases[] = {
      {"skipped and unchanged: own bytes back",
       [](RestoreItemActionExecuteInput) {
         RestoreItemActionExecuteOutput out;
         // Skipping alone is not an update, so the spaced request bytes come back as they were.
         out.SkipRestore = true;
         return std::optional(out);
       },
       spaced,
       true,
       {}},
      {"no output at all counts as unchanged",
       [](RestoreItemActionExecuteInput) { return std::optional<RestoreItemActionExecuteOutput>(); },
       spaced,
       false,
       {}},
      {"updated with the input item: re-encoded",
       [](RestoreItemActionExecuteInput in) {
         RestoreItemActionExecuteOutput out;
         // Returning the input item unchanged still goes through encoding: the spaces go and the
         // members are sorted.
         out.UpdatedItem = std::move(in.Item);
         return std::optional(out);
       },
       R"({"a":2,"kind":"Pod","z":1})",
       false,
       {}},
      {"version-2 fields are not sent; additional items in order",
       [](RestoreItemActionExecuteInput in) {
         RestoreItemActionExecuteOutput out;
         // The item from backup replaces the item, and kFromBackup is already in encoded form, so
         // it comes back identical.
         out.UpdatedItem = std::move(in.ItemFromBackup);
         out.AdditionalItems = {{{"", "secrets"}, "ns", "s"}, {{"", "configmaps"}, "ns", "c"}};
         // The operation ID and the wait fields have no place in the version-1 response, so only
         // the item, the skip flag and the additional resources are checked.
         out.OperationID = "op-1";
         out.WaitForAdditionalItems = true;
         out.AdditionalItemsReadyTimeout = std::chrono::seconds(5);
         return std::optional(out);
       },
       kFromBackup,
       false,
       {"secrets", "configmaps"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeRestore_->execute = c.action;
    generated::RestoreItemActionExecuteResponse response;
    // Every case sends the same request; only the fake's behaviour differs.
    ASSERT_TRUE(execute("ormund.io/fake", spaced, kFromBackup, kRestore, response).ok());
    EXPECT_EQ(response.item(), c.item);
    EXPECT_EQ(response.skiprestore(), c.skip);
    std::vector<std::string> resources;
    for (const auto& id : response.additionalitems()) resources.push_back(id.resource());
    EXPECT_EQ(resources, c.additional);
  }

  // Members sorted at every depth, "<" and "&" escaped, 3.0 back as 3.
  fakeRestore_->execute = [](RestoreItemActionExecuteInput in) {
    RestoreItemActionExecuteOutput out;
    out.UpdatedItem = std::move(in.Item);
    return std::optional(out);
  };
  generated::RestoreItemActionExecuteResponse response;
  ASSERT_TRUE(execute("ormund.io/fake", kItem, kFromBackup, kRestore, response).ok());
  EXPECT_EQ(response.item(), kReencoded);
}

TEST_F(RestoreItemActionServiceTest, APanicEndsOnlyItsOwnCall) {
  fakeRestore_->execute = [](RestoreItemActionExecuteInput) -> Result<std::optional<RestoreItemActionExecuteOutput>> {
    // Throws an Error rather than a standard exception. The message then ends with a stack trace,
    // which is why only its start is compared.
    throw Error::Plain("thrown");
  };
  generated::RestoreItemActionExecuteResponse response;
  test::Answer a = test::Read(execute("ormund.io/fake", kItem, kFromBackup, kRestore, response));
  EXPECT_EQ(a.code, grpc::StatusCode::ABORTED);
  EXPECT_THAT(a.message, ::testing::StartsWith("plugin panicked: thrown, stack trace: "));
  // A second call on the same server after the throw succeeds, so the failure ended only its own
  // call.
  fakeRestore_->execute = [](RestoreItemActionExecuteInput) { return std::optional(RestoreItemActionExecuteOutput{}); };
  ASSERT_TRUE(execute("ormund.io/fake", kItem, kFromBackup, kRestore, response).ok());
  // With no updated item the original kItem bytes come back, not kReencoded.
  EXPECT_EQ(response.item(), kItem);
}

TEST_F(RestoreItemActionServiceTest, AppliesTo) {
  // Only the third field is set. The check below reads it back as the included resources.
  fakeRestore_->appliesTo = [] { return ResourceSelector{{}, {}, {"pods"}, {}, ""}; };
  generated::RestoreItemActionAppliesToRequest request;
  request.set_plugin("ormund.io/fake");
  generated::RestoreItemActionAppliesToResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->AppliesTo(&context, request, &response).ok());
  EXPECT_THAT(response.resourceselector().includedresources(), ElementsAre("pods"));

  // The same request under a name of another kind gets the same lookup error and frame as Execute.
  request.set_plugin("ormund.io/backupper");
  // A gRPC ClientContext may not be reused for a second call, so each call gets a new one.
  grpc::ClientContext context2;
  test::Answer a = test::Read(stub_->AppliesTo(&context2, request, &response));
  EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(a.message, "RestoreItemAction plugin: ormund.io/backupper was not found or has an invalid name format");
  EXPECT_THAT(test::FirstFrame(a), HasSubstr("ServerMux::GetHandler"));
}

}  // namespace
}  // namespace calvane::framework
