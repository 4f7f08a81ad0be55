#include "src/transport/stdio_service.h"

#include <algorithm>
#include <chrono>

namespace calvane::transport {
namespace {

// The sync API tells a handler of a cancel (the host's, or the server's at
// shutdown) only when asked, so a call waiting for output asks this often.
constexpr std::chrono::milliseconds kCancelPoll{50};

}  // namespace

bool StdioService::Offer(plugin::StdioData::Channel channel, std::string_view chunk) {
  std::unique_lock lock(mu_);
  readyCv_.wait(lock, [&] { return closed_ || !ready_.empty(); });
  if (closed_) return false;
  Waiter* waiter = ready_.front();
  ready_.pop_front();
  waiter->message.set_channel(channel);
  waiter->message.set_data(chunk.data(), chunk.size());
  waiter->full = true;
  waiter->handed.notify_one();
  return true;
}

void StdioService::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  readyCv_.notify_all();
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty*,
                                       grpc::ServerWriter<plugin::StdioData>* writer) {
  Waiter waiter;
  std::unique_lock lock(mu_);
  ++running_;
  for (;;) {
    ready_.push_back(&waiter);
    readyCv_.notify_one();
    while (!waiter.full) {
      if (waiter.handed.wait_for(lock, kCancelPoll, [&] { return waiter.full; })) break;
      // Asked without the lock: it polls the call's own queue.
      lock.unlock();
      bool cancelled = context->IsCancelled();
      lock.lock();
      if (cancelled && !waiter.full) {
        ready_.erase(std::find(ready_.begin(), ready_.end(), &waiter));
        --running_;
        return grpc::Status::OK;
      }
    }
    // Out of ready_ now, so no reader touches the message while it is sent.
    waiter.full = false;
    lock.unlock();
    bool sent = writer->Write(waiter.message);
    lock.lock();
    if (!sent) {
      --running_;
      lock.unlock();
      return context->IsCancelled() ? grpc::Status::OK
                                    : grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending stdio data failed");
    }
  }
}

std::size_t StdioService::RunningCalls() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace calvane::transport
