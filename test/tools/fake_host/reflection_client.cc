/*
 * Talks to a plug-in through gRPC server reflection (v1 or v1alpha) and makes unary calls by
 * method name. ask sends one reflection request per stream. findMethod fetches the file
 * descriptors that define a service into a database and resolves the method in a pool, state that
 * later lookups reuse. CallJSON turns JSON into a dynamic request message of the method's input
 * type, sends its bytes through CallBytes with a generic stub, and prints the reply as JSON.
 */
#include "test/tools/fake_host/reflection_client.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace calvane::fakehost {
namespace {

namespace pb = google::protobuf;

// V1 and V1Alpha group the types of each reflection version, so one ask template serves both.
struct V1 {
  using Service = grpc::reflection::v1::ServerReflection;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
};
struct V1Alpha {
  using Service = grpc::reflection::v1alpha::ServerReflection;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
};

// The name is looked up by the status code's number, and anything outside 0 to 16 becomes "Code".
// For example, UNAVAILABLE (14) gives "Unavailable".
std::string_view codeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<std::size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Code";
}

// "pkg.Svc/Do" becomes "/pkg.Svc/Do"; a name that already starts with a slash is left as it is.
std::string normalizedMethod(std::string_view method) {
  std::string m(method);
  if (!m.starts_with("/")) m.insert(0, "/");
  return m;
}

}  // namespace

// Formats "rpc error: code = ... desc = ..." and attaches the status itself to the error.
Error StatusError(const grpc::Status& status) {
  return Error::Plain(
             fmt::format("rpc error: code = {} desc = {}", codeName(status.error_code()), status.error_message()))
      .With(status);
}

ReflectionClient::ReflectionClient(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds timeout)
    : channel_(std::move(channel)), timeout_(timeout) {}

// Sends one request on a fresh stream; gives the listed names or the
// serialized files of the answer.
template <class Api>
Result<std::vector<std::string>> ReflectionClient::ask(const typename Api::Request& request) {
  // Each request gets a new stub and stream, bounded by the client's timeout.
  auto stub = Api::Service::NewStub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout_);
  auto stream = stub->ServerReflectionInfo(&context);
  typename Api::Response response;
  // Only one reply is read, and the read is skipped if the write fails.
  bool answered = stream->Write(request) && stream->Read(&response);
  stream->WritesDone();
  // The transport status is checked before the missing answer, so a failed RPC reports its own
  // code.
  grpc::Status status = stream->Finish();
  if (!status.ok()) return std::unexpected(StatusError(status));
  if (!answered) return std::unexpected(Error::New("reflection stream ended without an answer"));
  // A reflection error response is turned into an error in the same format as a failed RPC.
  if (response.has_error_response()) {
    return std::unexpected(
        StatusError(grpc::Status(static_cast<grpc::StatusCode>(response.error_response().error_code()),
                                 response.error_response().error_message())));
  }
  std::vector<std::string> out;
  // The reply fills only one of the two lists, so out holds either service names or serialized
  // files.
  for (const auto& s : response.list_services_response().service()) out.push_back(s.name());
  for (const auto& f : response.file_descriptor_response().file_descriptor_proto()) out.push_back(f);
  return out;
}

Result<std::vector<std::string>> ReflectionClient::ListServices(bool alpha) {
  if (alpha) {
    V1Alpha::Request r;
    // Setting the field, even to an empty string, selects the list-services request.
    r.set_list_services("");
    return ask<V1Alpha>(r);
  }
  V1::Request r;
  r.set_list_services("");
  return ask<V1>(r);
}

Result<std::vector<std::string>> ReflectionClient::FetchFile(const std::string& name, bool alpha) {
  if (alpha) {
    V1Alpha::Request r;
    r.set_file_by_filename(name);
    return ask<V1Alpha>(r);
  }
  V1::Request r;
  r.set_file_by_filename(name);
  return ask<V1>(r);
}

