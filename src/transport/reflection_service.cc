/*
 * Serves the gRPC server reflection protocol in its v1 and v1alpha forms from one template.
 * Service names arrive through a shared ServiceNames: NewServiceNamesOption adds a builder plugin
 * whose Finish copies the server's service list into it, and the reflection services read it on
 * each list request. File, symbol and extension requests are answered from the protobuf generated
 * descriptor pool, so only types compiled into the binary can be found. ServiceNames locks around
 * Set and Get because the builder and the request handlers may run on different threads.
 */
#include "src/transport/reflection_service.h"

#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace calvane::transport {
namespace {

namespace pb = google::protobuf;

// Copies the server's service list once everything is registered.
class ServiceNamesPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceNamesPlugin(std::shared_ptr<ServiceNames> names) : names_(std::move(names)) {}
  std::string name() override { return "calvane_service_names"; }
  // Nothing to set up or change here; only Finish does work.
  void InitServer(grpc::ServerInitializer*) override {}
  void Finish(grpc::ServerInitializer* si) override { names_->Set(*si->GetServiceList()); }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<ServiceNames> names_;
};

class ServiceNamesOption final : public grpc::ServerBuilderOption {
 public:
  explicit ServiceNamesOption(std::shared_ptr<ServiceNames> names) : names_(std::move(names)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // Every plugin added this way shares the same ServiceNames.
    plugins->push_back(std::make_unique<ServiceNamesPlugin>(names_));
  }

 private:
  std::shared_ptr<ServiceNames> names_;
};

// `file` and everything it imports, each once, the file itself first.
template <class Response>
void fillFiles(const pb::FileDescriptor* file, std::set<std::string>& seen, Response* response) {
  // `seen` spans the whole request, so a file imported along several paths is sent only once. For
  // a.proto importing b and c, both of which import d, the order is a, b, d, c.
  if (!seen.insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // Each file goes out as a serialized FileDescriptorProto.
  proto.SerializeToString(response->mutable_file_descriptor_response()->add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) fillFiles(file->dependency(i), seen, response);
}

template <class Response>
void fillError(grpc::StatusCode code, const std::string& message, Response* response) {
  // Lookup failures are answered inside the response, so the stream goes on to the next request.
  response->mutable_error_response()->set_error_code(code);
  response->mutable_error_response()->set_error_message(message);
}

// Answers one request. Both protocol versions have the same messages under
// different packages, hence the template.
template <class Request, class Response>
grpc::Status answer(const ServiceNames& names, const Request& request, Response* response) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  std::set<std::string> seen;
  switch (request.message_request_case()) {
    case Request::kListServices:
      for (const std::string& name : names.Get()) {
        response->mutable_list_services_response()->add_service()->set_name(name);
      }
      break;
    case Request::kFileByFilename:
      if (const pb::FileDescriptor* file = pool->FindFileByName(request.file_by_filename())) {
        fillFiles(file, seen, response);
      } else {
        fillError(grpc::StatusCode::NOT_FOUND, "File not found.", response);
      }
      break;
    case Request::kFileContainingSymbol:
      if (const pb::FileDescriptor* file = pool->FindFileContainingSymbol(request.file_containing_symbol())) {
        fillFiles(file, seen, response);
      } else {
        fillError(grpc::StatusCode::NOT_FOUND, "Symbol not found.", response);
      }
      break;
    case Request::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      // The extension is looked up only when its containing type exists, and the error message
      // says which lookup failed.
      const pb::FieldDescriptor* field = type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
      if (field != nullptr) {
        fillFiles(field->file(), seen, response);
      } else {
        fillError(grpc::StatusCode::NOT_FOUND, type ? "Extension not found." : "Type not found.", response);
      }
      break;
    }
    case Request::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        fillError(grpc::StatusCode::NOT_FOUND, "Type not found.", response);
        break;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      auto* numbers = response->mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const pb::FieldDescriptor* f : extensions) numbers->add_extension_number(f->number());
      break;
    }
    default:
      // An empty or unknown request kind ends the whole stream with INVALID_ARGUMENT rather than
      // an in-band error.
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid MessageRequest");
  }
  // Each answered response echoes the request's host and carries a copy of the request.
  response->set_valid_host(request.host());
  *response->mutable_original_request() = request;
  return grpc::Status::OK;
}

template <class Base, class Request, class Response>
class ReflectionService final : public Base {
 public:
  explicit ReflectionService(std::shared_ptr<const ServiceNames> names) : names_(std::move(names)) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    Request request;
    // One response per request, in order, until the client stops sending or a write fails; both
    // cases end the stream with OK.
    while (stream->Read(&request)) {
      Response response;
      grpc::Status status = answer(*names_, request, &response);
      if (!status.ok()) return status;
      if (!stream->Write(response)) break;
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<const ServiceNames> names_;
};

}  // namespace

void ServiceNames::Set(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  names_ = std::move(names);
}

// Returns a copy, so callers can iterate without holding the lock.
std::vector<std::string> ServiceNames::Get() const {
  std::lock_guard lock(mu_);
  return names_;
}

// The reflection services see service names only if they were given this same ServiceNames object.
std::unique_ptr<grpc::ServerBuilderOption> NewServiceNamesOption(std::shared_ptr<ServiceNames> names) {
  return std::make_unique<ServiceNamesOption>(std::move(names));
}

std::unique_ptr<grpc::Service> NewReflectionServiceV1(std::shared_ptr<const ServiceNames> names) {
  namespace v1 = grpc::reflection::v1;
  return std::make_unique<
      ReflectionService<v1::ServerReflection::Service, v1::ServerReflectionRequest, v1::ServerReflectionResponse>>(
      std::move(names));
}

std::unique_ptr<grpc::Service> NewReflectionServiceV1Alpha(std::shared_ptr<const ServiceNames> names) {
  namespace v1alpha = grpc::reflection::v1alpha;
  return std::make_unique<ReflectionService<v1alpha::ServerReflection::Service, v1alpha::ServerReflectionRequest,
                                            v1alpha::ServerReflectionResponse>>(std::move(names));
}

}  // namespace calvane::transport
