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
// the host cancels it.
class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // The empty name starts out SERVING.
  HealthService();

  void SetServingStatus(const std::string& service, ServingStatus status);

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* context,
                                 const grpc::health::v1::HealthListRequest* request,
                                 grpc::health::v1::HealthListResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context, const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ServingStatus> statuses_;  // guarded by mu_
};

}  // namespace calvane::transport
