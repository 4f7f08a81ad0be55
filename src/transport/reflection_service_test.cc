/*
 * Runs one scenario against both reflection APIs on an in-process server that hosts both
 * reflection services, health and the broker. The ServiceNames option fills the shared name list
 * when the server is built, and the reflection services read that list. A single bidirectional
 * stream carries every request in turn. The test checks the service list, symbol and file-name
 * lookups with their imports, four not-found answers, and finally a clean end of the stream.
 */
#include "src/transport/reflection_service.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "plugin/grpc_stdio.pb.h"
#include "src/transport/broker.h"
#include "src/transport/health_service.h"
#include "src/transport/in_process_server_test_util.h"

namespace calvane::transport {
namespace {

template <class Api>
class ReflectionTest : public ::testing::Test {};

// Bundles the stub, request and response types of one API version so that the typed test body is
// written only once.
struct V1 {
  using Stub = grpc::reflection::v1::ServerReflection;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
};
struct V1Alpha {
  using Stub = grpc::reflection::v1alpha::ServerReflection;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
};
using Apis = ::testing::Types<V1, V1Alpha>;
TYPED_TEST_SUITE(ReflectionTest, Apis);

TYPED_TEST(ReflectionTest, ListsEveryServiceAndServesEveryFileWithItsImports) {
  using Request = typename TypeParam::Request;
  using Response = typename TypeParam::Response;
  // Shared by both reflection services and the builder option added below; it stays empty until
  // the server is built inside the InProcessServer constructor.
  auto names = std::make_shared<ServiceNames>();
  auto v1 = NewReflectionServiceV1(names);
  auto v1alpha = NewReflectionServiceV1Alpha(names);
  HealthService health;
  GRPCBroker broker;
  std::vector<std::unique_ptr<grpc::ServerBuilderOption>> options;
  options.push_back(NewServiceNamesOption(names));
  testing::InProcessServer server({v1.get(), v1alpha.get(), &health, broker.Service()}, std::move(options));

  grpc::ClientContext context;
  auto stream = TypeParam::Stub::NewStub(server.channel)->ServerReflectionInfo(&context);
  // Each request is answered in order on the same stream, so one write followed by one read pairs
  // them up; the echoed original_request confirms that pairing.
  auto ask = [&](const Request& request) {
    Response response;
    EXPECT_TRUE(stream->Write(request));
    EXPECT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
    return response;
  };

  Request list;
  list.set_host("h");
  list.set_list_services("");
  Response listed = ask(list);
  EXPECT_EQ(listed.valid_host(), "h");
  // A set makes the comparison independent of the order in which services are listed.
  std::set<std::string> services;
  for (const auto& s : listed.list_services_response().service()) services.insert(s.name());
  EXPECT_EQ(services,
            (std::set<std::string>{"grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection",
                                   "grpc.health.v1.Health", "plugin.GRPCBroker"}));

  // Every listed service resolves to a file whose answer includes, by name,
  // each file it imports.
  for (const std::string& service : services) {
    Request bySymbol;
    bySymbol.set_file_containing_symbol(service);
    Response files = ask(bySymbol);
    ASSERT_TRUE(files.has_file_descriptor_response()) << service;
    std::set<std::string> sent;
    std::vector<google::protobuf::FileDescriptorProto> protos;
    for (const std::string& bytes : files.file_descriptor_response().file_descriptor_proto()) {
      protos.emplace_back().ParseFromString(bytes);
      sent.insert(protos.back().name());
    }
    bool declared = false;
    // The first file sent must be the one declaring the service; for example, package
    // "grpc.health.v1" plus service "Health" gives "grpc.health.v1.Health".
    for (const auto& s : protos.front().service()) declared |= protos.front().package() + "." + s.name() == service;
    EXPECT_TRUE(declared) << service;
    for (const auto& proto : protos) {
      // Every import of every sent file must itself be among the files sent, so one answer carries
      // the whole closure.
      for (const std::string& dep : proto.dependency()) EXPECT_TRUE(sent.count(dep)) << dep;
    }
  }

  Request byName;
  // The stdio file is served from the generated pool; name one of its types so
  // the linker keeps it in this test binary as it does in the plug-in.
  ASSERT_NE(plugin::StdioData::descriptor(), nullptr);
  byName.set_file_by_filename("plugin/grpc_broker.proto");
  // One file only, so this file is sent without any imports of its own.
  EXPECT_EQ(ask(byName).file_descriptor_response().file_descriptor_proto_size(), 1);
  byName.set_file_by_filename("plugin/grpc_stdio.proto");  // imports google/protobuf/empty.proto
  // Two files: the stdio file itself plus the file it imports.
  EXPECT_EQ(ask(byName).file_descriptor_response().file_descriptor_proto_size(), 2);

  struct Miss {
    Request request;
    std::string message;
  };
  std::vector<Miss> misses(4);
  misses[0].request.set_file_by_filename("no/such.proto");
  misses[0].message = "File not found.";
  misses[1].request.set_file_containing_symbol("no.Such");
  misses[1].message = "Symbol not found.";
  // The extension lookup misses because no extension numbered 100 is found for this containing
  // type.
  misses[2].request.mutable_file_containing_extension()->set_containing_type("plugin.ConnInfo");
  misses[2].request.mutable_file_containing_extension()->set_extension_number(100);
  misses[2].message = "Extension not found.";
  misses[3].request.set_all_extension_numbers_of_type("no.Such");
  misses[3].message = "Type not found.";
  for (const Miss& m : misses) {
    Response r = ask(m.request);
    EXPECT_EQ(r.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(r.error_response().error_message(), m.message);
  }

  // Closing the client side lets the server end the stream, so Finish reports OK.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace
}  // namespace calvane::transport
