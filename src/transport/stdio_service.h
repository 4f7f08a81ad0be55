// The stdio stream: hands chunks of captured output from the pipe readers to
// running StreamStdio calls, one chunk at a time, with no queue in between.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "plugin/grpc_stdio.grpc.pb.h"

namespace calvane::transport {

// Safe for concurrent use: pipe readers call Offer, gRPC threads run the calls.
// A chunk is taken when a call is free to send it; a call sends one chunk at
// a time, so each reader holds at most one chunk while the host is slow and
// the pipe fills up behind it. Each running call holds a server thread.
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  // Blocks until a running call takes the chunk, or until Close. False when
  // closed. REQUIRES: `chunk` is not empty.
  bool Offer(plugin::StdioData::Channel channel, std::string_view chunk);

  // Wakes every waiting Offer; later offers return false at once.
  void Close();

  // StreamStdio calls the server has not finished with yet.
  std::size_t RunningCalls() const;

  // Ends well when the host cancels (or the server shuts down); a send that
  // fails otherwise ends the call UNAVAILABLE, and its chunk is lost.
  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  // A call waiting for a chunk. Guarded by mu_.
  struct Waiter {
    std::condition_variable handed;  // signalled once `full` is set
    bool full = false;
    plugin::StdioData message;
  };

  mutable std::mutex mu_;
  std::condition_variable readyCv_;
  std::deque<Waiter*> ready_;  // guarded by mu_; calls waiting for a chunk
  bool closed_ = false;        // guarded by mu_
  std::size_t running_ = 0;    // guarded by mu_
};

}  // namespace calvane::transport
