/*
 * Files broker messages read from host streams into per-service-id slots behind one mutex, and
 * ties the broker's lifetime to its streams. StartStream registers its server context, files each
 * message it reads until the stream ends or the broker closes, then deregisters; deregistering
 * marks the broker closed and cancels the other streams, as Close does.
 */
#include "src/transport/broker.h"

namespace calvane::transport {

void GRPCBroker::File(const plugin::ConnInfo& info, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::uint32_t id = info.service_id();
  if (info.has_knock() && info.knock().knock() && !info.knock().ack()) {
    // try_emplace keeps an existing knock, so the first knock for an id wins and knock slots never
    // expire.
    knocks_.try_emplace(id, info);
    return;
  }
  auto it = connections_.find(id);
  // A slot still live at `now` keeps its first message; once `expires <= now` it is overwritten.
  // Example: filed at t0, it holds until exactly t0 + 5 s, when it counts as empty.
  if (it != connections_.end() && it->second.expires > now) return;
  connections_.insert_or_assign(id, ConnectionSlot{info, now + kConnectionSlotLifetime});
}

std::optional<plugin::ConnInfo> GRPCBroker::Knock(std::uint32_t serviceId) const {
  std::lock_guard lock(mu_);
  auto it = knocks_.find(serviceId);
  if (it == knocks_.end()) return std::nullopt;
  return it->second;
}

std::optional<plugin::ConnInfo> GRPCBroker::Connection(std::uint32_t serviceId, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(serviceId);
  if (it == connections_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.info;
}

void GRPCBroker::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (grpc::ServerContext* context : streams_) context->TryCancel();
}

bool GRPCBroker::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool GRPCBroker::addStream(grpc::ServerContext* context) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  streams_.insert(context);
  return true;
}

void GRPCBroker::removeStream(grpc::ServerContext* context) {
  std::lock_guard lock(mu_);
  streams_.erase(context);
  // The first stream to end takes the broker with it.
  closed_ = true;
  for (grpc::ServerContext* other : streams_) other->TryCancel();
}

grpc::Status GRPCBroker::StreamService::StartStream(
    grpc::ServerContext* context, grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  plugin::ConnInfo info;
  // Registering fails once the broker is closed, so no stream can be added after Close has
  // cancelled the running ones.
  if (!broker_.addStream(context)) {
    // A closed broker ends a new stream at the host's first message.
    stream->Read(&info);
    return grpc::Status::OK;
  }
  // Read returns false when the host half-closes or the call is cancelled, ending the loop.
  while (stream->Read(&info)) {
    if (broker_.Closed()) break;
    broker_.File(info);
  }
  broker_.removeStream(context);
  return grpc::Status::OK;
}

}  // namespace calvane::transport
