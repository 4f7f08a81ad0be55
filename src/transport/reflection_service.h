// Standard gRPC server reflection over the program's generated descriptor
// pool, served under "grpc.reflection.v1.ServerReflection" and
// "grpc.reflection.v1alpha.ServerReflection" by one implementation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

namespace calvane::transport {

// The names of the services a server has registered. Filled once while the
// server is built, then read by reflection calls; safe for concurrent use.
class ServiceNames {
 public:
  void Set(std::vector<std::string> names);
  std::vector<std::string> Get() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // guarded by mu_
};

// A builder option that records into `names` every service registered on the
// server, once it is built.
std::unique_ptr<grpc::ServerBuilderOption> NewServiceNamesOption(std::shared_ptr<ServiceNames> names);

// The two reflection services; both read `names` at every list request.
std::unique_ptr<grpc::Service> NewReflectionServiceV1(std::shared_ptr<const ServiceNames> names);
std::unique_ptr<grpc::Service> NewReflectionServiceV1Alpha(std::shared_ptr<const ServiceNames> names);

}  // namespace calvane::transport
