#include "src/transport/health_service.h"

namespace calvane::transport {
namespace {

using grpc::health::v1::HealthCheckResponse;

// Sends one status, then waits for the host to go away. The call is finished
// only once no write is outstanding.
class WatchReactor final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  explicit WatchReactor(HealthCheckResponse::ServingStatus status) {
    response_.set_status(status);
    writing_ = true;
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    writing_ = false;
    if ((ok && !cancelled_) || finished_) return;
    finished_ = true;
    lock.unlock();
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "stream has ended"));
  }
  void OnCancel() override {
    std::unique_lock lock(mu_);
    cancelled_ = true;
    if (writing_ || finished_) return;
    finished_ = true;
    lock.unlock();
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "stream has ended"));
  }
  void OnDone() override { delete this; }

 private:
  std::mutex mu_;
  bool writing_ = false;    // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  bool finished_ = false;   // guarded by mu_
  HealthCheckResponse response_;
};

}  // namespace

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

void HealthService::SetServingStatus(const std::string& service, ServingStatus status) {
  std::lock_guard lock(mu_);
  statuses_[service] = status;
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const grpc::health::v1::HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  std::unique_lock lock(mu_);
  auto it = statuses_.find(request->service());
  if (it == statuses_.end()) {
    lock.unlock();
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
    return reactor;
  }
  response->set_status(it->second);
  lock.unlock();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* HealthService::List(grpc::CallbackServerContext* context,
                                              const grpc::health::v1::HealthListRequest*,
                                              grpc::health::v1::HealthListResponse* response) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, status] : statuses_) {
      (*response->mutable_statuses())[name].set_status(status);
    }
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext*, const grpc::health::v1::HealthCheckRequest* request) {
  ServingStatus status = HealthCheckResponse::SERVICE_UNKNOWN;
  {
    std::lock_guard lock(mu_);
    if (auto it = statuses_.find(request->service()); it != statuses_.end()) status = it->second;
  }
  return new WatchReactor(status);
}

}  // namespace calvane::transport
