#include "src/transport/stdio_service.h"

#include <algorithm>

namespace calvane::transport {

// One StreamStdio call. Its state lives under the service's mutex so that a
// reader picking it and the host cancelling it never race. The call is
// finished only while no write is outstanding; it deletes itself when done.
class StdioService::Stream final : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  explicit Stream(StdioService& service) : service_(service) {}

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(service_.mu_);
    writing_ = false;
    if (ok && !cancelled_) {
      lock.unlock();
      service_.ready(this);
      return;
    }
    if (finished_) return;
    finished_ = true;
    bool cancelled = cancelled_;
    lock.unlock();
    // A cancelled call ends well; a send that failed for another reason ends
    // the call with that failure, and its chunk is lost.
    Finish(cancelled ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending stdio data failed"));
  }

  void OnCancel() override {
    std::unique_lock lock(service_.mu_);
    cancelled_ = true;
    eraseReady();
    if (writing_ || finished_) return;
    finished_ = true;
    lock.unlock();
    Finish(grpc::Status::OK);
  }

  void OnDone() override {
    service_.forget(this);
    delete this;
  }

 private:
  friend class StdioService;

  // REQUIRES: service_.mu_ held.
  void eraseReady() {
    auto& ready = service_.ready_;
    ready.erase(std::remove(ready.begin(), ready.end(), this), ready.end());
  }

  StdioService& service_;
  // All guarded by service_.mu_.
  bool writing_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  plugin::StdioData message_;  // owned by gRPC while writing_
};

bool StdioService::Offer(plugin::StdioData::Channel channel, std::string_view chunk) {
  std::unique_lock lock(mu_);
  readyCv_.wait(lock, [&] { return closed_ || !ready_.empty(); });
  if (closed_) return false;
  Stream* stream = ready_.front();
  ready_.pop_front();
  stream->writing_ = true;
  stream->message_.set_channel(channel);
  stream->message_.set_data(chunk.data(), chunk.size());
  lock.unlock();
  // While writing_ is set the stream cannot finish, so it outlives this call.
  stream->StartWrite(&stream->message_);
  return true;
}

void StdioService::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  readyCv_.notify_all();
}

grpc::ServerWriteReactor<plugin::StdioData>* StdioService::StreamStdio(grpc::CallbackServerContext*,
                                                                      const google::protobuf::Empty*) {
  auto* stream = new Stream(*this);
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  ready(stream);
  return stream;
}

void StdioService::ready(Stream* stream) {
  std::lock_guard lock(mu_);
  if (stream->cancelled_ || stream->finished_) return;
  ready_.push_back(stream);
  readyCv_.notify_one();
}

void StdioService::forget(Stream* stream) {
  std::lock_guard lock(mu_);
  stream->eraseReady();
  --running_;
}

std::size_t StdioService::RunningCalls() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace calvane::transport
