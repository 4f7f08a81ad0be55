/*
 * Checks, over one in-process server, that the services of kinds without handlers answer every
 * method with an error from the plug-in lookup. The fixture serves seven plug-in kinds but
 * registers a handler only for the version-1 backup item action, so the name it uses is not found
 * under any other kind. Each test builds a stub on the shared channel and sends a request naming a
 * plug-in. It reads the status through test::Read and compares the code, message, detail types and
 * first stack frame.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/log/recording_logger.h"
#include "src/framework/kind_plugins.h"
#include "src/framework/test_support.h"

namespace calvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Registered only under the version-1 backup item action kind, so every lookup of it under the
// other six kinds fails.
constexpr char kName[] = "ormund.io/calvane-backupper";

class WithoutHandlerTest : public ::testing::Test {
 protected:
  // Runs after every member is built, including server_, so this registration lands in a plug-in
  // the server already serves. Lookups read the registry at each call, so registering after the
  // server starts is enough, as the wrong-type test also relies on.
  WithoutHandlerTest() {
    // Registered for version 1 only: the version-2 service must not see it.
    backup_.Base().Register(kName, [](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
      return std::make_unique<test::FakeBackupAction>();
    });
  }

  // Builds a request of any generated type whose plugin field names kName, for streaming calls
  // such as GetObject that do not go through call.
  template <class Request>
  static Request named() {
    Request r;
    r.set_plugin(kName);
    return r;
  }

  // Declared before the plug-ins because base() hands log_ to ServerLogger while their
  // initializers run, and members are built in declaration order.
  RecordingLogger log_;
  PluginBase base(PluginKind kind) { return NewPluginBase(kind, {ServerLogger(log_)}); }
  BackupItemActionPlugin backup_{base(PluginKind::kBackupItemAction)};
  ObjectStorePlugin objectStore_{base(PluginKind::kObjectStore)};
  VolumeSnapshotterPlugin volumeSnapshotter_{base(PluginKind::kVolumeSnapshotter)};
  DeleteItemActionPlugin deleteItemAction_{base(PluginKind::kDeleteItemAction)};
  BackupItemActionV2Plugin backupV2_{base(PluginKind::kBackupItemActionV2)};
  RestoreItemActionV2Plugin restoreV2_{base(PluginKind::kRestoreItemActionV2)};
  ItemBlockActionPlugin itemBlock_{base(PluginKind::kItemBlockAction)};
  // Last member, so all seven plug-ins exist when its constructor registers their services on the
  // builder.
  test::InProcessServer server_{
      {&backup_, &objectStore_, &volumeSnapshotter_, &deleteItemAction_, &backupV2_, &restoreV2_, &itemBlock_}};
};

// Calls one unary method with a request naming kName.
template <class Stub, class Request, class Response>
grpc::Status call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                  Request request = {}) {
  // The request is taken by value, so filling in kName leaves the caller's copy alone; a request
  // that already names a plug-in, as in the wrong-type test, keeps its name.
  if (request.plugin().empty()) request.set_plugin(kName);
  grpc::ClientContext context;
  Response response;
  return (stub.*method)(&context, request, &response);
}

TEST_F(WithoutHandlerTest, EveryMethodFailsWithTheLookupOfItsKind) {
  auto os = generated::ObjectStore::NewStub(server_.Channel());
  auto vs = generated::VolumeSnapshotter::NewStub(server_.Channel());
  auto dia = generated::DeleteItemAction::NewStub(server_.Channel());
  auto bia2 = v2::BackupItemAction::NewStub(server_.Channel());
  auto ria2 = v2::RestoreItemAction::NewStub(server_.Channel());
  auto iba = v1::ItemBlockAction::NewStub(server_.Channel());
  using OS = generated::ObjectStore::Stub;
  using VS = generated::VolumeSnapshotter::Stub;
  using DIA = generated::DeleteItemAction::Stub;
  using BIA2 = v2::BackupItemAction::Stub;
  using RIA2 = v2::RestoreItemAction::Stub;
  using IBA = v1::ItemBlockAction::Stub;

  // Its item is not JSON, yet the expected answer is still the lookup error: the service fails
  // before reading anything but the plug-in name.
  generated::DeleteItemActionExecuteRequest malformed;
  malformed.set_item("not json");

  struct Case {
    std::string method;
    std::string kind;
    std::function<grpc::Status()> call;
  };
  // kind is the name the mux puts in its message, which differs from the service name for the
  // version-2 kinds, e.g. "BackupItemActionV2" for v2.BackupItemAction.
  const Case cases[] = {
      {"ObjectStore/Init", "ObjectStore", [&] { return call(*os, &OS::Init); }},
      {"ObjectStore/ObjectExists", "ObjectStore", [&] { return call(*os, &OS::ObjectExists); }},
      {"ObjectStore/ListCommonPrefixes", "ObjectStore", [&] { return call(*os, &OS::ListCommonPrefixes); }},
      {"ObjectStore/ListObjects", "ObjectStore", [&] { return call(*os, &OS::ListObjects); }},
      {"ObjectStore/DeleteObject", "ObjectStore", [&] { return call(*os, &OS::DeleteObject); }},
      {"ObjectStore/CreateSignedURL", "ObjectStore", [&] { return call(*os, &OS::CreateSignedURL); }},
      {"VolumeSnapshotter/Init", "VolumeSnapshotter", [&] { return call(*vs, &VS::Init); }},
      {"VolumeSnapshotter/CreateVolumeFromSnapshot", "VolumeSnapshotter",
       [&] { return call(*vs, &VS::CreateVolumeFromSnapshot); }},
      {"VolumeSnapshotter/GetVolumeInfo", "VolumeSnapshotter", [&] { return call(*vs, &VS::GetVolumeInfo); }},
      {"VolumeSnapshotter/CreateSnapshot", "VolumeSnapshotter", [&] { return call(*vs, &VS::CreateSnapshot); }},
      {"VolumeSnapshotter/DeleteSnapshot", "VolumeSnapshotter", [&] { return call(*vs, &VS::DeleteSnapshot); }},
      {"VolumeSnapshotter/GetVolumeID", "VolumeSnapshotter", [&] { return call(*vs, &VS::GetVolumeID); }},
      {"VolumeSnapshotter/SetVolumeID", "VolumeSnapshotter", [&] { return call(*vs, &VS::SetVolumeID); }},
      {"DeleteItemAction/AppliesTo", "DeleteItemAction", [&] { return call(*dia, &DIA::AppliesTo); }},
      {"DeleteItemAction/Execute with a malformed item", "DeleteItemAction",
       [&] { return call(*dia, &DIA::Execute, malformed); }},
      {"v2.BackupItemAction/AppliesTo", "BackupItemActionV2", [&] { return call(*bia2, &BIA2::AppliesTo); }},
      {"v2.BackupItemAction/Execute", "BackupItemActionV2", [&] { return call(*bia2, &BIA2::Execute); }},
      {"v2.BackupItemAction/Progress", "BackupItemActionV2", [&] { return call(*bia2, &BIA2::Progress); }},
      {"v2.BackupItemAction/Cancel", "BackupItemActionV2", [&] { return call(*bia2, &BIA2::Cancel); }},
      {"v2.RestoreItemAction/AppliesTo", "RestoreItemActionV2", [&] { return call(*ria2, &RIA2::AppliesTo); }},
      {"v2.RestoreItemAction/Execute", "RestoreItemActionV2", [&] { return call(*ria2, &RIA2::Execute); }},
      {"v2.RestoreItemAction/Progress", "RestoreItemActionV2", [&] { return call(*ria2, &RIA2::Progress); }},
      {"v2.RestoreItemAction/Cancel", "RestoreItemActionV2", [&] { return call(*ria2, &RIA2::Cancel); }},
      {"v2.RestoreItemAction/AreAdditionalItemsReady", "RestoreItemActionV2",
       [&] { return call(*ria2, &RIA2::AreAdditionalItemsReady); }},
      {"v1.ItemBlockAction/AppliesTo", "ItemBlockAction", [&] { return call(*iba, &IBA::AppliesTo); }},
      {"v1.ItemBlockAction/GetRelatedItems", "ItemBlockAction", [&] { return call(*iba, &IBA::GetRelatedItems); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    test::Answer a = test::Read(c.call());
    // UNKNOWN, not UNIMPLEMENTED: the lookup fails first, so LookupOnly never reaches its
    // UNIMPLEMENTED branch.
    EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
    // For the first case this is "ObjectStore plugin: ormund.io/calvane-backupper was not found or
    // has an invalid name format".
    EXPECT_EQ(a.message, fmt::format("{} plugin: {} was not found or has an invalid name format", c.kind, kName));
    // Exactly one detail, the stack, whose first frame must name the mux's lookup as where the
    // error arose.
    EXPECT_THAT(a.detailTypes, ElementsAre("type.googleapis.com/generated.Stack"));
    EXPECT_THAT(test::FirstFrame(a), HasSubstr("ServerMux::GetHandler"));
  }
}

TEST_F(WithoutHandlerTest, PutObjectReadsOnlyTheFirstMessage) {
  auto os = generated::ObjectStore::NewStub(server_.Channel());

  // The stream ends before any message.
  {
    grpc::ClientContext context;
    generated::Empty response;
    auto writer = os->PutObject(&context, &response);
    // Closing the stream before any write makes the server's first read come back empty, which it
    // reports as "EOF" from receiveFirst.
    writer->WritesDone();
    test::Answer a = test::Read(writer->Finish());
    EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(a.message, "EOF");
    EXPECT_THAT(test::FirstFrame(a), HasSubstr("ObjectStoreGRPCServer::receiveFirst"));
  }
  // One message names the plug-in; what follows is never read.
  {
    grpc::ClientContext context;
    generated::Empty response;
    auto writer = os->PutObject(&context, &response);
    generated::PutObjectRequest first;
    // Registered under no kind, so this lookup fails; the message names this plug-in, not the
    // later message's "ormund.io/other".
    first.set_plugin("ormund.io/store");
    first.set_body("chunk");
    ASSERT_TRUE(writer->Write(first));
    generated::PutObjectRequest later;
    later.set_plugin("ormund.io/other");
    (void)writer->Write(later);
    writer->WritesDone();
    test::Answer a = test::Read(writer->Finish());
    EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(a.message, "ObjectStore plugin: ormund.io/store was not found or has an invalid name format");
  }
}

TEST_F(WithoutHandlerTest, GetObjectSendsNothing) {
  auto os = generated::ObjectStore::NewStub(server_.Channel());
  grpc::ClientContext context;
  auto reader = os->GetObject(&context, named<generated::GetObjectRequest>());
  generated::Bytes bytes;
  // No message arrives before the status, so the lookup error comes with an empty stream.
  EXPECT_FALSE(reader->Read(&bytes));
  test::Answer a = test::Read(reader->Finish());
  EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(a.message, fmt::format("ObjectStore plugin: {} was not found or has an invalid name format", kName));
}

TEST_F(WithoutHandlerTest, AFoundHandlerOfTheWrongTypeFailsTheKindCheck) {
  // Registered after the server started, under the object store kind, with a handler of the wrong
  // type: the lookup finds it and the kind check rejects it, naming the handler's type.
  objectStore_.Base().Register("ormund.io/odd", [](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
    return std::make_unique<test::NotAnAction>();
  });
  auto os = generated::ObjectStore::NewStub(server_.Channel());
  generated::ObjectExistsRequest request;
  request.set_plugin("ormund.io/odd");
  test::Answer a = test::Read(call(*os, &generated::ObjectStore::Stub::ObjectExists, request));
  EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(a.message, "calvane::framework::test::NotAnAction is not an object store");
}

}  // namespace
}  // namespace calvane::framework
