// The connection broker: takes in what the host announces on its broker
// streams and files it by service id. No plug-in kind of this program dials
// or accepts a brokered connection, so nothing is ever sent back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <grpcpp/grpcpp.h>

#include "plugin/grpc_broker.grpc.pb.h"

namespace calvane::transport {

// Safe for concurrent use. Slots are under one lock.
class GRPCBroker {
 public:
  // How long a connection slot stays filed.
  static constexpr std::chrono::seconds kConnectionSlotLifetime{5};

  using Clock = std::chrono::steady_clock;

  // Files one message: a knock (knock set, ack not) in the knock slot of its
  // id, anything else in the connection slot. A message for a full slot is
  // dropped.
  void File(const plugin::ConnInfo& info, Clock::time_point now = Clock::now());

  // What is filed for `serviceId`, if anything.
  std::optional<plugin::ConnInfo> Knock(std::uint32_t serviceId) const;
  std::optional<plugin::ConnInfo> Connection(std::uint32_t serviceId, Clock::time_point now = Clock::now()) const;

  // Closes the broker for good and ends every running broker stream.
  void Close();
  bool Closed() const;

  // The service that feeds this broker. The broker must outlive it.
  grpc::Service* Service() { return &service_; }

 private:
  class StreamService final : public plugin::GRPCBroker::Service {
   public:
    explicit StreamService(GRPCBroker& broker) : broker_(broker) {}
    grpc::Status StartStream(grpc::ServerContext* context,
                             grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;

   private:
    GRPCBroker& broker_;
  };

  struct ConnectionSlot {
    plugin::ConnInfo info;
    Clock::time_point expires;
  };

  bool addStream(grpc::ServerContext* context);
  void removeStream(grpc::ServerContext* context);

  mutable std::mutex mu_;
  std::map<std::uint32_t, plugin::ConnInfo> knocks_;     // guarded by mu_
  std::map<std::uint32_t, ConnectionSlot> connections_;  // guarded by mu_; expired slots count as empty
  std::set<grpc::ServerContext*> streams_;               // guarded by mu_; running StartStream calls
  bool closed_ = false;                                  // guarded by mu_
  StreamService service_{*this};
};

}  // namespace calvane::transport
