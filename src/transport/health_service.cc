#include "src/transport/health_service.h"

#include <chrono>
#include <thread>

namespace calvane::transport {
namespace {

using grpc::health::v1::HealthCheckResponse;

// The sync API tells a handler of a cancel (the host's, or the server's at
// shutdown) only when asked, so an open Watch asks this often.
constexpr std::chrono::milliseconds kCancelPoll{50};

}  // namespace

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

void HealthService::SetServingStatus(const std::string& service, ServingStatus status) {
  std::lock_guard lock(mu_);
  statuses_[service] = status;
}

grpc::Status HealthService::Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(request->service());
  if (it == statuses_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  response->set_status(it->second);
  return grpc::Status::OK;
}

grpc::Status HealthService::List(grpc::ServerContext*, const grpc::health::v1::HealthListRequest*,
                                 grpc::health::v1::HealthListResponse* response) {
  std::lock_guard lock(mu_);
  for (const auto& [name, status] : statuses_) {
    (*response->mutable_statuses())[name].set_status(status);
  }
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  HealthCheckResponse response;
  response.set_status(HealthCheckResponse::SERVICE_UNKNOWN);
  {
    std::lock_guard lock(mu_);
    if (auto it = statuses_.find(request->service()); it != statuses_.end()) response.set_status(it->second);
  }
  // Statuses do not change while serving, so after the first one there is
  // nothing to send: only the end of the call is waited for.
  if (writer->Write(response)) {
    while (!context->IsCancelled()) std::this_thread::sleep_for(kCancelPoll);
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "stream has ended");
}

}  // namespace calvane::transport
