// The one path by which connections reach the gRPC server: accepted here, on
// a thread of our own, and handed over one descriptor at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"

namespace calvane::transport {

// Temporary accept failures are retried after kFirstRetryDelay, doubling up
// to kMaxRetryDelay between tries.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{5};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// The delay before the next try after `previous` (zero: no failure yet).
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous);

// True for accept failures that go away by themselves (descriptor or memory
// exhaustion, a connection that died while queued).
bool IsTemporaryAcceptError(int err);

// Accepts on a listening socket and hands each connection to `serve`. Keeps a
// duplicate of every live connection so that Stop can cut them all at once,
// whatever the server is doing with them; the duplicates are dropped when the
// peer goes away. Safe for concurrent use: Stop may be called from any thread.
class ConnectionAcceptor {
 public:
  // Takes ownership of a non-blocking, close-on-exec connection descriptor.
  using ServeConnection = std::function<void(int fd)>;

  // `listenFd` is borrowed and must stay open until Wait returns; `address`
  // names it in error texts.
  ConnectionAcceptor(int listenFd, std::string address, ServeConnection serve);
  // Stops and waits.
  ~ConnectionAcceptor();
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Starts the accepting thread. Fails with the system's message.
  Result<> Start();

  // Blocks until accepting has ended: success after Stop, the failure after
  // an accept error that is not temporary.
  Result<> Wait();

  // Stops accepting and shuts down every connection in both directions
  // before returning. Later calls do nothing.
  void Stop();

  // Connections handed over and not yet seen to close; for tests.
  std::size_t LiveConnections() const;

 private:
  void run();
  void wake();

  const int listenFd_;
  const std::string address_;
  const ServeConnection serve_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  bool stopped_ = false;          // guarded by mu_
  std::vector<int> connections_;  // guarded by mu_; our duplicates
  std::optional<Error> failure_;  // guarded by mu_; set before the thread ends
  bool joined_ = false;           // guarded by mu_
};

}  // namespace calvane::transport
