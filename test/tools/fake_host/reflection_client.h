// Calls any method of a running plug-in by name with JSON messages, learning
// the message types from the plug-in's own server reflection, so the stand-in
// host needs no generated code of the plug-in kinds.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/grpcpp.h>

#include "src/base/error.h"

namespace calvane::fakehost {

// Text of a failed call, "rpc error: code = <Code> desc = <message>"; the
// error carries the grpc::Status as its payload.
Error StatusError(const grpc::Status& status);

// For one thread at a time.
class ReflectionClient {
 public:
  explicit ReflectionClient(std::shared_ptr<grpc::Channel> channel,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The services the plug-in lists through "grpc.reflection.v1" (or
  // "v1alpha" when `alpha`).
  Result<std::vector<std::string>> ListServices(bool alpha = false);

  // Every file the plug-in serves, by name, as fetched with its imports.
  Result<std::vector<std::string>> FetchFile(const std::string& name, bool alpha = false);

  // Calls the unary method "pkg.Service/Method" with a request in the
  // message's JSON form and returns the response in JSON form.
  Result<std::string> CallJSON(std::string_view method, std::string_view requestJson);

  // Calls a unary method with raw request bytes; returns raw response bytes.
  Result<std::string> CallBytes(std::string_view method, const std::string& request);

 private:
  template <class Api>
  Result<std::vector<std::string>> ask(const typename Api::Request& request);
  Result<const google::protobuf::MethodDescriptor*> findMethod(std::string_view method);

  std::shared_ptr<grpc::Channel> channel_;
  std::chrono::milliseconds timeout_;
  google::protobuf::SimpleDescriptorDatabase database_;
  google::protobuf::DescriptorPool pool_{&database_};
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

}  // namespace calvane::fakehost
