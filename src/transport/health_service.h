// Standard gRPC health checking: the empty name and "plugin" answer SERVING.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace calvane::transport {

// Safe for concurrent use. Statuses are set before serving starts; Watch
// reports the status current when it is called and then stays open until
// the host cancels it or the server shuts down, holding a server thread.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // The empty name starts out SERVING.
  HealthService();

  void SetServingStatus(const std::string& service, ServingStatus status);

  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status List(grpc::ServerContext* context, const grpc::health::v1::HealthListRequest* request,
                    grpc::health::v1::HealthListResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ServingStatus> statuses_;  // guarded by mu_
};

}  // namespace calvane::transport