// Turns "/pkg.Svc/Do" into "pkg.Svc.Do". A method already in the pool needs no reflection round
// trip; otherwise the service's files are fetched over v1 and added before a second lookup.
Result<const pb::MethodDescriptor*> ReflectionClient::findMethod(std::string_view method) {
  std::string m(method);
  if (m.starts_with("/")) m.erase(0, 1);
  std::size_t slash = m.find('/');
  if (slash == std::string::npos)
    return std::unexpected(Error::New(fmt::format("method {:?} is not Service/Method", method)));
  std::string service = m.substr(0, slash);
  std::string full = service + "." + m.substr(slash + 1);
  if (const pb::MethodDescriptor* found = pool_.FindMethodByName(full)) return found;

  V1::Request r;
  r.set_file_containing_symbol(service);
  Result<std::vector<std::string>> files = ask<V1>(r);
  if (!files) return std::unexpected(Error::Wrap(files.error(), fmt::format("looking up {}", service)));
  for (const std::string& bytes : *files) {
    pb::FileDescriptorProto proto;
    if (!proto.ParseFromString(bytes)) return std::unexpected(Error::New("undecodable file descriptor"));
    pb::FileDescriptorProto known;
    // The answer can repeat files already added, such as shared dependencies, so only unknown
    // names are added.
    if (!database_.FindFileByName(proto.name(), &known)) database_.Add(proto);
  }
  // The pool remembers failed lookups, so it is asked only now.
  if (const pb::MethodDescriptor* found = pool_.FindMethodByName(full)) return found;
  return std::unexpected(Error::New(fmt::format("the plug-in has no method {}", full)));
}

// Sends raw request bytes on a generic unary call and returns the raw reply bytes.
Result<std::string> ReflectionClient::CallBytes(std::string_view method, const std::string& request) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout_);
  grpc::Slice slice(request);
  grpc::ByteBuffer requestBuffer(&slice, 1);
  grpc::ByteBuffer responseBuffer;
  grpc::Status status;
  // Finished on this thread through a completion queue: the answer and its
  // status never cross to a gRPC thread of ours.
  grpc::CompletionQueue queue;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      stub.PrepareUnaryCall(&context, normalizedMethod(method), requestBuffer, &queue);
  call->StartCall();
  call->Finish(&responseBuffer, &status, &queue);
  void* tag = nullptr;
  bool ok = false;
  // The Finish tag is the only event queued, so a single Next yields it; false means the queue was
  // shut down.
  if (!queue.Next(&tag, &ok)) status = grpc::Status(grpc::StatusCode::INTERNAL, "completion queue shut down");
  queue.Shutdown();
  // The queue must be shut down and drained before it is destroyed.
  while (queue.Next(&tag, &ok)) {
  }
  if (!status.ok()) return std::unexpected(StatusError(status));
  std::vector<grpc::Slice> slices;
  (void)responseBuffer.Dump(&slices);
  std::string out;
  // The reply may come in several slices, which are joined in order; an empty reply gives an empty
  // string.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Result<std::string> ReflectionClient::CallJSON(std::string_view method, std::string_view requestJson) {
  Result<const pb::MethodDescriptor*> found = findMethod(method);
  if (!found) return std::unexpected(found.error());
  // Request and reply are dynamic messages built from the pooled descriptors, so no generated code
  // for the plug-in's types is needed.
  std::unique_ptr<pb::Message> request(factory_.GetPrototype((*found)->input_type())->New());
  if (auto st = pb::util::JsonStringToMessage(std::string(requestJson), request.get()); !st.ok()) {
    return std::unexpected(
        Error::New(fmt::format("request is not a {}: {}", (*found)->input_type()->full_name(), st.ToString())));
  }
  // The caller's method string is passed on, and CallBytes adds the leading slash if it is
  // missing.
  Result<std::string> bytes = CallBytes(method, request->SerializeAsString());
  if (!bytes) return std::unexpected(bytes.error());
  std::unique_ptr<pb::Message> response(factory_.GetPrototype((*found)->output_type())->New());
  if (!response->ParseFromString(*bytes)) return std::unexpected(Error::New("undecodable response"));
  pb::util::JsonPrintOptions options;
  // The printed JSON keeps the proto field names instead of lowerCamelCase.
  options.preserve_proto_field_names = true;
  std::string json;
  if (auto st = pb::util::MessageToJsonString(*response, &json, options); !st.ok()) {
    return std::unexpected(Error::New(st.ToString()));
  }
  return json;
}

}  // namespace calvane::fakehost
